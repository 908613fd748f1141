#ifndef PLIX_LIB_TLS_TLS_H
#define PLIX_LIB_TLS_TLS_H
// The TLS layer's process-wide set-up and its version text.

#include <cstddef>

// Initialises the TLS library; false on failure.
bool Plix_ssl_init();

// Releases what Plix_ssl_init set up.
void Plix_ssl_cleanup();

// Writes the TLS library's version text ("OpenSSL/3.0.19") into buffer;
// returns its length.
std::size_t Plix_ssl_version(char* buffer, std::size_t size);

#endif  // PLIX_LIB_TLS_TLS_H
