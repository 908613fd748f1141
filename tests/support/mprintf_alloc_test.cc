// Allocation failures of the allocating front end: every failing run gives
// no text and leaves no block behind. Its own binary, because the counting
// allocator must be installed before the library is first initialised.

#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.h"
#include "plix/mprintf.h"
#include "plix/plix.h"

namespace {

class MprintfAlloc : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plixtest::install_counting_allocator());
  }
};

TEST_F(MprintfAlloc, GrowingTextFailsCleanly) {
  // About 1300 characters: the 32-byte buffer doubles six times.
  const std::string part(400, 'q');
  const std::string expected =
      part + "|" + std::string(297, '0') + "123|" + part + "|-42|\"x\"";
  long allocations = plixtest::walk_allocation_failures([&] {
    char* text = plix_maprintf("%s|%0300d|%s|%lld|%S", part.c_str(), 123,
                               part.c_str(), -42LL, "x");
    if (!text) return false;
    EXPECT_EQ(text, expected);
    plix_free(text);
    return true;
  });
  EXPECT_GE(allocations, 6);
}

TEST_F(MprintfAlloc, EmptyTextIsAllocated) {
  long live = plixtest::live_blocks();
  char* text = plix_maprintf("");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(plixtest::live_blocks(), live + 1);
  plix_free(text);
  EXPECT_EQ(plixtest::live_blocks(), live);

  // Also when the conversions produce nothing; its one allocation can fail.
  long allocations = plixtest::walk_allocation_failures([] {
    char* empty = plix_maprintf("%.0d%s", 0, "");
    if (!empty) return false;
    EXPECT_STREQ(empty, "");
    plix_free(empty);
    return true;
  });
  EXPECT_EQ(allocations, 1);
}

}  // namespace
