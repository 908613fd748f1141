// Allocation failures in the encoding helpers: every failed allocation
// gives a null result (and 0 where a length is returned) and leaks nothing.

#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.h"
#include "plix/plix.h"
#include "support/base64.h"
#include "support/memory.h"

namespace {

// Runs each encoding helper inside a callback handed to the allocation-failure walker. The
// callback returns false when the helper gave a null result; otherwise it frees the buffer and
// returns whether the result was right. Each test then puts a lower bound on the count that comes
// back, so a walk that counts nothing cannot pass.
class EncodingAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body.
    ASSERT_TRUE(plixtest::install_counting_allocator());
  }
};

TEST_F(EncodingAlloc, EscapeLongInput) {
  // All bytes escaped: the buffer doubles from 4001 up past 12001.
  std::string text(4000, '/');
  long clean = plixtest::walk_allocation_failures([&] {
    char* out = plix_escape(text.c_str(), 0);
    if (!out) return false;
    bool ok = std::string(out).size() == 3 * text.size();
    plix_free(out);
    return ok;
  });
  // Doubling 4001 gives 8002, then 16004, the first size that holds 12001: three allocations.
  EXPECT_GE(clean, 3) << "expected several growths";
}

TEST_F(EncodingAlloc, Unescape) {
  long clean = plixtest::walk_allocation_failures([] {
    int out_length = -1;
    char* out = plix_easy_unescape(nullptr, "a%20b", 0, &out_length);
    if (!out) {
      EXPECT_EQ(out_length, -1);
      return false;
    }
    plix_free(out);
    return out_length == 3;
  });
  EXPECT_GE(clean, 1);
}

TEST_F(EncodingAlloc, Base64Encode) {
  long clean = plixtest::walk_allocation_failures([] {
    // Starts non-null, so a null afterwards proves that the encoder stored it.
    char* out = reinterpret_cast<char*>(1);
    std::size_t length = Plix_base64_encode(nullptr, "foobar", 0, &out);
    if (!out) {
      EXPECT_EQ(length, 0u);
      return false;
    }
    Plix_cfree(out);
    return length == 8;
  });
  EXPECT_GE(clean, 1);
}

TEST_F(EncodingAlloc, Base64Decode) {
  long clean = plixtest::walk_allocation_failures([] {
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    std::size_t length = Plix_base64_decode("Zm9vYmFy", &out);
    if (!out) {
      EXPECT_EQ(length, 0u);
      return false;
    }
    Plix_cfree(out);
    return length == 6;
  });
  EXPECT_GE(clean, 1);
}

}  // namespace
