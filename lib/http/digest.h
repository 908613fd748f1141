#ifndef PLIX_LIB_HTTP_DIGEST_H
#define PLIX_LIB_HTTP_DIGEST_H
// HTTP Digest access authentication (RFC 2617) towards the server and an
// HTTP proxy. Plix_input_digest keeps the parameters of the last "Digest"
// challenge of a side in its DigestState; Plix_output_digest computes the
// response hash for the request method and path and prepares the
// Authorization or Proxy-Authorization line. Called by the authentication
// negotiation (http/http_auth). The two states live in the EasyHandle and
// own their texts; Plix_digest_cleanup releases them when the handle closes.

#include <cstdint>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;

// The parameters of the last Digest challenge of one side.
struct DigestState {
  char* nonce;             // server nonce; owned, null until a challenge
  char* cnonce;            // client nonce, made once and reused; owned
  char* realm;             // owned
  int algo;                // DigestAlgorithm
  bool stale;              // the last challenge said stale=true
  char* opaque;            // value to echo; owned
  char* qop;               // "auth" or "auth-int", or null; owned
  char* algorithm;         // the algorithm value as received; owned
  std::uint32_t nc;        // nonce count of the next line, 0 = not started
};

enum DigestAlgorithm : int { DIGEST_ALGO_MD5 = 0, DIGEST_ALGO_MD5SESS = 1 };

// Results of reading a challenge.
enum DigestInput : int {
  DIGEST_NONE = 0,          // not a Digest challenge
  DIGEST_BAD = 1,           // unusable, or the credentials were refused
  DIGEST_BAD_ALGORITHM = 2,
  DIGEST_NO_MEMORY = 3,
  DIGEST_FINE = 4,
};

// Reads the challenge text after the header name for the host side, or
// the proxy side when proxy is set.
DigestInput Plix_input_digest(Connection* conn, bool proxy, const char* header);

// Prepares the side's Digest line for method and path in *line (owned by
// the caller; its old text is released first). Without a nonce no line is
// made and the side is not done. PLIXE_NO_MEMORY on allocation failure
// (the line is then absent).
PLIXcode Plix_output_digest(Connection* conn, bool proxy, const char* method,
                            const char* path, char** line);

// Releases the texts of one state and resets its counters.
void Plix_digest_cleanup_one(DigestState* state);

// Clears both states of the handle.
void Plix_digest_cleanup(EasyHandle* data);

// MD5 of the bytes of a zero-terminated text.
void Plix_md5it(unsigned char out[16], const char* text);

#endif  // PLIX_LIB_HTTP_DIGEST_H
