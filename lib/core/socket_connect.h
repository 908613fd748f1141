#ifndef PLIX_LIB_CORE_SOCKET_CONNECT_H
#define PLIX_LIB_CORE_SOCKET_CONNECT_H
// Opening sockets to the addresses of a resolved host, one after the other
// within the time the handle has left (with socket options, the
// application's socket callbacks and local binding), the later check of a
// connect still in progress, and the poll-based readiness waits every wait
// of the library is built on. Called by connection set-up, FTP's data
// connection, SOCKS, TFTP, TELNET and the transfer loops. Owns no state:
// sockets it returns belong to the caller.

#include <poll.h>

#include "plix/plix.h"

struct AddressInfo;
struct Connection;
struct DnsEntry;
struct timeval;

// Readiness bits of Plix_socket_ready; 0 = time out, -1 = the wait failed.
enum : int {
  PLIX_CSELECT_IN = 1,
  PLIX_CSELECT_OUT = 2,
  PLIX_CSELECT_ERR = 4,
};

// The longest a connect may take when no timeout is set, in ms.
constexpr long kDefaultConnectTimeout = 300000;

// Milliseconds left of the handle's operation timeout (or, while
// connecting, of the shorter of it and the connect timeout) since the start
// of the request, measured at *now (or now when null). Negative: over
// already. 0: no limit applies.
long Plix_timeleft(Connection* conn, const struct timeval* now,
                   bool duringconnect);

// Connects to the addresses of the entry in list order. *sockconn is the
// socket (-1 on failure), *addr (when given) the element it belongs to.
// Under the multi interface the connect may still be in progress
// (*connected false); Plix_is_connected finishes it.
PLIXcode Plix_connecthost(Connection* conn, const DnsEntry* remotehost,
                          plix_socket_t* sockconn, const AddressInfo** addr,
                          bool* connected);

// Checks without waiting whether the connect on the connection's socket
// has completed. A failed attempt on the main socket moves on to the next
// address of the list (the new attempt is examined on the next call).
PLIXcode Plix_is_connected(Connection* conn, int sockindex, bool* connected);

// Waits up to timeout_ms (negative: for ever, 0: just test) until the read
// socket is readable or the write socket writable (-1 = not asked) and
// returns the PLIX_CSELECT_ bits. With both -1 it only sleeps.
int Plix_socket_ready(plix_socket_t readfd, plix_socket_t writefd,
                      int timeout_ms);

// poll() resumed after signals; with no record (or only -1 sockets) it only
// sleeps. Returns poll's result.
int Plix_poll(struct pollfd* ufds, unsigned int nfds, int timeout_ms);

// Sleeps timeout_ms, resumed after signals: 0 when the time has passed, -1
// on failure (EINVAL for a negative time).
int Plix_wait_ms(int timeout_ms);

// Switches the socket's non-blocking flag on or off; fcntl's result.
int plixx_nonblock(plix_socket_t sock, bool nonblock);

// Looking up a network interface's address is not provided: always null,
// and the interface option is taken as a host name or numeric address.
char* Plix_if2ip(const char* interface_name, char* buf);

#endif  // PLIX_LIB_CORE_SOCKET_CONNECT_H
