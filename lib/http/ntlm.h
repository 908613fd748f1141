#ifndef PLIX_LIB_HTTP_NTLM_H
#define PLIX_LIB_HTTP_NTLM_H
// NTLM authentication towards the server and an HTTP proxy, in the
// connection-bound three-message form: the client sends a type-1
// (negotiate) message, the peer answers 401/407 with a type-2 (challenge)
// and the client answers with a type-3 (authenticate) message on the same
// connection, which then stays authenticated. The responses are NTLMv1
// (LM and NT responses), or the NTLM2 session response when the peer
// offers it. The negotiation (http/http_auth) decides when NTLM is used and
// calls the functions below; the exchange state of each side lives in the
// Connection (two NtlmState records), so a new connection starts over.

#include <cstddef>
#include <cstdint>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;

// Progress of the exchange on one side of a connection.
enum NtlmStateKind : int {
  NTLM_NONE = 0,   // nothing received yet
  NTLM_TYPE1 = 1,  // the peer answered with a bare "NTLM" challenge
  NTLM_TYPE2 = 2,  // a type-2 message was received and stored
  NTLM_TYPE3 = 3,  // the type-3 message was sent: authenticated
};

struct NtlmState {
  int state;                    // NtlmStateKind
  std::uint32_t flags;          // flags of the received type-2 message
  unsigned char challenge[8];   // server challenge of the type-2 message
};

// Results of reading a challenge.
enum NtlmInput : int {
  NTLM_RESULT_NONE = 0,
  NTLM_RESULT_BAD = 1,   // undecodable type-2, or the peer refused the exchange
  NTLM_RESULT_NO_MEMORY = 2,  // the type-2 could not be decoded for lack of memory
  NTLM_RESULT_FINE = 3,
};

// Flags of the messages.
constexpr std::uint32_t NTLMFLAG_NEGOTIATE_UNICODE = 0x1;
constexpr std::uint32_t NTLMFLAG_NEGOTIATE_NTLM2_KEY = 0x80000;

// Reads the challenge text after the header name ("NTLM" and, when the
// peer sent one, the Base64 type-2 message) for the host side, or the proxy
// side when proxy is set.
NtlmInput Plix_input_ntlm(Connection* conn, bool proxy, const char* header);

// Prepares the side's Authorization / Proxy-Authorization line in *line
// (owned by the caller; a new line replaces its old text) by the state:
// type-1 before a challenge, type-3 after a type-2 (the side is then done),
// no line at all once authenticated (the old text is released).
// PLIXE_NO_MEMORY on allocation failure or when the type-3 message would be
// too long.
PLIXcode Plix_output_ntlm(Connection* conn, bool proxy, char** line);

// Forgets the exchange of both sides; nothing is owned.
void Plix_ntlm_cleanup(Connection* conn);

// Whether an NTLM exchange has begun (or completed) on the connection on
// either side: it is bound to this connection and lost when it closes.
bool Plix_ntlm_in_progress(const Connection* conn);

// ---- building blocks (used by the functions above; exposed for tests) ----

// The largest type-3 message; the complete message stays below it.
constexpr std::size_t NTLM_BUFSIZE = 1024;

// 4 bytes, least significant first.
std::uint32_t read_le32(const unsigned char* bytes);

// The 16-byte LM hash of the password (at most its first 14 characters,
// upper-cased) followed by 5 zero bytes.
void ntlm_lm_hash(const char* password, unsigned char hash[21]);

// The 16-byte NT hash (MD4 of the password widened to 16-bit little-endian
// units) followed by 5 zero bytes. PLIXE_NO_MEMORY when the widened copy
// cannot be allocated.
PLIXcode ntlm_nt_hash(const char* password, unsigned char hash[21]);

// Three DES encryptions of the 8-byte plaintext with keys made from bytes
// 0..6, 7..13 and 14..20 of the hash: the 24-byte response.
void ntlm_lm_response(const unsigned char hash[21], const unsigned char plaintext[8],
                      unsigned char response[24]);

// Builds the type-3 message answering `ntlm` (whose flags lose the Unicode
// bit) for the user name (a "DOMAIN\user" or "DOMAIN/user" form sends the
// domain), password and workstation name. client_challenge is the client's
// 8 random bytes, used when the type-2 message asked for the NTLM2 session
// response. Writes the message into out (NTLM_BUFSIZE bytes) and its length
// into *size. "user + domain + host name too big" and PLIXE_NO_MEMORY when
// the names do not fit.
PLIXcode ntlm_build_type3(EasyHandle* data, NtlmState* ntlm, const char* user,
                          const char* password, const char* host,
                          const unsigned char client_challenge[8], unsigned char* out,
                          std::size_t* size);

#endif  // PLIX_LIB_HTTP_NTLM_H
