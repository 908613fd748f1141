#ifndef PLIX_LIB_HTTP_HTTP2_H
#define PLIX_LIB_HTTP_HTTP2_H
// HTTP/2 as a second wire format of the HTTP handler, on libnghttp2. The
// handler composes its HTTP/1.1 request head as always; on a connection
// that speaks HTTP/2 the send/receive layer hands the bytes to this module,
// which turns the head into a HEADERS frame and the body into DATA frames,
// and gives back the response as HTTP/1.1-style text ("HTTP/2 200", header
// lines, a blank line, then the body) for the existing response parser.
// One session per connection, owned by it; under the multi interface
// several handles share it, each with its own stream.

#include <cstddef>
#include <sys/types.h>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;

// What TLS ALPN settled on for a connection.
enum AlpnChoice : unsigned char {
  ALPN_NONE = 0,    // not offered, or the server chose nothing
  ALPN_HTTP11 = 1,  // "http/1.1"
  ALPN_H2 = 2,      // "h2"
};

// Whether HTTP/2 is compiled in.
bool Plix_h2_available();

// Writes "nghttp2/x.y.z" into buffer; returns its length (0 without it).
std::size_t Plix_h2_version(char* buffer, std::size_t size);

// Whether the transfer now owning conn asks for HTTP/2 on it: over TLS
// (ALPN offers h2), or from the first byte on plain http. Never through a
// plain HTTP proxy, where the request stays HTTP/1.1.
bool Plix_h2_wanted(const Connection* conn);

// Starts the HTTP/2 session when the connection is to speak it (ALPN chose
// h2, or prior knowledge on plain http), and readies it for one new
// request. Called by the HTTP handler before it composes a request.
PLIXcode Plix_h2_setup(Connection* conn);

// Whether conn carries an HTTP/2 session.
bool Plix_h2_active(const Connection* conn);

// The send/receive layer's entry points for a connection in HTTP/2 mode;
// same results as Plix_read and Plix_write. A read of 0 bytes means the
// stream of the request has ended. With at given, the bytes may be handed
// out where the session holds them (*at says where; buffer otherwise):
// they stay valid until the next call into the session, and are taken as
// delivered by then.
int Plix_h2_recv(Connection* conn, char* buffer, std::size_t size,
                 ssize_t* count, char** at = nullptr);
PLIXcode Plix_h2_send(Connection* conn, const void* buffer, std::size_t length,
                      ssize_t* written);

// Writes the frames that requests composed during a pass of the multi
// handle left queued on conn (nothing when there are none). A failure
// fails the session and wakes its streams, which then report it.
void Plix_h2_flush_queued(Connection* conn);

// Whether the session holds response bytes (or the stream's end) that a
// socket wait would not report.
bool Plix_h2_data_pending(const Connection* conn);

// For an idle cached connection: processes what the server sent meanwhile
// and tells whether the session can still take a request.
bool Plix_h2_idle_alive(Connection* conn);

// Whether the transfer of needle may reuse the cached connection check:
// an HTTP/2 connection only for a transfer that asked for HTTP/2, an
// HTTP/1.1 one only for a transfer that accepts HTTP/1.1 on it.
bool Plix_h2_reuse_ok(const Connection* needle, const Connection* check);

// Whether the transfer of needle may join the busy connection check as a
// further stream: check speaks HTTP/2 and takes new streams, or is still
// being set up by a transfer that asked for HTTP/2 too.
bool Plix_h2_may_join(const Connection* needle, const Connection* check);

// How many streams the connection may carry at once: 0 while it does not
// speak HTTP/2 (yet), -1 once it takes no new streams (GOAWAY, failure).
long Plix_h2_stream_limit(const Connection* conn);

// The handle is done with the connection: its stream, if still open, is
// cancelled (RST_STREAM CANCEL) and its record freed; other streams go on.
void Plix_h2_detach(Connection* conn, EasyHandle* data);

// Releases the session of conn.
void Plix_h2_free(Connection* conn);

// Releases what the module keeps for all sessions (made again when the
// next one starts). Called by the library's global cleanup.
void Plix_h2_global_cleanup();

#endif  // PLIX_LIB_HTTP_HTTP2_H
