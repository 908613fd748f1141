/*
 * Wraps malloc and its relatives so that tests can count the library's allocations, make a chosen
 * one fail and detect leaks. Allocations go through should_fail(), which advances one shared
 * counter and compares it with the armed number, while a second counter follows the blocks still
 * live. The walk arms 1, 2, 3 and so on around repeated runs of a scenario. The state is plain
 * globals without locking, so the scenario has to allocate from one thread.
 */
#include "alloc_fault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "plix/plix.h"

namespace plixtest {
namespace {

// Each block carries its size in front so that realloc can be counted.
constexpr std::size_t kHeader = 16;

long g_fail_at = 0;
long g_count = 0;
long g_live = 0;
bool g_injected = false;

bool should_fail() {
  // Counting comes before the comparison, so 1 means the next allocation. Equality lets a single
  // allocation fail; the ones after it succeed again.
  ++g_count;
  if (g_fail_at != 0 && g_count == g_fail_at) {
    g_injected = true;
    return true;
  }
  return false;
}

void* counting_malloc(std::size_t size) {
  if (should_fail()) return nullptr;
  char* p = static_cast<char*>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  ++g_live;
  return p + kHeader;
}

void counting_free(void* ptr) {
  if (!ptr) return;
  --g_live;
  std::free(static_cast<char*>(ptr) - kHeader);
}

void* counting_realloc(void* ptr, std::size_t size) {
  if (!ptr) return counting_malloc(size);
  // As with realloc itself, a failure leaves the old block valid and live. Success swaps one block
  // for another, so g_live stays the same there too.
  if (should_fail()) return nullptr;
  char* p = static_cast<char*>(std::realloc(static_cast<char*>(ptr) - kHeader,
                                            size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  return p + kHeader;
}

char* counting_strdup(const char* text) {
  std::size_t len = std::strlen(text) + 1;
  char* p = static_cast<char*>(counting_malloc(len));
  if (p) std::memcpy(p, text, len);
  return p;
}

void* counting_calloc(std::size_t count, std::size_t size) {
  // Dividing instead of multiplying detects a product that would wrap around; such a request
  // returns null without being counted.
  if (size && count > static_cast<std::size_t>(-1) / size) return nullptr;
  void* p = counting_malloc(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

}  // namespace

bool install_counting_allocator() {
  static bool installed = false;
  if (installed) return true;
  // A first init with the counting functions; later inits only count.
  if (plix_global_init_mem(PLIX_GLOBAL_ALL, counting_malloc, counting_free,
                           counting_realloc, counting_strdup,
                           counting_calloc) != PLIXE_OK)
    return false;
  // Probe: an allocation through the library must be counted.
  long before = g_count;
  char* probe = plix_maprintf("%d", 1);
  bool counted = g_count > before;
  plix_free(probe);
  installed = counted;
  return installed;
}

void fail_allocation(long n) {
  g_fail_at = n == 0 ? 0 : n;
  g_count = 0;
  g_injected = false;
}

long allocations() { return g_count; }
long live_blocks() { return g_live; }
bool failure_injected() { return g_injected; }

void reset_counts() {
  g_fail_at = 0;
  g_count = 0;
  g_injected = false;
}

long walk_allocation_failures(const Scenario& scenario) {
  for (long n = 1; n < 100000; ++n) {
    long live_before = g_live;
    fail_allocation(n);
    bool ok = scenario();
    // Has to be read before reset_counts() clears the flag.
    bool injected = g_injected;
    reset_counts();
    EXPECT_EQ(g_live, live_before) << "leak when allocation " << n << " failed";
    // A run without an injection made fewer than n allocations. A scenario with three fails for n
    // = 1, 2 and 3, runs clean for n = 4 and gives 3.
    if (!injected) {
      EXPECT_TRUE(ok) << "scenario failed without an injected failure";
      return n - 1;
    }
    EXPECT_FALSE(ok) << "allocation " << n
                     << " failed but the scenario reported success";
  }
  ADD_FAILURE() << "scenario never completed";
  return -1;
}

}  // namespace plixtest
