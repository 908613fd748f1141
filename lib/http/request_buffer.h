#ifndef PLIX_LIB_HTTP_REQUEST_BUFFER_H
#define PLIX_LIB_HTTP_REQUEST_BUFFER_H
// The growable buffer in which an HTTP request (or a proxy CONNECT request)
// is composed and then sent. Memory comes from the library's memory
// functions. Every append that fails releases the whole buffer and clears
// the caller's pointer, so a composing function can simply return the
// error. Sending shows the head as outgoing header and the trailing body
// bytes as outgoing data in verbose mode, and hands a partly written
// request over to the request-remainder reader of the HTTP code.

#include <cstddef>
#include <cstring>

#include "plix/plix.h"

struct Connection;

struct RequestBuffer {
  char* data;          // owned; always NUL-terminated once allocated
  unsigned size_max;   // allocated bytes
  unsigned size_used;  // bytes of request text
};

struct EasyHandle;

// Creates an empty buffer; null when out of memory.
RequestBuffer* request_buffer_new();

// An empty buffer for the handle's next request: the one its last request
// went out from (keeping its room), else a new one; null when out of memory.
RequestBuffer* request_buffer_for(EasyHandle* data);

// Releases the buffer and its text; null is ignored.
void request_buffer_free(RequestBuffer* buffer);

// Appends length bytes. On failure (no memory, or a length beyond 32 bits)
// the buffer is released, *buffer becomes null and PLIXE_NO_MEMORY is
// returned.
PLIXcode request_buffer_add(RequestBuffer** buffer, const void* bytes,
                            std::size_t length);

// request_buffer_add for bytes that usually fit the room the buffer has:
// those are copied here, the rest goes the long way.
inline PLIXcode request_buffer_append(RequestBuffer** buffer, const void* bytes,
                                      std::size_t length) {
  RequestBuffer* b = *buffer;
  // The same limits as the long way: the room, and twice the length within
  // 32 bits.
  if (b && b->data && length < b->size_max - b->size_used &&
      b->size_used + length <= 0x7fffffffu) {
    if (length) std::memcpy(b->data + b->size_used, bytes, length);
    b->size_used += static_cast<unsigned>(length);
    b->data[b->size_used] = '\0';
    return PLIXE_OK;
  }
  return request_buffer_add(buffer, bytes, length);
}

// Appends a NUL-terminated text; fails and releases like
// request_buffer_add.
PLIXcode request_buffer_add_text(RequestBuffer** buffer, const char* text);

// Appends value in decimal ("%lld") or in lower-case hexadecimal ("%llx");
// fail and release like request_buffer_add.
PLIXcode request_buffer_add_decimal(RequestBuffer** buffer, long long value);
PLIXcode request_buffer_add_hex(RequestBuffer** buffer, unsigned long long value);

// Appends formatted text (the library's printf rules); fails and releases
// like request_buffer_add.
PLIXcode request_buffer_addf(RequestBuffer** buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes the request to the connection's socket at socket_index. The last
// body_bytes bytes of the buffer are request body; bytes_written (the
// handle's request-size counter) grows by what was written. The buffer is
// consumed: released, or kept as the handle's pending request when only
// part of it went out (the HTTP request-remainder reader sends the rest).
// *buffer is null afterwards in every case.
PLIXcode request_buffer_send(RequestBuffer** buffer, Connection* conn,
                             plix_off_t* bytes_written,
                             std::size_t body_bytes, int socket_index);

#endif  // PLIX_LIB_HTTP_REQUEST_BUFFER_H
