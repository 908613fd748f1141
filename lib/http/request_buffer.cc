// Composing a request in a growable buffer and sending it.

#include "http/request_buffer.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "core/connection.h"
#include "core/handler.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "http/http.h"
#include "support/memory.h"

namespace {

// TLS libraries want a retried write to pass the same buffer again, so an
// HTTPS request goes out in pieces of at most this size, copied into the
// handle's upload buffer first.
constexpr std::size_t kTlsSendMax = 16384;

// A sent request's buffer up to this size is kept for the handle's next
// request; a larger one (a big body sent with the head) is freed.
constexpr unsigned kKeptBufferMax = 16384;

void release(RequestBuffer** buffer) {
  request_buffer_free(*buffer);
  *buffer = nullptr;
}

// Releases a buffer whose request went out in full, keeping it in the
// handle when it has no spare yet.
void recycle(EasyHandle* data, RequestBuffer** buffer) {
  if (!data->spare_request_buffer && (*buffer)->size_max <= kKeptBufferMax) {
    data->spare_request_buffer = *buffer;
    *buffer = nullptr;
    return;
  }
  release(buffer);
}

}  // namespace

RequestBuffer* request_buffer_new() {
  auto* buffer =
      static_cast<RequestBuffer*>(Plix_ccalloc(1, sizeof(RequestBuffer)));
  return buffer;
}

RequestBuffer* request_buffer_for(EasyHandle* data) {
  RequestBuffer* buffer = data->spare_request_buffer;
  if (!buffer) return request_buffer_new();
  data->spare_request_buffer = nullptr;
  buffer->size_used = 0;
  if (buffer->data) buffer->data[0] = '\0';
  return buffer;
}

void request_buffer_free(RequestBuffer* buffer) {
  if (!buffer) return;
  Plix_cfree(buffer->data);
  Plix_cfree(buffer);
}

PLIXcode request_buffer_add(RequestBuffer** bufferp, const void* bytes,
                            std::size_t length) {
  RequestBuffer* buffer = *bufferp;
  if (!buffer) return PLIXE_NO_MEMORY;
  const std::uint64_t needed = std::uint64_t{buffer->size_used} + length;
  // Grown to twice the need; both must fit the 32-bit sizes.
  if (needed * 2 > UINT32_MAX) {
    release(bufferp);
    return PLIXE_NO_MEMORY;
  }
  if (!buffer->data || needed > buffer->size_max - 1) {
    unsigned new_size = static_cast<unsigned>(needed * 2);
    if (new_size == 0) new_size = 2;
    auto* grown = static_cast<char*>(Plix_crealloc(buffer->data, new_size));
    if (!grown) {
      release(bufferp);
      return PLIXE_NO_MEMORY;
    }
    buffer->data = grown;
    buffer->size_max = new_size;
  }
  if (length) std::memcpy(buffer->data + buffer->size_used, bytes, length);
  buffer->size_used = static_cast<unsigned>(needed);
  buffer->data[buffer->size_used] = '\0';
  return PLIXE_OK;
}

PLIXcode request_buffer_add_text(RequestBuffer** bufferp, const char* text) {
  return request_buffer_add(bufferp, text, std::strlen(text));
}

PLIXcode request_buffer_add_decimal(RequestBuffer** bufferp, long long value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  // Through the unsigned value, so that the most negative one has a
  // magnitude too.
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) *--p = '-';
  return request_buffer_append(bufferp, p, static_cast<std::size_t>(end - p));
}

PLIXcode request_buffer_add_hex(RequestBuffer** bufferp, unsigned long long value) {
  char digits[16];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value);
  return request_buffer_append(bufferp, p, static_cast<std::size_t>(end - p));
}

PLIXcode request_buffer_addf(RequestBuffer** bufferp, const char* format,
                             ...) {
  va_list args;
  RequestBuffer* buffer = *bufferp;
  if (buffer && buffer->data && buffer->size_max - buffer->size_used > 1) {
    // Straight into the room the buffer has. A text that fills the room to
    // the last byte may have been cut: it is formatted again below.
    const std::size_t room = buffer->size_max - buffer->size_used;
    va_start(args, format);
    const int stored =
        plix_mvsnprintf(buffer->data + buffer->size_used, room, format, args);
    va_end(args);
    if (stored >= 0 && static_cast<std::size_t>(stored) < room - 1) {
      buffer->size_used += static_cast<unsigned>(stored);
      return PLIXE_OK;
    }
    buffer->data[buffer->size_used] = '\0';
  }
  va_start(args, format);
  char* text = plix_mvaprintf(format, args);
  va_end(args);
  if (!text) {
    release(bufferp);
    return PLIXE_NO_MEMORY;
  }
  PLIXcode result = request_buffer_add(bufferp, text, std::strlen(text));
  Plix_cfree(text);
  return result;
}

PLIXcode request_buffer_send(RequestBuffer** bufferp, Connection* conn,
                             plix_off_t* bytes_written,
                             std::size_t body_bytes, int socket_index) {
  RequestBuffer* buffer = *bufferp;
  EasyHandle* data = conn->owner;
  const std::size_t size = buffer->size_used;
  const char* ptr = buffer->data;
  std::size_t send_size = size;
  if (conn->protocol_flags & SCHEME_HTTPS) {
    if (send_size > kTlsSendMax) send_size = kTlsSendMax;
    std::memcpy(data->uploadbuffer, ptr, send_size);
    ptr = data->uploadbuffer;
  }

  ssize_t written = 0;
  PLIXcode result =
      Plix_write(conn, conn->sockets[socket_index], ptr, send_size, &written);
  if (result != PLIXE_OK) {
    release(bufferp);
    return result;
  }
  const auto amount = static_cast<std::size_t>(written);
  const std::size_t head_size = size - body_bytes;
  const std::size_t head_written = amount < head_size ? amount : head_size;
  const std::size_t body_written = amount - head_written;
  if (data->set.verbose) {
    if (head_written)
      Plix_debug(data, DEBUG_HEADER_OUT, ptr, head_written, conn);
    if (body_written)
      Plix_debug(data, DEBUG_DATA_OUT, ptr + head_written, body_written, conn);
  }
  HttpRequest* http = Plix_http_request(data);
  if (http) http->writebytecount += static_cast<plix_off_t>(body_written);
  *bytes_written += static_cast<plix_off_t>(amount);

  if (http) {
    if (amount != size) {
      // The rest goes out through the remainder reader, straight from this
      // buffer; whatever body source was in force follows it.
      http->saved_fread_func = conn->fread_func;
      http->saved_fread_in = conn->fread_in;
      http->saved_postdata = http->postdata;
      http->saved_postsize = http->postsize;
      http->saved = http->body_follows;
      conn->fread_func = Plix_http_read_request_remainder;
      conn->fread_in = conn;
      http->postdata = buffer->data + amount;
      http->postsize = static_cast<plix_off_t>(size - amount);
      request_buffer_free(http->send_buffer);
      http->send_buffer = buffer;
      http->sending = SENDING_REQUEST;
      data->http_sending_body = false;
      *bufferp = nullptr;
      return PLIXE_OK;
    }
    http->sending = SENDING_BODY;
    data->http_sending_body = true;
  } else if (amount != size) {
    // A CONNECT request sent before any HTTP request: no reader to finish it.
    result = PLIXE_SEND_FAILED;
  }
  if (result == PLIXE_OK)
    recycle(data, bufferp);
  else
    release(bufferp);
  return result;
}
