// Time-stamp differences in milliseconds and seconds, with microsecond
// borrows across second boundaries.

#include "core/timeval.h"

#include <gtest/gtest.h>

namespace {

// Each row pairs two time stamps with the results expected from both difference functions: whole
// milliseconds in ms, microseconds kept in secs.
struct DiffCase {
  struct timeval newer;
  struct timeval older;
  long ms;
  double secs;
};

TEST(Timeval, Differences) {
  static const DiffCase kCases[] = {
      {{10, 0}, {10, 0}, 0, 0.0},
      {{12, 500000}, {10, 250000}, 2250, 2.25},
      {{1, 100}, {0, 999900}, 0, 0.0002},     // 200 us across a second
      {{2, 0}, {1, 999000}, 1, 0.001},
      {{11, 0}, {10, 999}, 999, 0.999001},     // partial millisecond dropped
      {{10, 0}, {12, 500000}, -2500, -2.5},
      {{2000000000, 0}, {0, 0}, 2000000000000L, 2e9},
  };
  for (const DiffCase& c : kCases) {
    EXPECT_EQ(plixx_tvdiff(c.newer, c.older), c.ms)
        << c.newer.tv_sec << "." << c.newer.tv_usec;
    // Compared within a few units in the last place, since values such as 0.0002 have no exact
    // binary form.
    EXPECT_DOUBLE_EQ(plixx_tvdiff_secs(c.newer, c.older), c.secs);
  }
}

TEST(Timeval, NowMovesForward) {
  struct timeval a = plixx_tvnow();
  struct timeval b = plixx_tvnow();
  // Both readings can fall within the same millisecond, so a difference of zero must pass.
  EXPECT_GE(plixx_tvdiff(b, a), 0);
  EXPECT_GE(a.tv_usec, 0);
  EXPECT_LT(a.tv_usec, 1000000);
}

}  // namespace
