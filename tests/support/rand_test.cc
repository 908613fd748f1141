// The pseudo-random generator, checked against its formula computed here.

#include "support/rand.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// One step of the generator as documented: an LCG modulo 2^32 whose state
// is returned with its halves swapped.
std::uint32_t step(std::uint32_t& seed) {
  seed = static_cast<std::uint32_t>(seed * 1103515245ull + 12345ull);
  return static_cast<std::uint32_t>((seed & 0xffffu) << 16 | seed >> 16);
}

// The values after seeding with a time: three dropped, then these.
std::uint32_t nth_after_seeding(std::time_t now, int n) {
  std::uint32_t seed = static_cast<std::uint32_t>(now);
  for (int i = 0; i < 3; ++i) step(seed);
  std::uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = step(seed);
  return value;
}

TEST(Rand, FirstValuesAfterAFixedSeed) {
  for (std::time_t now : {std::time_t{0}, std::time_t{1234567890},
                          std::time_t{0xffffffff}, std::time_t{0x1ffffffff}}) {
    SCOPED_TRACE(now);
    Plix_srand_with(now);
    EXPECT_EQ(Plix_rand(), nth_after_seeding(now, 1));
    EXPECT_EQ(Plix_rand(), nth_after_seeding(now, 2));
  }
  // Pinned with arbitrary-precision arithmetic outside this program.
  Plix_srand_with(1234567890);
  EXPECT_EQ(Plix_rand(), 0x7a1e71adu);
  Plix_srand_with(0);
  EXPECT_EQ(Plix_rand(), 0x1c2cd665u);
}

TEST(Rand, SrandSeedsFromTheClock) {
  std::time_t before = std::time(nullptr);
  Plix_srand();
  std::uint32_t first = Plix_rand();
  std::time_t after = std::time(nullptr);
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t)
    matched = matched || first == nth_after_seeding(t, 1);
  EXPECT_TRUE(matched);
}

}  // namespace
