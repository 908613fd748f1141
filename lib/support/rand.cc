// Pseudo-random numbers for multipart boundaries.

#include "support/rand.h"

namespace {

std::uint32_t g_seed = 0;

}  // namespace

std::uint32_t Plix_rand() {
  g_seed = g_seed * 1103515245u + 12345u;
  // The low bits of an LCG repeat quickly; swapping the halves puts the
  // better high bits at the bottom.
  return (g_seed << 16) | (g_seed >> 16);
}

void Plix_srand_with(std::time_t now) {
  g_seed = static_cast<std::uint32_t>(now);
  // Drop the first values, which stay close to the seed.
  for (int i = 0; i < 3; ++i) Plix_rand();
}

void Plix_srand() { Plix_srand_with(std::time(nullptr)); }
