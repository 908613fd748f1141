#ifndef PLIX_LIB_HTTP_NTLM_H
#define PLIX_LIB_HTTP_NTLM_H
// NTLM authentication towards the server and an HTTP proxy, as the
// negotiation (http/http_auth) calls it. Not written yet: a challenge is
// reported unusable, so an NTLM pick ends the negotiation instead of
// looping, and no line is ever produced.

#include "core/connection.h"
#include "easy_handle.h"
#include "plix/plix.h"

enum NtlmInput : int { NTLM_NONE = 0, NTLM_BAD = 1, NTLM_FINE = 2 };

// Reads the NTLM challenge text after the header name.
inline NtlmInput Plix_input_ntlm(Connection* /*conn*/, bool /*proxy*/,
                                 const char* /*header*/) {
  return NTLM_BAD;
}

// Produces the side's NTLM line; for now none, and the side is done.
inline PLIXcode Plix_output_ntlm(Connection* conn, bool proxy) {
  EasyHandle* data = conn->owner;
  (proxy ? data->authproxy : data->authhost).done = true;
  return PLIXE_OK;
}

// Whether an NTLM exchange is under way on the connection.
inline bool Plix_ntlm_in_progress(const Connection* /*conn*/) { return false; }

#endif  // PLIX_LIB_HTTP_NTLM_H
