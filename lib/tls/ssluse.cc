// Process-wide TLS set-up over OpenSSL.

#include "tls/sslgen.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "plix/mprintf.h"

bool Plix_ssl_init() {
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS |
                              OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr) == 1;
}

void Plix_ssl_cleanup() {
  // OpenSSL 3 releases its global state at process exit by itself.
}

std::size_t Plix_ssl_version(char* buffer, std::size_t size) {
  // OpenSSL reports "OpenSSL 3.0.19 27 Jan 2026": keep the name and the
  // version number, joined by a slash.
  const char* text = OpenSSL_version(OPENSSL_VERSION);
  char name[32] = "";
  char number[32] = "";
  if (std::sscanf(text, "%31s %31s", name, number) != 2)
    return static_cast<std::size_t>(plix_msnprintf(buffer, size, "%s", text));
  return static_cast<std::size_t>(
      plix_msnprintf(buffer, size, "%s/%s", name, number));
}
