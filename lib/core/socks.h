#ifndef PLIX_LIB_CORE_SOCKS_H
#define PLIX_LIB_CORE_SOCKS_H
// SOCKS proxy handshakes: once the TCP connection to the proxy stands, ask
// it to connect onward to the target host and port. SOCKS4 sends an IPv4
// address resolved here, SOCKS4a the host name; SOCKS5 sends an address or
// (proxy kind 7) the host name, with optional user-name/password
// authentication. Called by the connect code for the main socket and by
// FTP for its data socket. Each handshake blocks within the connect time
// and leaves the socket non-blocking on success; failures are reported
// with Plix_failf and the caller closes the socket.

#include <cstddef>
#include <sys/types.h>

#include "plix/plix.h"

struct Connection;

// The longest SOCKS4 user id that fits the 262-byte request with its
// header and zero byte.
constexpr std::size_t kSocks4MaxUser = 253;
// SOCKS5 user names, passwords and host names carry a one-byte length.
constexpr std::size_t kSocks5MaxField = 255;

// SOCKS4 (use_4a false: the host is resolved here) or SOCKS4a handshake on
// the connection's socket sockindex. user (the proxy user name) may be
// null or empty.
PLIXcode Plix_SOCKS4(const char* user, const char* hostname, int remote_port,
                     int sockindex, Connection* conn, bool use_4a);

// SOCKS5 handshake; the proxy resolves the host when the connection's
// proxy kind is PLIXPROXY_SOCKS5_HOSTNAME. user and password may be null.
PLIXcode Plix_SOCKS5(const char* user, const char* password,
                     const char* hostname, int remote_port, int sockindex,
                     Connection* conn);

// Reads exactly size bytes from sock into buffer, waiting for each piece
// while the connection is younger than timeout_ms. Returns 0 with *got =
// size, or a failure (-1, or the read's error) with *got = 0: time used
// up, a failed wait, a read error or the end of the stream.
int Plix_blockread_all(Connection* conn, plix_socket_t sock, char* buffer,
                       ssize_t size, ssize_t* got, long timeout_ms);

#endif  // PLIX_LIB_CORE_SOCKS_H
