#ifndef PLIX_LIB_PROTOCOLS_TELNET_H
#define PLIX_LIB_PROTOCOLS_TELNET_H
// The TELNET protocol (RFC 854): connects standard input and the session's
// body output to a TELNET server. Bytes read from descriptor 0 go to the
// server with 0xFF doubled; bytes from the server reach the body writer
// once the TELNET commands have been taken out and answered. Option
// negotiation follows the Q method of RFC 1143 and the client states its
// own wishes only after the server has negotiated, so servers that do not
// speak TELNET at all get no command bytes. TTYPE (RFC 1091), XDISPLOC
// (RFC 1096) and NEW-ENVIRON (RFC 1572) sub-negotiations are answered with
// the values of the telnet options. The whole session runs inside the do
// operation of Plix_handler_telnet.
//
// The per-request record and the steps below the do operation are
// declared here so that tests can drive them on a hand-made connection.

#include <cstddef>

#include "core/handler.h"

struct Connection;
struct plix_slist;

extern const Plix_handler Plix_handler_telnet;

// Protocol bytes.
enum : unsigned char {
  TELNET_SE = 240,
  TELNET_SB = 250,
  TELNET_WILL = 251,
  TELNET_WONT = 252,
  TELNET_DO = 253,
  TELNET_DONT = 254,
  TELNET_IAC = 255,
};

// Options with special handling.
enum : unsigned char {
  TELOPT_BINARY = 0,
  TELOPT_ECHO = 1,
  TELOPT_SGA = 3,
  TELOPT_TTYPE = 24,
  TELOPT_XDISPLOC = 35,
  TELOPT_NEW_ENVIRON = 39,
  TELOPT_EXOPL = 255,
};

// Sub-negotiation qualifiers and NEW-ENVIRON markers.
enum : unsigned char {
  TELQUAL_IS = 0,
  TELQUAL_SEND = 1,
  TELQUAL_INFO = 2,
  TELQUAL_NAME = 3,
  NEW_ENV_VAR = 0,
  NEW_ENV_VALUE = 1,
};

// States of one side of one option (RFC 1143) and the queue bit.
enum : int { TELNET_NO = 0, TELNET_YES = 1, TELNET_WANTYES = 2, TELNET_WANTNO = 3 };
enum : int { TELNET_EMPTY = 0, TELNET_OPPOSITE = 1 };

enum TelnetReceiveState : int {
  TS_DATA = 0,
  TS_IAC = 1,
  TS_WILL = 2,
  TS_WONT = 3,
  TS_DO = 4,
  TS_DONT = 5,
  TS_CR = 6,
  TS_SB = 7,  // collecting sub-negotiation bytes
  TS_SE = 8,  // IAC seen inside a sub-negotiation
};

// Size of the sub-negotiation buffer. The last two bytes are kept for the
// terminating pair, so at most 510 bytes of one sub-negotiation are kept;
// the rest are dropped.
constexpr std::size_t kTelnetSubBufferSize = 512;

// The per-request record, in the handle's protocol slot.
struct TelnetState {
  int negotiate_requested;  // the server has sent WILL, WONT, DO or DONT
  int negotiated;           // our own wishes have been sent
  int local_state[256];     // our side of each option (TELNET_NO ...)
  int local_queue[256];
  int local_wanted[256];    // TELNET_YES: we want to enable it
  int remote_state[256];    // the server's side
  int remote_queue[256];
  int remote_wanted[256];
  char terminal_type[32];
  char display_location[128];
  struct plix_slist* environment;  // "name,value" entries for NEW-ENVIRON
  unsigned char suboption_buffer[kTelnetSubBufferSize];
  std::size_t suboption_write;     // next write position while collecting
  std::size_t suboption_end;       // data length once terminated
  int receive_state;               // TelnetReceiveState
};

// Creates the record for the connection's handle (in data->proto) and
// applies the user name and the telnet options. Errors: PLIXE_NO_MEMORY,
// PLIXE_TELNET_BAD_OPTION, PLIXE_TELNET_UNKNOWN_OPTION (with a message);
// the record is released again on failure.
PLIXcode Plix_telnet_start(Connection* conn);

// The record of the connection's handle, or null.
TelnetState* Plix_telnet_state(Connection* conn);

// Takes received bytes through the command parser: plain data goes to the
// body writer, negotiations and sub-negotiations are answered on the
// connection's main socket. Returns the body writer's error, if any.
PLIXcode Plix_telnet_receive(Connection* conn, const unsigned char* bytes,
                             std::size_t length);

// Sends the client's own wishes (each option we want, ours before the
// server's, in option order).
void Plix_telnet_negotiate(Connection* conn);

// Asks for an option to be enabled (yes) or disabled on our side (local)
// or the server's side, following RFC 1143.
void Plix_telnet_set_local(Connection* conn, int option, bool yes);
void Plix_telnet_set_remote(Connection* conn, int option, bool yes);

// Sends bytes typed by the user, 0xFF doubled, waiting for the socket to
// take them. PLIXE_SEND_FAILED when the socket fails.
PLIXcode Plix_telnet_send_user_data(Connection* conn,
                                    const unsigned char* bytes,
                                    std::size_t length);

#endif  // PLIX_LIB_PROTOCOLS_TELNET_H
