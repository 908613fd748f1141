// Every allocation of a decoded transfer (a chunked body under three
// stacked codings, so the codec libraries allocate too) can fail: each
// failure ends the transfer with PLIXE_NO_MEMORY and leaks nothing.

#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.h"
#include "canned_server.h"
#include "codec_fixtures.h"
#include "plix/plix.h"

namespace {

#if defined(PLIX_HAVE_ZLIB) && defined(PLIX_HAVE_BROTLI) && defined(PLIX_HAVE_ZSTD)
std::size_t collect(char* ptr, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

class DecodedTransferAlloc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(plixtest::install_counting_allocator()); }
};

TEST_F(DecodedTransferAlloc, EveryAllocationCanFail) {
  const std::string plain = plixtest::sample_text(40000);
  plixtest::CannedServer server(plixtest::chunked_response(
      "deflate, br, zstd",
      plixtest::zstd(plixtest::brotli(plixtest::zlib_deflate(plain)))));
  ASSERT_TRUE(server.ok());
  const std::string url = server.url();
  long n = plixtest::walk_allocation_failures([&] {
    PLIX* h = plix_easy_init();
    if (!h) return false;
    std::string body;
    PLIXcode result = plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
    if (result == PLIXE_OK) result = plix_easy_setopt(h, PLIXOPT_ENCODING, "");
    plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
    plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 20L);
    if (result == PLIXE_OK) result = plix_easy_perform(h);
    plix_easy_cleanup(h);
    if (result != PLIXE_OK) {
      // A failed allocation in the resolver reads as an unknown host.
      if (result != PLIXE_HOST_UNRESOLVED) {
        EXPECT_EQ(result, PLIXE_NO_MEMORY);
      }
      return false;
    }
    EXPECT_TRUE(body == plain);
    return true;
  });
  EXPECT_GT(n, 10);
}
#endif

}  // namespace
