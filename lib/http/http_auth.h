#ifndef PLIX_LIB_HTTP_HTTP_AUTH_H
#define PLIX_LIB_HTTP_HTTP_AUTH_H
// HTTP authentication negotiation towards the server and an HTTP proxy:
// reading the challenges of a response, picking a method and asking for
// another round, deciding what happens to an unfinished upload, and
// producing the Authorization / Proxy-Authorization lines (Basic here,
// Digest in http/digest, NTLM in http/ntlm). Called by the response-header
// parser (core/header_parse) and by request composition (http/http). The
// two AuthState records live in the EasyHandle.

#include "plix/plix.h"

struct Connection;

// A picked value meaning that no offered method is acceptable.
constexpr long AUTH_PICKNONE = 0x40000000L;

// Authentication rounds (challenges answered with another request) that
// may follow one another, host and proxy side together, before the
// transfer gives up. A full exchange takes a few: NTLM needs two per side.
// A peer that keeps challenging (a Digest "stale" every time, an NTLM
// proxy that closes after every challenge) would otherwise go on for ever.
constexpr int kMaxAuthRounds = 10;

// The authentication state of one side (host or proxy).
struct AuthState {
  long want;        // methods the application accepts
  long picked;      // method in use, 0 before the first decision
  long avail;       // methods offered in the current response
  bool done;        // no further round needed towards this side
  bool multipass;   // the method in use needs more rounds
  bool iestyle;     // Digest hashes the path without its query part
};

// Picks the preferred method of offered AND wanted into picked and empties
// the offered set. False (picked = AUTH_PICKNONE) when none fits.
bool Plix_pick_one_auth(AuthState* state);

// Reads the challenge in a "WWW-Authenticate:" (code 401) or
// "Proxy-authenticate:" (code 407) header line. Always succeeds.
PLIXcode Plix_http_input_auth(Connection* conn, int httpcode, const char* header);

// Decides at the end of a header block whether the request is sent again
// with (other) credentials.
PLIXcode Plix_http_auth_act(Connection* conn);

// Decides, when a request is to be sent again, whether the upload still
// in progress is finished, abandoned or rewound after sending.
PLIXcode Plix_http_perhapsrewind(Connection* conn);

// Produces the Authorization and Proxy-Authorization lines of the next
// request for the method and path into *host_line and *proxy_line, texts
// owned by the caller (an HttpRequest keeps them for an HTTP request, the
// tunnel for its CONNECT request). A new line replaces the old text; a
// side that sends nothing may leave it as it was. With for_tunnel set the
// request is a CONNECT to the proxy: only the proxy side is produced, and
// host_line may be null.
PLIXcode Plix_http_output_auth(Connection* conn, const char* method, const char* path,
                               bool for_tunnel, char** host_line, char** proxy_line);

#endif  // PLIX_LIB_HTTP_HTTP_AUTH_H
