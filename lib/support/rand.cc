// Random bytes from the system, and pseudo-random numbers for multipart
// boundaries and Digest client nonces.

#include "support/rand.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<std::uint32_t> g_seed{0};

std::uint32_t next_seed(std::uint32_t seed) { return seed * 1103515245u + 12345u; }

}  // namespace

std::uint32_t Plix_rand() {
  // One atomic step of the seed, so that handles in separate threads never
  // race on it (and never draw the same value at the same time).
  std::uint32_t seed = g_seed.load(std::memory_order_relaxed);
  while (!g_seed.compare_exchange_weak(seed, next_seed(seed), std::memory_order_relaxed)) {
  }
  seed = next_seed(seed);
  // The low bits of an LCG repeat quickly; swapping the halves puts the
  // better high bits at the bottom.
  return (seed << 16) | (seed >> 16);
}

void Plix_srand_with(std::time_t now) {
  g_seed.store(static_cast<std::uint32_t>(now), std::memory_order_relaxed);
  // Drop the first values, which stay close to the seed.
  for (int i = 0; i < 3; ++i) Plix_rand();
}

bool Plix_random_bytes(void* buffer, std::size_t length) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t got = getrandom(at, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

void Plix_srand() { Plix_srand_with(std::time(nullptr)); }
