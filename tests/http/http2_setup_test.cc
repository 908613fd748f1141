// What the HTTP/2 session set-up allocates outside the library's memory
// functions: nghttp2 makes its callback table and option objects with
// malloc, so they must be made once per process, not per transfer. This
// program replaces malloc and its kin (forwarding to the C library's own)
// to see the allocations that come from libnghttp2's code, and to make
// one of them fail. The sanitizers bring their own malloc: there the test
// is skipped.

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define PLIX_TEST_OWN_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PLIX_TEST_OWN_MALLOC 1
#endif

#ifndef PLIX_TEST_OWN_MALLOC

#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "../core/transfer_harness.h"
#include "core/sendf.h"
#include "http/http2.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

// The code of libnghttp2 in memory, once found.
std::atomic<std::uintptr_t> g_code_lo{0};
std::atomic<std::uintptr_t> g_code_hi{0};
// Allocations made by that code, and the one of them to fail (0: none).
std::atomic<long> g_made{0};
std::atomic<long> g_fail_at{0};

// Counts an allocation called from caller; true when it is to fail.
bool refuse(void* caller) {
  const auto at = reinterpret_cast<std::uintptr_t>(caller);
  if (at < g_code_lo.load() || at >= g_code_hi.load()) return false;
  const long n = ++g_made;
  return n == g_fail_at.load();
}

int find_nghttp2(dl_phdr_info* info, std::size_t, void*) {
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libnghttp2")) return 0;
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (start < lo) lo = start;
    if (start + ph.p_memsz > hi) hi = start + ph.p_memsz;
  }
  g_code_lo = lo;
  g_code_hi = hi;
  return 1;
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  return refuse(__builtin_return_address(0)) ? nullptr : __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  return refuse(__builtin_return_address(0)) ? nullptr : __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  return refuse(__builtin_return_address(0)) ? nullptr : __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {

using plixtest::TransferHarness;

const char kGet[] = "GET /g HTTP/2\r\nHost: h\r\n\r\n";

// Sets up an HTTP/2 session on a fresh connection and sends a request on
// it; returns what the set-up or the send gave.
PLIXcode one_request() {
  TransferHarness t;
  if (!t.ok()) return PLIXE_INIT_FAILED;
  t.begin();
  t.data()->set.httpversion = PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  PLIXcode result = Plix_h2_setup(t.conn());
  if (result == PLIXE_OK) {
    EXPECT_TRUE(Plix_h2_active(t.conn()));
    ssize_t written = 0;
    result = Plix_write(t.conn(), t.conn()->sockets[FIRSTSOCKET], kGet, sizeof kGet - 1,
                        &written);
    EXPECT_EQ(result, PLIXE_OK);
    EXPECT_FALSE(t.receive().empty());
  } else {
    EXPECT_FALSE(Plix_h2_active(t.conn()));
  }
  Plix_h2_free(t.conn());
  return result;
}

TEST(Http2Setup, NghttpObjectsAreMadeOnceAndAFailedMakingIsRetried) {
  dl_iterate_phdr(find_nghttp2, nullptr);
  ASSERT_LT(g_code_lo.load(), g_code_hi.load()) << "libnghttp2 not found in the process";
  // Each of nghttp2's own allocations of the set-up fails once, with the
  // objects dropped before: the request fails for lack of memory and the
  // next one makes them.
  for (long k = 1;; ++k) {
    Plix_h2_global_cleanup();
    g_made = 0;
    g_fail_at = k;
    const PLIXcode failed = one_request();
    g_fail_at = 0;
    const long made = g_made.load();
    if (made < k) {
      EXPECT_EQ(failed, PLIXE_OK);
      EXPECT_GE(k, 3) << "callbacks and options, made with malloc";
      break;
    }
    EXPECT_EQ(failed, PLIXE_NO_MEMORY) << "allocation " << k;
    EXPECT_EQ(one_request(), PLIXE_OK) << "after allocation " << k << " failed";
  }
  // Made now: transfers allocate nothing more outside the memory functions.
  g_made = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(one_request(), PLIXE_OK);
  EXPECT_EQ(g_made.load(), 0);
}

}  // namespace

#else  // PLIX_TEST_OWN_MALLOC

TEST(Http2Setup, NghttpObjectsAreMadeOnceAndAFailedMakingIsRetried) {
  GTEST_SKIP() << "the sanitizer's malloc cannot be replaced";
}

#endif  // PLIX_TEST_OWN_MALLOC
