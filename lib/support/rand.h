#ifndef PLIX_LIB_SUPPORT_RAND_H
#define PLIX_LIB_SUPPORT_RAND_H
// The library's one source of random values. Plix_random_bytes reads the
// system's generator, for what must not be guessed (the NTLM client
// challenge, the fallback seeding of the TLS library's generator). A small
// linear congruential generator, seeded from the clock, serves values that need
// to differ between runs but not to be secret (multipart boundaries, Digest
// client nonces). Its seed is one process-wide unsigned 32-bit value, set by
// the global initialisation and advanced atomically, so that handles in
// separate threads may draw from it at the same time.

#include <cstddef>
#include <cstdint>
#include <ctime>

// Fills buffer with length bytes from the system's random generator.
// Returns false when it cannot be read.
bool Plix_random_bytes(void* buffer, std::size_t length);

// Advances the seed and returns the next pseudo-random number.
std::uint32_t Plix_rand();

// Seeds the generator from the current time in seconds.
void Plix_srand();

// Seeds the generator from the given time value as Plix_srand does;
// lets tests start from a known seed.
void Plix_srand_with(std::time_t now);

#endif  // PLIX_LIB_SUPPORT_RAND_H
