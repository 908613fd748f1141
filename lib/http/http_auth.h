#ifndef PLIX_LIB_HTTP_HTTP_AUTH_H
#define PLIX_LIB_HTTP_HTTP_AUTH_H
// HTTP authentication as seen from the response side: reading a server's
// challenge, deciding after a response whether to send the request again
// with credentials, and deciding whether an unfinished upload must be
// rewound first. Called by the response-header parser (core/header_parse)
// and the proxy tunnel. Not written yet: every operation accepts and does
// nothing, so responses are taken as they come.

#include "plix/plix.h"

struct Connection;

// Reads the challenge in a "WWW-Authenticate:" (code 401) or
// "Proxy-authenticate:" (code 407) header line. Always succeeds.
inline PLIXcode Plix_http_input_auth(Connection* conn, int httpcode,
                                     const char* header) {
  (void)conn;
  (void)httpcode;
  (void)header;
  return PLIXE_OK;
}

// Decides at the end of a header block whether the request is sent again
// with (other) credentials.
inline PLIXcode Plix_http_auth_act(Connection* conn) {
  (void)conn;
  return PLIXE_OK;
}

// Decides, when a request is to be sent again, whether the upload still
// in progress is finished, abandoned or rewound after sending.
inline PLIXcode Plix_http_perhapsrewind(Connection* conn) {
  (void)conn;
  return PLIXE_OK;
}

// Request side: produces the Authorization and Proxy-Authorization lines
// of the next request (Basic, Digest, NTLM) for the method and path, or
// for the proxy CONNECT request when for_tunnel is set. Called by the
// request composition (http/http.cc). Not written yet: no line is produced.
inline PLIXcode Plix_http_output_auth(Connection* conn, const char* method,
                                      const char* path, bool for_tunnel) {
  (void)conn;
  (void)method;
  (void)path;
  (void)for_tunnel;
  return PLIXE_OK;
}

#endif  // PLIX_LIB_HTTP_HTTP_AUTH_H
