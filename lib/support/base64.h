#ifndef PLIX_LIB_SUPPORT_BASE64_H
#define PLIX_LIB_SUPPORT_BASE64_H
// Base64 with the standard alphabet and '=' padding (RFC 4648 section 4).
// Used by the authentication schemes (Basic, NTLM) and by anything else
// that needs to carry bytes in a header line. Both functions hand back a
// buffer from Plix_cmalloc that the caller owns and releases with
// Plix_cfree. Pure functions: safe from any thread.

#include <cstddef>

struct EasyHandle;

// Encodes length bytes of input (length 0: input is a zero-terminated text
// and is measured). Stores a new zero-terminated text in *out and returns
// its length; an empty input gives an empty text and 0. On memory failure
// returns 0 and stores null. The handle is not used and may be null.
std::size_t Plix_base64_encode(EasyHandle* data, const char* input,
                               std::size_t length, char** out);

// Decodes a zero-terminated Base64 text. Stores a new buffer holding the
// bytes followed by a zero byte in *out and returns the number of bytes.
// Returns 0 and stores null when the text holds no complete group or when
// memory runs out. The decoder is tolerant: characters outside the
// alphabet are skipped without shifting and nothing else is validated.
std::size_t Plix_base64_decode(const char* text, unsigned char** out);

#endif  // PLIX_LIB_SUPPORT_BASE64_H
