#ifndef PLIX_LIB_CORE_CONNECT_H
#define PLIX_LIB_CORE_CONNECT_H
// Connection set-up and tear-down for a transfer: Plix_connect prepares a
// Connection for the handle's URL (parse, pick the protocol handler, reuse
// or open), Plix_done ends a request on it and Plix_disconnect closes it.

#include "plix/plix.h"

struct Connection;
struct DnsEntry;
struct EasyHandle;

// Prepares or reuses a connection for the handle's current URL and opens
// it. On failure *out is null and no connection is left behind. When the
// name lookup goes on asynchronously, *async is set and the connection is
// returned unopened: Plix_async_resolved continues once it has ended.
PLIXcode Plix_connect(EasyHandle* data, Connection** out, bool* async,
                      bool* protocol_done);

// Continues Plix_connect after its asynchronous lookup ended with `lookup`
// (a result of Plix_is_resolved or Plix_wait_for_resolv) and `entry`: an
// unresolved name gets its "Couldn't resolve host/proxy" failure, a
// resolved one is connected. The caller closes the connection on failure.
PLIXcode Plix_async_resolved(Connection* conn, PLIXcode lookup, DnsEntry* entry,
                             bool* protocol_done);

// The blocking driver's end of an asynchronous lookup: waits for it and
// continues the connect; on failure the connection is closed and *conn
// cleared.
PLIXcode Plix_wait_and_connect(Connection** conn, bool* protocol_done);

// Ends the request running on the connection; closes it unless it may be
// kept for reuse. *conn is cleared when the connection was closed.
PLIXcode Plix_done(Connection** conn, PLIXcode status, bool premature);

// Closes a connection completely (protocol goodbye, cache slot, sockets).
PLIXcode Plix_disconnect(Connection* conn);

// Frees a connection record and its sockets without any goodbye; null is
// ignored.
void Plix_release_connection(Connection* conn);

// Frees the emptied connection record the handle keeps for its next
// connect (after a connect that reused a cached connection).
void Plix_free_spare_connection(EasyHandle* data);

// Makes conn the owner of the handle's per-request protocol record,
// releasing a record that belonged to another connection.
void Plix_reset_reqproto(Connection* conn);

// Turns the request's range text into the maximum download size and the
// resume offset: "A-" resumes at A, "-N" asks for the last N bytes, "A-B"
// for bytes A to B. Nothing happens without a range.
void Plix_range_offsets(EasyHandle* data);

// SOCKS handshake after the TCP connect, for SOCKS proxy kinds.
PLIXcode Plix_connected_proxy(Connection* conn);

// Dispatchers to the handler's connect-phase and request-phase slots.
PLIXcode Plix_protocol_connect(Connection* conn, bool* done);
PLIXcode Plix_protocol_connecting(Connection* conn, bool* done);
PLIXcode Plix_protocol_doing(Connection* conn, bool* done);
int Plix_protocol_getsock(Connection* conn, plix_socket_t* socks, int count);
int Plix_doing_getsock(Connection* conn, plix_socket_t* socks, int count);

// The main socket of the handle's last connection when that connection is
// still alive, else PLIX_SOCKET_BAD; *conn is that connection or null.
void Plix_getconnectinfo(EasyHandle* data, plix_socket_t* sock,
                         Connection** conn);

#endif  // PLIX_LIB_CORE_CONNECT_H
