#ifndef PLIX_LIB_CORE_READWRITE_H
#define PLIX_LIB_CORE_READWRITE_H
// The data-transfer step shared by every protocol that moves data over
// sockets, called in a loop by the transfer driver (and the multi
// interface): it feeds response headers to the header parser, bodies
// (chunk-decoded when needed) to the application, and upload data to the
// socket. Also the upload source: filling the upload buffer from the read
// callback (with chunked framing when asked) and rewinding the source when
// a request must be sent again.

#include <sys/time.h>

#include <cstddef>

#include "plix/plix.h"

struct Connection;

// One non-blocking step of a transfer: receives what is available, sends
// one piece of upload data, then checks progress, speed and time limits
// and the end of the transfer. *done when nothing is left to do.
PLIXcode Plix_readwrite(Connection* conn, bool* done);

// Which sockets the transfer waits on: fills socks (at least 2 slots) and
// returns the mask (bit n readable, bit 16+n writable).
int Plix_single_getsock(Connection* conn, plix_socket_t* socks, int count);

// Fills the upload buffer at the current upload position with up to
// wanted bytes; *produced is the count including any chunk framing.
PLIXcode Plix_fillreadbuffer(Connection* conn, std::size_t wanted,
                             std::size_t* produced);

// Rewinds the upload source to its start.
PLIXcode Plix_readrewind(Connection* conn);

// Replaces the clock the step reads (the 100-continue wait, the time
// stamps); nullptr restores the wall clock. For tests.
void Plix_readwrite_set_clock(struct timeval (*clock)());

#endif  // PLIX_LIB_CORE_READWRITE_H
