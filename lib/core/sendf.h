#ifndef PLIX_LIB_CORE_SENDF_H
#define PLIX_LIB_CORE_SENDF_H
// The send/receive layer: delivering received data to the application's
// write callbacks (holding it while receiving is paused), reading and
// writing sockets, and the informational and failure texts with the debug
// callback or the default "* ", "< ", "> " printer.

#include <cstddef>
#include <sys/types.h>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;

// Debug kinds given to the debug callback.
enum DebugKind : int {
  DEBUG_TEXT = 0,
  DEBUG_HEADER_IN = 1,
  DEBUG_HEADER_OUT = 2,
  DEBUG_DATA_IN = 3,
  DEBUG_DATA_OUT = 4,
  DEBUG_SSL_DATA_IN = 5,
  DEBUG_SSL_DATA_OUT = 6,
};

// An informational line, shown only in verbose mode (cut at 2048 chars).
void Plix_infof(EasyHandle* data, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A failure text: the first one of a transfer goes to the error buffer
// (cut at 255 chars); in verbose mode it is also shown.
void Plix_failf(EasyHandle* data, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Passes text or data to the debug callback, or to the default printer.
int Plix_debug(EasyHandle* data, int kind, const char* text,
               std::size_t length, Connection* conn);

// Delivers received data to the body and/or header writer (types are
// WRITE_TO_BODY and WRITE_TO_HEADER bits). A length of 0 measures the data
// as text.
PLIXcode Plix_client_write(Connection* conn, int types, char* data,
                           std::size_t length);

// The same for a handle, without a connection (no ASCII conversion).
PLIXcode Plix_client_write_data(EasyHandle* data, int types, char* ptr,
                                std::size_t length);

// Plain socket reads and writes. Read returns 0 (count set; 0 bytes means
// end of stream), -1 when nothing is available now, or
// PLIXE_RECEIVE_FAILED. Write stores the count written (-1 on failure,
// which gives PLIXE_SEND_FAILED); EINTR and EAGAIN count as 0 bytes.
int Plix_read_plain(plix_socket_t sock, char* buffer, std::size_t size,
                    ssize_t* count);
PLIXcode Plix_write_plain(Connection* conn, plix_socket_t sock,
                          const void* buffer, std::size_t length,
                          ssize_t* written);

// Reads from one of the connection's sockets (plain or, once connected,
// TLS): same results as Plix_read_plain; the size is capped at the
// receive buffer size option. With at given, the connection may hand out
// bytes it holds instead of copying them into buffer: *at tells where the
// count bytes are. Such bytes may be changed in place, not beyond their
// end; they are valid until the next read or write on the connection.
int Plix_read(Connection* conn, plix_socket_t sock, char* buffer,
              std::size_t size, ssize_t* count, char** at = nullptr);

// Writes to one of the connection's sockets; *written is -1 on failure.
PLIXcode Plix_write(Connection* conn, plix_socket_t sock, const void* buffer,
                    std::size_t length, ssize_t* written);

// Formats a command or request line and sends all of it.
PLIXcode Plix_sendf(plix_socket_t sock, Connection* conn, const char* format,
                    ...) __attribute__((format(printf, 3, 4)));

// Converts one block of an ASCII download in place: CR LF and lone CR
// become LF (a CR ending the block drops an LF starting the next one).
// Returns the new length.
std::size_t Plix_convert_ascii(EasyHandle* data, char* block, std::size_t len);

// The system's text for an error number, in the connection's buffer.
const char* Plix_strerror(Connection* conn, int error);

#endif  // PLIX_LIB_CORE_SENDF_H
