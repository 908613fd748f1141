// Delivery of received data, plain socket I/O, and informational and
// failure texts.

#include "core/sendf.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/handler.h"
#include "core/pipeline.h"
#include "easy_handle.h"
#include "http/http2.h"
#include "support/memory.h"

namespace {

// Delivers received data to the application's callbacks, moves bytes through sockets, and formats
// informational and failure texts. Plix_client_write converts FTP ASCII bodies and hands over to
// Plix_client_write_data. When a callback answers with the pause value, the data is copied into
// data->paused and PAUSE_RECEIVING is set; while that bit stays set, later data is appended there
// instead of being delivered. Plix_read and Plix_write pick HTTP/2, TLS or the plain socket from
// the connection's state. Failure texts pass through data->message to the error buffer and, in
// verbose mode, to Plix_debug.
constexpr std::size_t kInfoMax = 2048;
constexpr std::size_t kErrorBufferMax = 256;

// Keeps a copy of refused data until the application resumes receiving.
PLIXcode hold_data(EasyHandle* data, int type, const char* ptr,
                   std::size_t len) {
  // Asks for at least one byte because an allocation of zero may return null, which would look
  // like running out of memory.
  char* copy = static_cast<char*>(Plix_cmalloc(len ? len : 1));
  if (!copy) return PLIXE_NO_MEMORY;
  if (len) std::memcpy(copy, ptr, len);
  // The old block is freed only after the copy is made, so ptr may point into the data that was
  // already held.
  Plix_cfree(data->paused.data);
  data->paused.data = copy;
  data->paused.len = len;
  data->paused.type = type;
  data->req.keepon |= PAUSE_RECEIVING;
  return PLIXE_OK;
}

// Appends to the data already held while receiving is paused.
PLIXcode append_held(EasyHandle* data, int type, const char* ptr,
                     std::size_t len) {
  // The held block carries a single type for all its bytes, so a piece with other type bits cannot
  // be merged into it.
  if (type != data->paused.type) return PLIXE_RECEIVE_FAILED;
  std::size_t total = data->paused.len + len;
  // An unsigned sum that wraps around comes out smaller than either operand, so this catches
  // overflow before the block is resized.
  if (total < len) return PLIXE_NO_MEMORY;
  char* grown =
      static_cast<char*>(Plix_crealloc(data->paused.data, total ? total : 1));
  if (!grown) return PLIXE_NO_MEMORY;
  if (len) std::memcpy(grown + data->paused.len, ptr, len);
  // Pointer and length change only after the resize succeeded; on failure the fields still
  // describe the earlier block.
  data->paused.data = grown;
  data->paused.len = total;
  return PLIXE_OK;
}

}  // namespace

void Plix_infof(EasyHandle* data, const char* format, ...) {
  if (!data || !data->set.verbose) return;
  char text[kInfoMax + 1];
  va_list args;
  va_start(args, format);
  plix_mvsnprintf(text, sizeof text, format, args);
  va_end(args);
  Plix_debug(data, DEBUG_TEXT, text, std::strlen(text), nullptr);
}

void Plix_failf(EasyHandle* data, const char* format, ...) {
  va_list args;
  va_start(args, format);
  plix_mvsnprintf(data->message, sizeof data->message, format, args);
  va_end(args);
  // Only the first failure text reaches the application's buffer, so a later, more general message
  // does not replace the original cause.
  if (data->set.errorbuffer && !data->errorbuf_written) {
    plix_msnprintf(data->set.errorbuffer, kErrorBufferMax, "%s",
                   data->message);
    data->errorbuf_written = true;
  }
  if (data->set.verbose) {
    std::size_t len = std::strlen(data->message);
    // The newline is added after the error buffer was filled, so the application's copy has none.
    // A text that already fills the message buffer goes out without it.
    if (len < kMessageBufferSize - 1) {
      data->message[len++] = '\n';
      data->message[len] = '\0';
    }
    Plix_debug(data, DEBUG_TEXT, data->message, len, nullptr);
  }
}

int Plix_debug(EasyHandle* data, int kind, const char* text,
               std::size_t length, Connection* conn) {
  (void)conn;
  if (data->set.fdebug)
    return data->set.fdebug(easy_public(data), static_cast<plix_debugkind>(kind),
                            const_cast<char*>(text), length,
                            data->set.debugdata);
  // Indexed by kind, so the check below must come before the lookup: kinds above DEBUG_HEADER_OUT
  // have no prefix and are not printed by default.
  static const char* const kPrefix[] = {"* ", "< ", "> "};
  if (kind > DEBUG_HEADER_OUT) return 0;
  std::fwrite(kPrefix[kind], 2, 1, data->set.err);
  std::fwrite(text, length, 1, data->set.err);
  return 0;
}

PLIXcode Plix_client_write_data(EasyHandle* data, int types, char* ptr,
                                std::size_t len) {
  if (len == 0) len = std::strlen(ptr);
  // New data must queue behind what is already held; calling the writer here would deliver it out
  // of order.
  if (data->req.keepon & PAUSE_RECEIVING)
    return append_held(data, types, ptr, len);

  if ((types & WRITE_TO_BODY) && len) {
    std::size_t wrote = data->set.fwrite_func(ptr, 1, len, data->set.out);
    // Nothing has been delivered yet, so all type bits are kept and a header writer still gets its
    // turn when the data is delivered again.
    if (wrote == PLIX_WRITEFUNC_PAUSE) return hold_data(data, types, ptr, len);
    if (wrote != len) {
      Plix_failf(data, "Failed writing body (%d != %d)",
                 static_cast<int>(wrote), static_cast<int>(len));
      return PLIXE_WRITE_FAILED;
    }
  }
  if ((types & WRITE_TO_HEADER) &&
      (data->set.fwrite_header || data->set.writeheader)) {
    plix_write_callback writer = data->set.fwrite_header
                                     ? data->set.fwrite_header
                                     : data->set.fwrite_func;
    std::size_t wrote = writer(ptr, 1, len, data->set.writeheader);
    // The body writer may already have taken these bytes, so only the header bit is held; keeping
    // the body bit would deliver them twice.
    if (wrote == PLIX_WRITEFUNC_PAUSE)
      return hold_data(data, WRITE_TO_HEADER, ptr, len);
    if (wrote != len) {
      Plix_failf(data, "Failed writing header");
      return PLIXE_WRITE_FAILED;
    }
  }
  return PLIXE_OK;
}

PLIXcode Plix_client_write(Connection* conn, int types, char* ptr,
                           std::size_t len) {
  EasyHandle* data = conn->owner;
  // A header line nobody takes, and no pause to hold it for: done.
  if (types == WRITE_TO_HEADER && !data->set.fwrite_header &&
      !data->set.writeheader && !(data->req.keepon & PAUSE_RECEIVING))
    return PLIXE_OK;
  if (len == 0) len = std::strlen(ptr);
  if ((types & WRITE_TO_BODY) && !(data->req.keepon & PAUSE_RECEIVING) &&
      (conn->protocol_flags & SCHEME_FTP) && conn->transfertype == 'A' && len)
    len = Plix_convert_ascii(data, ptr, len);
  // Conversion can shrink a block to nothing, as when it is just the LF after a CR that ended the
  // previous block. Passing 0 on would make Plix_client_write_data measure the block as text.
  if (len == 0) return PLIXE_OK;
  return Plix_client_write_data(data, types, ptr, len);
}

// Rewrites the block in place, which works because out never passes in. For example, "a\r\nb\r" (5
// bytes) becomes "a\nb\n" (4) and sets the trailing CR flag; a following "\nc" then becomes "c",
// and ascii_removed has grown by 2. Needs len of at least 1, since block[0] may be read before the
// loop.
std::size_t Plix_convert_ascii(EasyHandle* data, char* block, std::size_t len) {
  std::size_t in = 0;
  if (data->prev_block_had_trailing_cr && block[0] == '\n') {
    in = 1;
    ++data->ascii_removed;
  }
  data->prev_block_had_trailing_cr = false;
  std::size_t out = 0;
  for (; in < len; ++in) {
    char c = block[in];
    if (c != '\r') {
      block[out++] = c;
      continue;
    }
    if (in + 1 < len && block[in + 1] == '\n') {
      ++in;
      ++data->ascii_removed;
    } else if (in + 1 == len) {
      // The CR is written as LF right away; the flag lets the next call drop an LF that belongs to
      // the same line end.
      data->prev_block_had_trailing_cr = true;
    }
    block[out++] = '\n';
  }
  if (out < len) block[out] = '\0';
  return out;
}

int Plix_read_plain(plix_socket_t sock, char* buffer, std::size_t size,
                    ssize_t* count) {
  *count = 0;
  ssize_t got = recv(sock, buffer, size, 0);
  if (got < 0) {
    // The -1 keeps "nothing yet" apart from end of stream, which is a success with a count of 0.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return PLIXE_RECEIVE_FAILED;
  }
  *count = got;
  return PLIXE_OK;
}

PLIXcode Plix_write_plain(Connection* conn, plix_socket_t sock,
                          const void* buffer, std::size_t length,
                          ssize_t* written) {
  // MSG_NOSIGNAL: a peer that has closed must never raise SIGPIPE, even
  // when the application asked for no signal handling.
  ssize_t sent = send(sock, buffer, length, MSG_NOSIGNAL);
  if (sent < 0) {
    // Saved at once, because the calls below may change errno before it is stored in
    // last_os_errno.
    int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
      sent = 0;
    } else {
      Plix_failf(conn->owner, "Send failure: %s", Plix_strerror(conn, err));
      conn->owner->info.last_os_errno = err;
    }
  }
  *written = sent;
  return sent < 0 ? PLIXE_SEND_FAILED : PLIXE_OK;
}

namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may
// or may not be in the buffer), the POSIX one fills the buffer.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
// Overload resolution on the return type of strerror_r selects the matching form at compile time;
// the other overload stays unused, hence the attribute.
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}

}  // namespace

const char* Plix_strerror(Connection* conn, int error) {
  int saved = errno;
  char* buf = conn->os_error_text;
  const std::size_t max = sizeof conn->os_error_text - 1;
  // Not strerror: its text for an unknown number lives in a buffer shared
  // by every thread.
  char scratch[256];
  scratch[0] = '\0';
  const char* text = strerror_text(strerror_r(error, scratch, sizeof scratch), scratch);
  if (text)
    plix_msnprintf(buf, max + 1, "%s", text);
  else
    plix_msnprintf(buf, max + 1, "Unknown error %d", error);
  // A trailing CR LF is removed in two steps, first the LF and then the CR, so the text can be
  // placed inside a longer message.
  std::size_t len = std::strlen(buf);
  if (len > 2 && buf[len - 1] == '\n') buf[--len] = '\0';
  if (len > 1 && buf[len - 1] == '\r') buf[--len] = '\0';
  // Callers may still examine errno after asking for its text, so the lookup leaves it as it was.
  if (errno != saved) errno = saved;
  return buf;
}

int Plix_read(Connection* conn, plix_socket_t sock, char* buffer,
              std::size_t size, ssize_t* count, char** at) {
  if (at) *at = buffer;
  std::size_t cap = conn->owner->set.buffer_size
                        ? static_cast<std::size_t>(conn->owner->set.buffer_size)
                        : kBufferSize;
  *count = 0;
  const bool pipelining = Plix_isPipeliningEnabled(conn->owner);
  char* into = buffer;
  if (pipelining) {
    // Bytes pushed back from the previous read come first.
    if (conn->read_ahead && conn->read_pos < conn->buf_len) {
      std::size_t have = conn->buf_len - conn->read_pos;
      if (have > size) have = size;
      std::memcpy(buffer, conn->read_ahead + conn->read_pos, have);
      // Advances only by what was handed out: with 40 bytes waiting and a size of 30, the next
      // call serves the remaining 10.
      conn->read_pos += have;
      conn->read_ahead_pending = false;
      *count = static_cast<ssize_t>(have);
      return PLIXE_OK;
    }
    if (!conn->read_ahead) {
      conn->read_ahead = static_cast<char*>(Plix_cmalloc(kBufferSize));
      if (!conn->read_ahead) return PLIXE_NO_MEMORY;
    }
    into = conn->read_ahead;
    if (size > kBufferSize) size = kBufferSize;
  } else if (size > cap) {
    size = cap;
  }

  // Any socket other than the secondary one counts as the first, and the index also selects the
  // TLS state that goes with it.
  const int index = sock == conn->sockets[SECONDARYSOCKET] ? SECONDARYSOCKET
                                                            : FIRSTSOCKET;
  if (conn->h2 && index == FIRSTSOCKET)
    return Plix_h2_recv(conn, buffer, size, count, at);
  ssize_t got = 0;
  if (conn->ssl[index].state == ssl_connection_complete) {
    got = Plix_ssl_recv(conn, index, into, size);
    // Only -1 means no data now; other negative results become a receive failure.
    if (got == -1) return -1;
    if (got < 0) return PLIXE_RECEIVE_FAILED;
  } else {
    int rc = Plix_read_plain(sock, into, size, &got);
    if (rc != PLIXE_OK) return rc;
  }
  if (pipelining) {
    std::memcpy(buffer, into, static_cast<std::size_t>(got));
    // Equal values mark the whole buffer as consumed. After a read of 100 bytes, a read_pos
    // lowered to 60 makes the next call serve the last 40 from memory without touching the socket.
    conn->buf_len = conn->read_pos = static_cast<std::size_t>(got);
  }
  *count = got;
  return PLIXE_OK;
}

PLIXcode Plix_write(Connection* conn, plix_socket_t sock, const void* buffer,
                    std::size_t length, ssize_t* written) {
  const int index = sock == conn->sockets[SECONDARYSOCKET] ? SECONDARYSOCKET
                                                            : FIRSTSOCKET;
  if (conn->h2 && index == FIRSTSOCKET)
    return Plix_h2_send(conn, buffer, length, written);
  if (conn->ssl[index].state == ssl_connection_complete) {
    *written = Plix_ssl_send(conn, index, buffer, length);
    return *written < 0 ? PLIXE_SEND_FAILED : PLIXE_OK;
  }
  return Plix_write_plain(conn, sock, buffer, length, written);
}

PLIXcode Plix_sendf(plix_socket_t sock, Connection* conn, const char* format,
                    ...) {
  EasyHandle* data = conn->owner;
  va_list args;
  va_start(args, format);
  // The owning pointer frees the formatted text on each return path, including a failed write
  // halfway through.
  plix::CPtr<char> text(plix_mvaprintf(format, args));
  va_end(args);
  if (!text) return PLIXE_NO_MEMORY;
  const char* p = text.get();
  std::size_t left = std::strlen(p);
  while (left) {
    ssize_t written = 0;
    PLIXcode result = Plix_write(conn, sock, p, left, &written);
    if (result != PLIXE_OK) return result;
    if (data->set.verbose && written > 0)
      Plix_debug(data, DEBUG_DATA_OUT, p, static_cast<std::size_t>(written), conn);
    // A write may take just part of the text, so the loop continues from the first unsent byte: 10
    // of 25 written leaves 15.
    p += written;
    left -= static_cast<std::size_t>(written);
  }
  return PLIXE_OK;
}
