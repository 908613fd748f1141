#ifndef PLIX_LIB_HTTP_HTTP_H
#define PLIX_LIB_HTTP_HTTP_H
// The HTTP protocol handler: composes every request (method, the built-in
// header lines in their fixed order, the application's own lines, the
// body from memory, a form or the upload stream, chunked when asked),
// sends what it can at once and hands the rest to the transfer loop. Also
// the handler's connect, done and socket-wait operations. The FTP-through-
// HTTP-proxy handlers use Plix_http and Plix_http_done too. Owns the
// per-request HttpRequest, hung on the handle's protocol slot.

#include <cstddef>

#include "core/handler.h"
#include "http/formdata.h"
#include "plix/plix.h"

struct Connection;
struct EasyHandle;
struct RequestBuffer;

// Sending phases of a request.
enum HttpSendPhase : int {
  SENDING_NOTHING = 0,
  SENDING_REQUEST = 1,  // the request head is going out
  SENDING_BODY = 2,     // the head is out; the body (if any) follows
};

// The per-request HTTP record. Created zeroed on the first HTTP request of
// a handle and kept for its later requests on the same connection.
struct HttpRequest {
  FormItem* sendit;             // parts of a multipart form post
  plix_off_t postsize;          // body bytes the remainder reader still feeds
  const char* postdata;         // next body byte; also marks "a body follows"
  const char* accept_line;      // "Accept: */*\r\n" or null; not owned
  plix_off_t readbytecount;     // response body bytes (transfer mirror)
  plix_off_t writebytecount;    // request body bytes sent (transfer mirror)
  FormReaderState form;         // the multipart body reader

  // What the remainder reader goes back to once a partly written head is
  // out: the body source in force before it took over.
  plix_read_callback saved_fread_func;
  void* saved_fread_in;
  const char* saved_postdata;
  plix_off_t saved_postsize;
  bool saved;                   // the values above are to be restored
  bool body_follows;            // the request has a body after its head

  int sending;                  // HttpSendPhase
  RequestBuffer* send_buffer;   // the partly sent request; owned

  // Per-transfer facts that the handle and connection records do not hold
  // yet: kept here, and carried over when another connection takes the
  // protocol slot.
  char* first_host;             // host of the transfer's first request; owned
  char* cookie_host;            // host named by an application Host header
  char* auth_line;              // Authorization line of the request; owned
  char* proxy_auth_line;        // Proxy-Authorization line; owned
  bool authneg;                 // authentication negotiation pending
};

// The handle's HttpRequest, or null when its protocol slot holds none.
HttpRequest* Plix_http_request(EasyHandle* data);

// The first application header line that starts with name (compared
// case-insensitively over the name's length), or null.
const char* Plix_http_custom_header(const EasyHandle* data, const char* name);

// Appends the application's header lines that carry a value. A line
// without a colon, or with only blanks after it, is never sent: "Name:"
// only removes the built-in header of that name. A Host line is left out
// when the built-in one is sent, and Content-Type or Content-Length lines
// when the request makes its own.
PLIXcode Plix_http_append_custom_headers(EasyHandle* data, RequestBuffer** req,
                                         bool builtin_host, bool no_content_type,
                                         bool no_content_length);

// The do operation: composes and sends the request; *done is set at once
// (whatever is left of the request is sent by the transfer loop).
PLIXcode Plix_http(Connection* conn, bool* done);

// The connect operation: keeps the connection persistent, opens a proxy
// tunnel when one is asked for.
PLIXcode Plix_http_connect(Connection* conn, bool* done);

// The done operation: restores the upload source, releases what the
// request kept, and fails a request that got nothing back.
PLIXcode Plix_http_done(Connection* conn, PLIXcode status, bool premature);

// The read callback that feeds a partly sent request head, and then body
// bytes held in memory, to the transfer loop. userdata is the connection.
std::size_t Plix_http_read_request_remainder(char* buffer, std::size_t size,
                                             std::size_t count, void* userdata);

extern const Plix_handler Plix_handler_http;
// The TLS variant; defined with the TLS layer.
extern const Plix_handler Plix_handler_https;

#endif  // PLIX_LIB_HTTP_HTTP_H
