#ifndef PLIX_LIB_CORE_HANDLER_H
#define PLIX_LIB_CORE_HANDLER_H
// The table of operations of one protocol variant. Every protocol is one
// constant Plix_handler; the engine reaches protocol behaviour only through
// these slots. An empty slot (nullptr) means the step has nothing to do.

#include "plix/plix.h"

struct Connection;

// Protocol flag bits. The low 16 bits are also the bits of the allowed and
// redirect scheme masks (PLIXPROTO_*).
enum : unsigned {
  SCHEME_HTTP = 0x1,
  SCHEME_HTTPS = 0x2,
  SCHEME_FTP = 0x4,
  SCHEME_FTPS = 0x8,
  SCHEME_TELNET = 0x40,
  SCHEME_DICT = 0x200,
  SCHEME_FILE = 0x400,
  SCHEME_TFTP = 0x800,
  SCHEME_TLS = 0x400000,      // TLS from the first byte
  SCHEME_GUESSED = 0x800000,  // the URL had no scheme
};

struct Plix_handler {
  // Upper-case scheme, compared case-insensitively with the URL's.
  const char* scheme;
  // Called once when the handler is chosen for a new connection; may
  // replace the connection's handler.
  PLIXcode (*setup)(Connection* conn);
  // Starts the request (sends it). Sets *done when the request phase is
  // complete.
  PLIXcode (*do_it)(Connection* conn, bool* done);
  // Ends the request: the result so far and whether it ended prematurely.
  PLIXcode (*done)(Connection* conn, PLIXcode status, bool premature);
  // Second request phase (the FTP data connection).
  PLIXcode (*do_more)(Connection* conn);
  // Protocol connect once TCP is up (greeting, login, tunnel). Sets *done
  // when the protocol connect finished within the call.
  PLIXcode (*connect_it)(Connection* conn, bool* done);
  // Continues a non-blocking protocol connect; sets *done when finished.
  PLIXcode (*connecting)(Connection* conn, bool* done);
  // Continues a non-blocking request phase; sets *done when finished.
  PLIXcode (*doing)(Connection* conn, bool* done);
  // Sockets and directions to wait on while connecting, while doing and
  // while transferring: fills socks[] and returns the wait mask (bit n:
  // socket n readable, bit 16+n: writable).
  int (*proto_getsock)(Connection* conn, plix_socket_t* socks, int count);
  int (*doing_getsock)(Connection* conn, plix_socket_t* socks, int count);
  int (*perform_getsock)(Connection* conn, plix_socket_t* socks, int count);
  // Protocol goodbye before the connection is closed.
  PLIXcode (*disconnect)(Connection* conn);
  unsigned default_port;
  unsigned protocol_flags;
};

// The wait masks of the getsock operations.
constexpr int GETSOCK_READSOCK(int n) { return 1 << n; }
constexpr int GETSOCK_WRITESOCK(int n) { return 1 << (16 + n); }
constexpr int GETSOCK_BLANK = 0;

#endif  // PLIX_LIB_CORE_HANDLER_H
