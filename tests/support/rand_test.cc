// The pseudo-random generator, checked against its formula computed here.

#include "support/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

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

TEST(Rand, DrawsFromSeveralThreadsTakeEachValueOnce) {
  // Handles in separate threads draw at once (boundaries, nonces): every
  // step of the seed must count, so together they take exactly the first
  // values of the sequence, none twice.
  constexpr int kThreads = 8;
  constexpr int kDraws = 20000;
  Plix_srand_with(42);
  std::vector<std::vector<std::uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (auto& mine : drawn) {
    threads.emplace_back([&mine] {
      mine.reserve(kDraws);
      for (int i = 0; i < kDraws; ++i) mine.push_back(Plix_rand());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint32_t> all;
  for (const auto& mine : drawn) all.insert(all.end(), mine.begin(), mine.end());
  std::vector<std::uint32_t> expected;
  std::uint32_t seed = 42;
  for (int i = 0; i < 3; ++i) step(seed);
  for (int i = 0; i < kThreads * kDraws; ++i) expected.push_back(step(seed));
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(all == expected);
}

TEST(RandomBytes, FillTheWholeBuffer) {
  // Two draws of the system's generator never agree, and a buffer larger
  // than one read of it is filled to its end.
  std::vector<unsigned char> a(64), b(64);
  ASSERT_TRUE(Plix_random_bytes(a.data(), a.size()));
  ASSERT_TRUE(Plix_random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  std::vector<unsigned char> big(40u << 20, 0);
  ASSERT_TRUE(Plix_random_bytes(big.data(), big.size()));
  EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), [](unsigned char c) { return c == 0; }));
  EXPECT_TRUE(Plix_random_bytes(nullptr, 0));
}

}  // namespace
