// HTTP/2 framing for the HTTP handler, through libnghttp2: request heads
// become HEADERS, bodies DATA under flow control, responses come back as
// HTTP/1.1-style text for the response-header parser.

#include "http/http2.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/conncache.h"
#include "core/connection.h"
#include "core/handler.h"
#include "core/header_parse.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "multi_handle.h"
#include "support/memory.h"
#include "support/strequal.h"

#ifdef PLIX_WITH_NGHTTP2

#include <nghttp2/nghttp2.h>

namespace {

// Bytes read from the socket per pass; also bounds what one pass can add
// to the response text.
constexpr std::size_t kReadSize = 16384;
// Frames gathered for one write at most, and the frame size from which a
// frame is written without being gathered.
constexpr std::size_t kSendBatch = 65536;
constexpr std::size_t kDirectFrame = 4096;
// Request body bytes waiting for DATA frames; more is refused until sent.
constexpr std::size_t kBodyBuffered = 65536;
// A request head longer than this is refused.
constexpr std::size_t kMaxRequestHead = 1024 * 1024;
// Receive windows: large, so bulk downloads are not held back.
constexpr int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 32 * 1024 * 1024;
// Per-field overhead counted against the header cap (as HPACK does).
constexpr std::size_t kFieldOverhead = 32;

// A growable byte buffer in the library's memory; [pos, len) is unread.
struct Bytes {
  char* data = nullptr;
  std::size_t len = 0;
  std::size_t cap = 0;
  std::size_t pos = 0;

  std::size_t left() const { return len - pos; }
  void clear() { len = pos = 0; }
  bool add(const void* src, std::size_t n) {
    if (n == 0) return true;
    if (pos == len) len = pos = 0;
    if (len + n > cap && pos) {
      // Read from the front while written at the end: the unread part
      // moves down before the buffer grows.
      std::memmove(data, data + pos, len - pos);
      len -= pos;
      pos = 0;
    }
    if (len + n > cap) {
      std::size_t grown = cap ? cap * 2 : 1024;
      while (grown < len + n) grown *= 2;
      char* bigger = static_cast<char*>(Plix_crealloc(data, grown));
      if (!bigger) return false;
      data = bigger;
      cap = grown;
    }
    std::memcpy(data + len, src, n);
    len += n;
    return true;
  }
  bool add(const char* text) { return add(text, std::strlen(text)); }
  void release() {
    Plix_cfree(data);
    data = nullptr;
    len = cap = pos = 0;
  }
};

// How the request body is framed in what the HTTP handler writes.
enum class BodyMode { kNone, kLength, kChunked };
// The chunk decoder of an upload the handler frames in chunks.
enum class ChunkState { kSize, kSizeLine, kData, kDataEnd, kLastLine, kDone };

}  // namespace

// One request and its response on the session: the stream of one handle.
struct Http2Stream {
  EasyHandle* data = nullptr;  // the handle whose request this is
  Http2Stream* next = nullptr;

  // The request being sent.
  Bytes head;
  bool head_done = false;
  int32_t stream_id = -1;
  BodyMode body_mode = BodyMode::kNone;
  plix_off_t body_left = 0;
  ChunkState chunk_state = ChunkState::kSize;
  plix_off_t chunk_left = 0;
  Bytes body;
  bool body_end = false;
  bool body_deferred = false;
  bool window_wait = false;  // the handle waits for the server's window

  // The response being received.
  Bytes out;                  // response text not yet handed out
  // DATA bytes at the end of `out`: given back to the server's window only
  // once handed out, so a paused stream's window closes.
  std::size_t body_in_out = 0;
  Bytes trailer;              // trailer lines of the current block
  bool final_seen = false;    // a final (non-1xx) status arrived
  bool in_trailers = false;
  bool status_seen = false;   // the current header block began with :status
  bool trailers_ready = false;  // complete trailer lines wait in `trailer`
  std::size_t header_bytes = 0;
  bool stream_closed = false;
  uint32_t stream_error = 0;
  bool got_data = false;      // anything at all arrived for the stream
  PLIXcode failure = PLIXE_OK;  // this stream's own failure
  char error_text[160] = {};
};

struct Http2Session {
  nghttp2_session* session = nullptr;
  Connection* conn = nullptr;
  bool quiet = false;  // no messages: the connection waits idle in the cache
  Http2Stream* streams = nullptr;  // one per handle using the connection
  Http2Stream* cur = nullptr;      // the stream of conn->owner

  // The session.
  Bytes unsent;               // frames produced but not written yet
  PLIXcode failure = PLIXE_OK;
  char error_text[160] = {};
  bool alloc_failed = false;  // one of nghttp2's allocations failed
  bool goaway = false;
  int32_t goaway_last = 0;
  uint32_t goaway_code = 0;
  // Request frames left queued for the end of the multi handle's pass.
  bool queued = false;
  // While a receive call feeds the session: the caller's buffer, which
  // takes the DATA of its stream straight away ([0, direct_used) filled).
  char* direct = nullptr;
  std::size_t direct_used = 0;
  std::size_t direct_size = 0;
  // While a receive call whose caller takes bytes where they lie feeds the
  // session: the largest DATA chunk of its stream that may be handed out in
  // place (0: every chunk is copied).
  std::size_t in_place_room = 0;
  // A DATA chunk of the stream being read, handed out in place: it lies in
  // inbuf, which is not refilled before the chunk has been delivered. Its
  // bytes go back to the windows when it has been (release_held).
  char* held = nullptr;
  std::size_t held_len = 0;
  int32_t held_stream = 0;
  // Input read but not fed yet: inbuf[in_pos, in_len). nghttp2 stopped at
  // a chunk handed out in place; input_paused says that it must be fed
  // again (even with nothing left, to finish the chunk's frame) before
  // new input is read.
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  bool input_paused = false;
  char inbuf[kReadSize];
};

namespace {

// ---- memory ------------------------------------------------------------

// nghttp2's allocations. A failed one is remembered: nghttp2 reports some
// of them as other errors (a header compression error, a refused stream).
void* noted(void* block, void* user) {
  if (!block) static_cast<Http2Session*>(user)->alloc_failed = true;
  return block;
}
void* mem_malloc(std::size_t size, void* user) {
  return noted(Plix_cmalloc(size), user);
}
void mem_free(void* ptr, void*) { Plix_cfree(ptr); }
void* mem_calloc(std::size_t n, std::size_t size, void* user) {
  return noted(Plix_ccalloc(n, size), user);
}
void* mem_realloc(void* ptr, std::size_t size, void* user) {
  return size ? noted(Plix_crealloc(ptr, size), user) : Plix_crealloc(ptr, size);
}

EasyHandle* talk_to(Http2Session* s) { return s->quiet ? nullptr : s->conn->owner; }

// The stream nghttp2 knows by id (null for streams no handle waits on).
Http2Stream* stream_by_id(Http2Session* s, int32_t id) {
  if (id <= 0) return nullptr;
  return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(s->session, id));
}

Http2Stream* stream_of(const Http2Session* s, const EasyHandle* data) {
  for (Http2Stream* st = s->streams; st; st = st->next)
    if (st->data == data) return st;
  return nullptr;
}

// Something arrived for a stream whose handle is not the one being
// driven: under the multi interface that handle is run again soon, since
// the socket event that carried its frames has been consumed already.
void wake(Http2Session* s, Http2Stream* st) {
  if (st->data != s->conn->owner) Plix_expire(st->data, 1);
}

void wake_all(Http2Session* s) {
  for (Http2Stream* st = s->streams; st; st = st->next) wake(s, st);
}

// Keeps the first failure of the session with its text.
void fail(Http2Session* s, PLIXcode code, const char* text) {
  if (s->failure != PLIXE_OK) return;
  s->failure = s->alloc_failed ? PLIXE_NO_MEMORY : code;
  plix_msnprintf(s->error_text, sizeof s->error_text, "%s", text);
}

// Keeps the first failure of one stream; the others go on.
void fail_stream(const Http2Session* s, Http2Stream* st, PLIXcode code,
                 const char* text) {
  if (st->failure != PLIXE_OK) return;
  st->failure = s->alloc_failed ? PLIXE_NO_MEMORY : code;
  plix_msnprintf(st->error_text, sizeof st->error_text, "%s", text);
}

// ---- raw socket I/O ----------------------------------------------------

// Reads from the connection's main socket below the framing: same results
// as Plix_read_plain.
int raw_recv(Connection* conn, char* buffer, std::size_t size, ssize_t* count) {
  *count = 0;
  if (conn->ssl[FIRSTSOCKET].state == ssl_connection_complete) {
    ssize_t got = Plix_ssl_recv(conn, FIRSTSOCKET, buffer, size);
    if (got == -1) return -1;
    if (got < 0) return PLIXE_RECEIVE_FAILED;
    *count = got;
    return PLIXE_OK;
  }
  return Plix_read_plain(conn->sockets[FIRSTSOCKET], buffer, size, count);
}

PLIXcode raw_send(Connection* conn, const void* buffer, std::size_t length,
                  ssize_t* written) {
  if (conn->ssl[FIRSTSOCKET].state == ssl_connection_complete) {
    *written = Plix_ssl_send(conn, FIRSTSOCKET, buffer, length);
    return *written < 0 ? PLIXE_SEND_FAILED : PLIXE_OK;
  }
  return Plix_write_plain(conn, conn->sockets[FIRSTSOCKET], buffer, length,
                          written);
}

// Writes what the session has to send, as far as the socket takes it.
// nghttp2 hands out one frame at a time: small frames (request heads,
// acknowledgements, window updates) are gathered into one write; a large
// one with nothing gathered before it goes out from nghttp2's buffer.
PLIXcode flush(Http2Session* s) {
  for (;;) {
    if (s->unsent.left()) {
      ssize_t written = 0;
      PLIXcode result =
          raw_send(s->conn, s->unsent.data + s->unsent.pos, s->unsent.left(), &written);
      if (result != PLIXE_OK) return result;
      s->unsent.pos += static_cast<std::size_t>(written);
      if (s->unsent.left()) return PLIXE_OK;
      s->unsent.clear();
    }
    for (;;) {
      const uint8_t* frames = nullptr;
      ssize_t n = nghttp2_session_mem_send(s->session, &frames);
      if (n == NGHTTP2_ERR_NOMEM || (n < 0 && s->alloc_failed)) return PLIXE_NO_MEMORY;
      if (n < 0) {
        fail(s, PLIXE_HTTP2_PROTOCOL, nghttp2_strerror(static_cast<int>(n)));
        return s->failure;
      }
      if (n == 0) {
        if (!s->unsent.left()) return PLIXE_OK;
        break;
      }
      const auto size = static_cast<std::size_t>(n);
      if (!s->unsent.left() && size >= kDirectFrame) {
        ssize_t written = 0;
        PLIXcode result = raw_send(s->conn, frames, size, &written);
        if (result != PLIXE_OK) return result;
        if (written < n) {
          if (!s->unsent.add(frames + written, size - static_cast<std::size_t>(written)))
            return PLIXE_NO_MEMORY;
          break;
        }
        continue;
      }
      if (!s->unsent.add(frames, size)) return PLIXE_NO_MEMORY;
      if (s->unsent.left() >= kSendBatch) break;
    }
  }
}

// ---- the request body --------------------------------------------------

PLIXcode feed(Http2Session* h2, const char* bytes, std::size_t length);
PLIXcode catch_up(Http2Session* h2);
PLIXcode flush_or_queue(Http2Session* s);

// Whether a flow-control window of the server, the stream's or the
// connection's, is shut for the request body of st.
bool window_closed(Http2Session* s, const Http2Stream* st) {
  return st->stream_id > 0 && !st->stream_closed &&
         (nghttp2_session_get_stream_remote_window_size(s->session, st->stream_id) <= 0 ||
          nghttp2_session_get_remote_window_size(s->session) <= 0);
}

// Waits a little for the server's WINDOW_UPDATE when the body is held back
// by flow control, for a handle that is not reading meanwhile (its
// receiving paused, or its response over): the socket stays writable, and
// the transfer loop would otherwise come straight back.
void wait_for_window(Http2Session* s) {
  constexpr int kWindowWaitMs = 10;
  catch_up(s);  // inbuf is about to be refilled
  pollfd p{s->conn->sockets[FIRSTSOCKET], POLLIN, 0};
  if (poll(&p, 1, kWindowWaitMs) <= 0) return;
  // The update is read here: a transfer loop that only sends would not
  // read it. An end or an error stays for the receive path to report.
  ssize_t got = 0;
  if (raw_recv(s->conn, s->inbuf, sizeof s->inbuf, &got) == PLIXE_OK && got > 0)
    feed(s, s->inbuf, static_cast<std::size_t>(got));
}

// The body of st can take nothing more now. When the server's window is
// what holds it back (not a full socket), the upload stops asking to
// write: its handle waits for the socket to turn readable, where the
// window update arrives, and the feed that takes the update lets it go on
// (release_uploads). The step returns at once meanwhile.
void hold_for_window(Http2Session* s, Http2Stream* st) {
  if (s->unsent.left() || !window_closed(s, st)) return;
  TransferState& req = st->data->req;
  if ((req.keepon & (KEEP_RECEIVING | PAUSE_RECEIVING)) != KEEP_RECEIVING) {
    wait_for_window(s);
    return;
  }
  st->window_wait = true;
  req.keepon |= BLOCK_SENDING;
}

// Lets the held uploads go on whose window has opened (a WINDOW_UPDATE, or
// SETTINGS with a larger initial window), and those that will never send
// again (their stream or the session ended), which then learn it.
void release_uploads(Http2Session* s) {
  for (Http2Stream* st = s->streams; st; st = st->next) {
    if (!st->window_wait) continue;
    if (s->failure == PLIXE_OK && st->failure == PLIXE_OK && !s->goaway &&
        window_closed(s, st))
      continue;
    st->window_wait = false;
    st->data->req.keepon &= ~BLOCK_SENDING;
    Plix_expire(st->data, 1);
  }
}

// The data source of the request stream: body bytes as they arrive.
ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length,
                  uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Http2Stream*>(source->ptr);
  std::size_t n = s->body.left();
  if (n == 0 && !s->body_end) {
    s->body_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (n > length) n = length;
  if (n) std::memcpy(buf, s->body.data + s->body.pos, n);
  s->body.pos += n;
  if (s->body_end && s->body.left() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes body bytes as the handler wrote them: counted against the length,
// or unwrapped from the handler's chunk framing (whose last chunk ends the
// body). Bytes after the end of the body are dropped.
bool take_body(Http2Stream* s, const char* p, std::size_t n) {
  if (s->body_mode == BodyMode::kLength) {
    std::size_t take = n;
    if (static_cast<plix_off_t>(take) > s->body_left)
      take = static_cast<std::size_t>(s->body_left);
    if (!s->body.add(p, take)) return false;
    s->body_left -= static_cast<plix_off_t>(take);
    if (s->body_left == 0) s->body_end = true;
    return true;
  }
  for (std::size_t i = 0; i < n && !s->body_end;) {
    const char c = p[i];
    switch (s->chunk_state) {
      case ChunkState::kSize: {
        const int v = hex_value(c);
        if (v >= 0 && s->chunk_left < (plix_off_t{1} << 56)) {
          s->chunk_left = s->chunk_left * 16 + v;
        } else {
          s->chunk_state = ChunkState::kSizeLine;
          continue;  // look at this byte again as part of the line
        }
        ++i;
        break;
      }
      case ChunkState::kSizeLine:
        if (c == '\n')
          s->chunk_state = s->chunk_left ? ChunkState::kData : ChunkState::kLastLine;
        ++i;
        break;
      case ChunkState::kData: {
        std::size_t take = n - i;
        if (static_cast<plix_off_t>(take) > s->chunk_left)
          take = static_cast<std::size_t>(s->chunk_left);
        if (!s->body.add(p + i, take)) return false;
        s->chunk_left -= static_cast<plix_off_t>(take);
        i += take;
        if (s->chunk_left == 0) s->chunk_state = ChunkState::kDataEnd;
        break;
      }
      case ChunkState::kDataEnd:
        if (c == '\n') s->chunk_state = ChunkState::kSize;
        ++i;
        break;
      case ChunkState::kLastLine:
        if (c == '\n') {
          s->chunk_state = ChunkState::kDone;
          s->body_end = true;
        }
        ++i;
        break;
      case ChunkState::kDone:
        i = n;
        break;
    }
  }
  return true;
}

// ---- the request head --------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Header lines that belong to one HTTP/1.1 connection and have no place
// in HTTP/2.
bool connection_specific(const char* name, std::size_t len) {
  static const char* const kNames[] = {"connection", "keep-alive", "proxy-connection",
                                       "transfer-encoding", "upgrade", "host",
                                       "expect"};
  for (const char* known : kNames)
    if (std::strlen(known) == len && Plix_raw_nequal(name, known, len)) return true;
  return false;
}

nghttp2_nv make_nv(const char* name, std::size_t namelen, const char* value,
                   std::size_t valuelen) {
  nghttp2_nv nv;
  nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
  nv.namelen = namelen;
  nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value));
  nv.valuelen = valuelen;
  nv.flags = NGHTTP2_NV_FLAG_NONE;
  return nv;
}

// Turns the complete HTTP/1.1 head in s->head (ending in CR LF CR LF at
// head_end) into the request's HEADERS and opens its stream.
PLIXcode submit_request(Http2Session* h2, Http2Stream* s, std::size_t head_end) {
  Connection* conn = h2->conn;
  EasyHandle* data = conn->owner;
  char* text = s->head.data;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < head_end; ++i)
    if (text[i] == '\n') ++lines;
  plix::CPtr<nghttp2_nv> nva(
      static_cast<nghttp2_nv*>(Plix_cmalloc((lines + 4) * sizeof(nghttp2_nv))));
  if (!nva) return PLIXE_NO_MEMORY;

  // The request line: method, target, version.
  char* line_end = static_cast<char*>(std::memchr(text, '\n', head_end));
  char* sp1 = static_cast<char*>(std::memchr(text, ' ', line_end - text));
  char* sp2 = sp1 ? static_cast<char*>(std::memchr(sp1 + 1, ' ', line_end - sp1 - 1))
                  : nullptr;
  if (!sp1 || !sp2) {
    Plix_failf(data, "Malformed request for HTTP/2");
    return PLIXE_HTTP2_PROTOCOL;
  }
  std::size_t count = 0;
  nva.get()[count++] = make_nv(":method", 7, text, sp1 - text);
  const bool https = (conn->protocol_flags & SCHEME_HTTPS) != 0;
  nva.get()[count++] = make_nv(":scheme", 7, https ? "https" : "http", https ? 5 : 4);
  const std::size_t authority_slot = count++;
  nva.get()[count++] = make_nv(":path", 5, sp1 + 1, sp2 - sp1 - 1);

  const char* authority = nullptr;
  std::size_t authority_len = 0;
  s->body_mode = BodyMode::kNone;
  s->body_left = 0;
  bool has_length = false;
  for (char* p = line_end + 1; p < text + head_end;) {
    char* end = static_cast<char*>(std::memchr(p, '\n', text + head_end - p));
    if (!end) break;
    char* stop = end;
    if (stop > p && stop[-1] == '\r') --stop;
    char* colon = static_cast<char*>(std::memchr(p, ':', stop - p));
    if (colon && colon > p) {
      char* value = colon + 1;
      while (value < stop && is_blank(*value)) ++value;
      char* value_end = stop;
      while (value_end > value && is_blank(value_end[-1])) --value_end;
      const std::size_t namelen = colon - p;
      for (char* c = p; c < colon; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
      if (namelen == 4 && std::memcmp(p, "host", 4) == 0) {
        authority = value;
        authority_len = value_end - value;
      } else if (namelen == 17 && std::memcmp(p, "transfer-encoding", 17) == 0) {
        if (Plix_raw_nequal(value, "chunked", 7)) s->body_mode = BodyMode::kChunked;
      } else if (namelen == 14 && std::memcmp(p, "content-length", 14) == 0) {
        plix_off_t length = 0;
        for (const char* d = value; d < value_end && *d >= '0' && *d <= '9'; ++d)
          if (length < (plix_off_t{1} << 56)) length = length * 10 + (*d - '0');
        has_length = true;
        s->body_left = length;
        nva.get()[count++] = make_nv(p, namelen, value, value_end - value);
      } else if (namelen == 2 && std::memcmp(p, "te", 2) == 0) {
        // Only "trailers" may be asked for under HTTP/2.
        if (value_end - value == 8 && Plix_raw_nequal(value, "trailers", 8))
          nva.get()[count++] = make_nv(p, namelen, value, value_end - value);
      } else if (!connection_specific(p, namelen)) {
        nva.get()[count++] = make_nv(p, namelen, value, value_end - value);
      }
    }
    p = end + 1;
  }
  if (s->body_mode != BodyMode::kChunked && has_length && s->body_left > 0)
    s->body_mode = BodyMode::kLength;

  plix::CPtr<char> built;
  if (!authority) {
    const bool default_port = https ? conn->remote_port == 443 : conn->remote_port == 80;
    const char* open = conn->ipv6_literal ? "[" : "";
    const char* close = conn->ipv6_literal ? "]" : "";
    built.reset(default_port ? plix_maprintf("%s%s%s", open, conn->target.name, close)
                             : plix_maprintf("%s%s%s:%d", open, conn->target.name, close,
                                             static_cast<int>(conn->remote_port)));
    if (!built) return PLIXE_NO_MEMORY;
    authority = built.get();
    authority_len = std::strlen(authority);
  }
  nva.get()[authority_slot] = make_nv(":authority", 10, authority, authority_len);

  s->body.clear();
  s->body_end = s->body_mode == BodyMode::kNone;
  s->body_deferred = false;
  s->chunk_state = ChunkState::kSize;
  s->chunk_left = 0;
  nghttp2_data_provider provider;
  provider.source.ptr = s;
  provider.read_callback = read_body;
  const int32_t id = nghttp2_submit_request(
      h2->session, nullptr, nva.get(), count,
      s->body_mode == BodyMode::kNone ? nullptr : &provider, s);
  if (id == NGHTTP2_ERR_NOMEM || (id < 0 && h2->alloc_failed)) return PLIXE_NO_MEMORY;
  if (id < 0) {
    Plix_failf(data, "HTTP/2 request could not be submitted: %s", nghttp2_strerror(id));
    return id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE ? PLIXE_SEND_FAILED
                                                     : PLIXE_HTTP2_PROTOCOL;
  }
  s->stream_id = id;
  Plix_infof(data, "HTTP/2 stream %d opened for the request\n", static_cast<int>(id));
  return PLIXE_OK;
}

// ---- receiving ---------------------------------------------------------

// n bytes at the front of the stream's response text are being handed
// out: the DATA bytes among them (the text before them is header lines)
// go back to the server's windows, and a WINDOW_UPDATE due goes out now.
void give_back(Http2Session* h2, Http2Stream* s, std::size_t n) {
  const std::size_t head_text = s->out.left() - s->body_in_out;
  if (n <= head_text) return;
  const std::size_t body = n - head_text;
  s->body_in_out -= body;
  const int rc = s->stream_id > 0
                     ? nghttp2_session_consume(h2->session, s->stream_id, body)
                     : nghttp2_session_consume_connection(h2->session, body);
  // Without the update the server would wait for good: the session fails.
  if (rc == NGHTTP2_ERR_NOMEM) fail(h2, PLIXE_NO_MEMORY, "");
  if (nghttp2_session_want_write(h2->session)) flush(h2);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* h2 = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Stream* s = stream_by_id(h2, frame->hd.stream_id);
  if (!s) return 0;
  s->in_trailers = s->final_seen;
  s->status_seen = false;
  s->trailer.clear();
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
              std::size_t namelen, const uint8_t* value, std::size_t valuelen,
              uint8_t, void* user) {
  auto* h2 = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Stream* s = stream_by_id(h2, frame->hd.stream_id);
  if (!s) return 0;
  s->got_data = true;
  s->header_bytes += namelen + valuelen + kFieldOverhead;
  if (s->header_bytes > kMaxHeaderTotal) {
    char text[96];
    plix_msnprintf(text, sizeof text, "Response headers too large (more than %d bytes)",
                   static_cast<int>(kMaxHeaderTotal));
    fail_stream(h2, s, PLIXE_RECEIVE_FAILED, text);
    wake(h2, s);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  Bytes& to = s->in_trailers ? s->trailer : s->out;
  bool ok = true;
  if (namelen == 7 && std::memcmp(name, ":status", 7) == 0) {
    if (!(valuelen && value[0] == '1')) s->final_seen = true;
    s->status_seen = true;
    ok = to.add("HTTP/2 ") && to.add(value, valuelen) && to.add("\r\n");
  } else if (namelen && name[0] == ':') {
    return 0;  // no other pseudo-header belongs in a response
  } else if (!s->in_trailers && !s->status_seen) {
    // A response block must start with its status; its fields must never
    // reach the application as anything else.
    fail_stream(h2, s, PLIXE_HTTP2_PROTOCOL, "HTTP/2 response headers without a :status");
    wake(h2, s);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  } else {
    ok = to.add(name, namelen) && to.add(": ") && to.add(value, valuelen) &&
         to.add("\r\n");
  }
  if (!ok) {
    fail(h2, PLIXE_NO_MEMORY, "");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Hands the trailer lines of the stream to the header writer (and the
// verbose echo).
PLIXcode deliver_trailers(Http2Session* h2, Http2Stream* s) {
  EasyHandle* data = h2->conn->owner;
  s->trailers_ready = false;
  if (!s->trailer.left()) return PLIXE_OK;
  if (data->set.verbose)
    Plix_debug(data, DEBUG_HEADER_IN, s->trailer.data + s->trailer.pos,
               s->trailer.left(), h2->conn);
  PLIXcode result = Plix_client_write_data(data, WRITE_TO_HEADER,
                                           s->trailer.data + s->trailer.pos,
                                           s->trailer.left());
  s->trailer.clear();
  return result;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* h2 = static_cast<Http2Session*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    h2->goaway = true;
    h2->goaway_last = frame->goaway.last_stream_id;
    h2->goaway_code = frame->goaway.error_code;
    if (EasyHandle* data = talk_to(h2))
      Plix_infof(data, "HTTP/2 server sent GOAWAY (last stream %d, %s)\n",
                 static_cast<int>(h2->goaway_last),
                 nghttp2_http2_strerror(h2->goaway_code));
    // Streams above the last one are retried elsewhere: their handles
    // must learn it now.
    wake_all(h2);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
    // An upload held back by flow control goes on: its handle is run to
    // refill the stream's body (the session itself sends what it holds).
    if (frame->hd.stream_id == 0) {
      for (Http2Stream* st = h2->streams; st; st = st->next)
        if (st->stream_id > 0 && !st->body_end) wake(h2, st);
    } else if (Http2Stream* st = stream_by_id(h2, frame->hd.stream_id)) {
      if (!st->body_end) wake(h2, st);
    }
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Stream* s = stream_by_id(h2, frame->hd.stream_id);
  if (!s) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) return 0;
  wake(h2, s);
  if (s->in_trailers) {
    // Handed out once the response text before them has been read.
    if (s->trailer.left() && !s->trailer.add("\r\n", 2)) {
      fail(h2, PLIXE_NO_MEMORY, "");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s->trailers_ready = true;
    return 0;
  }
  if (!s->out.add("\r\n", 2)) {
    fail(h2, PLIXE_NO_MEMORY, "");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* bytes,
                  std::size_t len, void* user) {
  auto* h2 = static_cast<Http2Session*>(user);
  Http2Stream* s = stream_by_id(h2, stream_id);
  if (!s) {
    // Nobody waits for it: the bytes are given back at once.
    if (nghttp2_session_consume(h2->session, stream_id, len) == NGHTTP2_ERR_NOMEM) {
      fail(h2, PLIXE_NO_MEMORY, "");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }
  s->got_data = true;
  const char* at = reinterpret_cast<const char*>(bytes);
  if (s == h2->cur && len && len <= h2->in_place_room && !h2->held && !s->out.left() &&
      h2->streams == s && !s->next && at >= h2->inbuf && at + len <= h2->inbuf + h2->in_len) {
    // The connection's only stream, and nothing of it waits before this:
    // handed out where it lies in inbuf. nghttp2 stops here, and the rest
    // of the input is fed once the chunk has been delivered. (With other
    // streams on the connection, input left unfed while this transfer is
    // paused would hold theirs back: their DATA is copied as before.)
    h2->held = const_cast<char*>(at);
    h2->held_len = len;
    h2->held_stream = stream_id;
    return NGHTTP2_ERR_PAUSE;
  }
  if (s == h2->cur && h2->direct && !s->out.left() &&
      len <= h2->direct_size - h2->direct_used) {
    // Nothing of the stream waits before it: into the caller's buffer,
    // which goes to the application, so the window reopens at once.
    if (nghttp2_session_consume(h2->session, stream_id, len) == NGHTTP2_ERR_NOMEM) {
      fail(h2, PLIXE_NO_MEMORY, "");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::memcpy(h2->direct + h2->direct_used, bytes, len);
    h2->direct_used += len;
    return 0;
  }
  if (!s->out.add(bytes, len)) {
    fail(h2, PLIXE_NO_MEMORY, "");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  s->body_in_out += len;
  wake(h2, s);
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                    void* user) {
  auto* h2 = static_cast<Http2Session*>(user);
  Http2Stream* s = stream_by_id(h2, stream_id);
  if (!s) return 0;
  s->stream_closed = true;
  s->stream_error = error_code;
  wake(h2, s);
  return 0;
}

// A GOAWAY of ours with an error code means nghttp2 found the server's
// frames in violation of the protocol.
int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR)
    return 0;
  if (EasyHandle* data = talk_to(s))
    Plix_infof(data, "HTTP/2: sent GOAWAY (%s)\n",
               nghttp2_http2_strerror(frame->goaway.error_code));
  if (!s->error_text[0])
    plix_msnprintf(s->error_text, sizeof s->error_text,
                   "the server broke the protocol (GOAWAY %s sent)",
                   nghttp2_http2_strerror(frame->goaway.error_code));
  return 0;
}

// A frame nghttp2 gave up sending: for the request's HEADERS the stream is
// closed; running out of memory there is the transfer's failure.
int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error,
                      void* user) {
  auto* h2 = static_cast<Http2Session*>(user);
  Http2Stream* s = stream_by_id(h2, frame->hd.stream_id);
  if (!s) return 0;
  if (lib_error == NGHTTP2_ERR_NOMEM) {
    fail(h2, PLIXE_NO_MEMORY, "");
  } else {
    char text[128];
    plix_msnprintf(text, sizeof text, "HTTP/2 request could not be sent: %s",
                   nghttp2_strerror(lib_error));
    fail_stream(h2, s, PLIXE_SEND_FAILED, text);
  }
  wake(h2, s);
  return 0;
}

int on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* user) {
  auto* s = static_cast<Http2Session*>(user);
  if (EasyHandle* data = talk_to(s))
    Plix_infof(data, "HTTP/2: %.*s\n", static_cast<int>(len), msg);
  if (!s->error_text[0])
    plix_msnprintf(s->error_text, sizeof s->error_text, "%.*s", static_cast<int>(len),
                   msg);
  return 0;
}

// Hands received bytes (a part of inbuf that ends where its input ends) to
// the session; a protocol violation makes nghttp2 queue a GOAWAY, which the
// following flush sends. When nghttp2 stops at a chunk handed out in place,
// what follows it stays in inbuf for the next feed.
PLIXcode feed_frames(Http2Session* s, const char* bytes, std::size_t n) {
  s->in_len = static_cast<std::size_t>(bytes - s->inbuf) + n;
  s->input_paused = false;
  ssize_t used = nghttp2_session_mem_recv(s->session,
                                          reinterpret_cast<const uint8_t*>(bytes), n);
  s->in_pos = static_cast<std::size_t>(bytes - s->inbuf) +
              (used > 0 ? static_cast<std::size_t>(used) : 0);
  if (used < 0 || s->in_pos >= s->in_len) s->in_pos = s->in_len = 0;
  if (used >= 0 && s->held) s->input_paused = true;
  if (s->failure != PLIXE_OK) return s->failure;
  if (used == NGHTTP2_ERR_NOMEM || (used < 0 && s->alloc_failed)) return PLIXE_NO_MEMORY;
  if (used < 0) {
    fail(s, PLIXE_HTTP2_PROTOCOL, nghttp2_strerror(static_cast<int>(used)));
    // Tell the server why, as far as it still listens.
    nghttp2_session_terminate_session(s->session, NGHTTP2_PROTOCOL_ERROR);
    flush(s);
    return s->failure;
  }
  return PLIXE_OK;
}

// Feeds received bytes to the session; uploads that waited for what they
// carried go on.
PLIXcode feed(Http2Session* s, const char* bytes, std::size_t n) {
  const PLIXcode result = feed_frames(s, bytes, n);
  release_uploads(s);
  return result;
}

// The chunk handed out in place has been delivered: its bytes go back to
// the windows.
void release_held(Http2Session* s) {
  if (!s->held) return;
  s->held = nullptr;
  if (nghttp2_session_consume(s->session, s->held_stream, s->held_len) ==
      NGHTTP2_ERR_NOMEM)
    fail(s, PLIXE_NO_MEMORY, "");
  s->held_len = 0;
}

bool input_waits(const Http2Session* s) { return s->in_pos < s->in_len || s->input_paused; }

// Before inbuf is refilled, or the stream being read is given up: the chunk
// handed out has been delivered, and the input after it is fed (every DATA
// now copied), so that its frames for this and the other streams are seen.
PLIXcode catch_up(Http2Session* s) {
  if (!s->held && !input_waits(s)) return PLIXE_OK;
  release_held(s);
  PLIXcode result = PLIXE_OK;
  if (input_waits(s)) {
    result = feed(s, s->inbuf + s->in_pos, s->in_len - s->in_pos);
    wake_all(s);
  }
  if (result == PLIXE_OK && s->failure == PLIXE_OK && nghttp2_session_want_write(s->session))
    result = flush_or_queue(s);
  return result;
}

// Reports the session's failure once, with nghttp2's text.
PLIXcode report(Http2Session* s) {
  EasyHandle* data = s->conn->owner;
  s->conn->close_after = true;
  if (s->failure == PLIXE_NO_MEMORY) return s->failure;
  if (s->failure == PLIXE_HTTP2_PROTOCOL)
    Plix_failf(data, "HTTP/2 protocol error: %s", s->error_text);
  else
    Plix_failf(data, "%s", s->error_text);
  return s->failure;
}

// After the server ended the stream or the session without a complete
// response: a refused stream, or a reused connection that went away before
// anything arrived, is retried on a fresh connection (the transfer sees an
// empty end); a protocol violation fails with nghttp2's text; anything else
// fails as a stream error. The connection is given up; while other streams
// still use it, it closes after the last of them.
int stream_failed(Http2Session* h2, Http2Stream* s, ssize_t* count,
                  bool connection_closed) {
  EasyHandle* data = h2->conn->owner;
  Connection* conn = h2->conn;
  conn->close_after = true;
  if (h2->alloc_failed) return PLIXE_NO_MEMORY;
  const bool refused = s->stream_error == NGHTTP2_REFUSED_STREAM ||
                       (h2->goaway && s->stream_id > h2->goaway_last);
  if ((refused || connection_closed) && !s->got_data && conn->reused) {
    Plix_infof(data, "HTTP/2 stream %d refused by the server\n",
               static_cast<int>(s->stream_id));
    *count = 0;
    return PLIXE_OK;
  }
  if (!s->stream_closed && h2->error_text[0]) {
    Plix_failf(data, "HTTP/2 protocol error: %s", h2->error_text);
    return PLIXE_HTTP2_PROTOCOL;
  }
  if (s->stream_closed)
    Plix_failf(data, "HTTP/2 stream %d was not closed cleanly: %s (err %u)",
               static_cast<int>(s->stream_id), nghttp2_http2_strerror(s->stream_error),
               static_cast<unsigned>(s->stream_error));
  else
    Plix_failf(data, "HTTP/2 connection ended before stream %d was complete%s%s",
               static_cast<int>(s->stream_id), h2->error_text[0] ? ": " : "",
               h2->error_text);
  return PLIXE_HTTP2_STREAM;
}

void release_stream(Http2Stream* st) {
  st->head.release();
  st->body.release();
  st->out.release();
  st->trailer.release();
  plix::destroy(st);
}

void release_session(Http2Session* s) {
  if (!s) return;
  if (s->session) nghttp2_session_del(s->session);
  while (Http2Stream* st = s->streams) {
    s->streams = st->next;
    release_stream(st);
  }
  s->unsent.release();
  plix::destroy(s);
}

// nghttp2's callback table and session options, the same for every
// session. nghttp2 allocates them with malloc (it takes no memory functions
// for them), so they are made once per process, under the lock, and kept
// until global cleanup: no transfer allocates outside the library's memory
// functions. A session copies them when it is created.
struct SessionTemplates {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
};
std::mutex g_templates_lock;
SessionTemplates g_templates;

void drop_templates() {
  if (g_templates.callbacks) nghttp2_session_callbacks_del(g_templates.callbacks);
  if (g_templates.option) nghttp2_option_del(g_templates.option);
  g_templates = SessionTemplates{};
}

// Makes the templates unless they exist; false when nghttp2 ran out of
// memory (nothing is kept then, and the next session tries again). The
// caller holds g_templates_lock.
bool make_templates() {
  if (g_templates.callbacks) return true;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_error_callback2(callbacks, on_error);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, on_frame_not_send);
  // Peer SETTINGS take effect without waiting for our acknowledgement
  // round trip; the server's MAX_CONCURRENT_STREAMS is obeyed.
  nghttp2_option_set_peer_max_concurrent_streams(option, 100);
  // Received DATA counts against the windows until it has been handed to
  // the application (see give_back).
  nghttp2_option_set_no_auto_window_update(option, 1);
  g_templates.callbacks = callbacks;
  g_templates.option = option;
  return true;
}

// Makes the session of a new HTTP/2 connection and queues its SETTINGS.
PLIXcode start_session(Connection* conn) {
  Http2Session* s = plix::create<Http2Session>();
  if (!s) return PLIXE_NO_MEMORY;
  s->conn = conn;
  nghttp2_mem mem = {s, mem_malloc, mem_free, mem_calloc, mem_realloc};
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(g_templates_lock);
    if (!make_templates()) {
      release_session(s);
      return PLIXE_NO_MEMORY;
    }
    rc = nghttp2_session_client_new3(&s->session, g_templates.callbacks, s,
                                     g_templates.option, &mem);
  }
  if (rc == 0) {
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderTotal)},
    };
    rc = nghttp2_submit_settings(s->session, NGHTTP2_FLAG_NONE, settings,
                                 sizeof settings / sizeof settings[0]);
  }
  if (rc == 0)
    rc = nghttp2_session_set_local_window_size(s->session, NGHTTP2_FLAG_NONE, 0,
                                               kConnectionWindow);
  if (rc != 0) {
    release_session(s);
    if (rc == NGHTTP2_ERR_NOMEM) return PLIXE_NO_MEMORY;
    Plix_failf(conn->owner, "Could not start the HTTP/2 session: %s",
               nghttp2_strerror(rc));
    return PLIXE_HTTP2_PROTOCOL;
  }
  conn->h2 = s;
  Plix_infof(conn->owner, "Using HTTP/2 on this connection\n");
  return PLIXE_OK;
}

// Cancels the stream of st if it is still open and forgets it: frames that
// still arrive for it are dropped.
void cancel_stream(Http2Session* s, Http2Stream* st) {
  if (st->body_in_out) {
    // Received but never to be handed out: the connection's window gets
    // the bytes back.
    if (nghttp2_session_consume_connection(s->session, st->body_in_out) ==
        NGHTTP2_ERR_NOMEM)
      fail(s, PLIXE_NO_MEMORY, "");
    st->body_in_out = 0;
  }
  if (st->stream_id <= 0) return;
  if (!st->stream_closed)
    nghttp2_submit_rst_stream(s->session, NGHTTP2_FLAG_NONE, st->stream_id,
                              NGHTTP2_CANCEL);
  nghttp2_session_set_stream_user_data(s->session, st->stream_id, nullptr);
  st->stream_id = -1;
}

// Readies the stream record of the handle for a new request; a previous
// request of the same handle still open is cancelled.
void begin_request(Http2Session* h2, Http2Stream* s) {
  cancel_stream(h2, s);
  s->head.clear();
  s->head_done = false;
  s->body_mode = BodyMode::kNone;
  s->body.clear();
  s->body_end = false;
  s->body_deferred = false;
  s->window_wait = false;
  s->out.clear();
  s->trailer.clear();
  s->final_seen = false;
  s->in_trailers = false;
  s->trailers_ready = false;
  s->header_bytes = 0;
  s->stream_closed = false;
  s->stream_error = 0;
  s->got_data = false;
  s->failure = PLIXE_OK;
  s->error_text[0] = '\0';
  h2->error_text[0] = '\0';
}

// Whether the connection's transfer wants HTTP/2 from the first byte on
// plain http.
bool prior_knowledge(const EasyHandle* data) {
  return data->set.httpversion == PLIX_HTTP_VERSION_2_0 ||
         data->set.httpversion == PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
}

// Streams a connection carries at most, whatever the server allows.
constexpr long kMaxStreams = 1000;

// Whether the frames of a request without a body may wait for the end of
// the pass of the multi handle running it: only while that pass runs, and
// only on a connection of the multi handle's cache, which the pass's end
// goes through.
bool may_queue(const Connection* conn) {
  const EasyHandle* data = conn->owner;
  const MultiHandle* multi = data ? data->multi : nullptr;
  if (!multi || !multi->corked || data->connc != multi->connc) return false;
  const long slot = conn->connection_id;
  return slot >= 0 && slot < multi->connc->count && multi->connc->slots[slot] == conn;
}

// What the session has to send goes out now, or with the rest of the pass
// when that may wait (frames in answer to the server's: acknowledgements,
// window updates, and requests composed meanwhile).
PLIXcode flush_or_queue(Http2Session* s) {
  if (may_queue(s->conn)) {
    s->queued = true;
    return PLIXE_OK;
  }
  return flush(s);
}

// Feeds input for a receive call with the caller's buffer (filled up to
// filled): DATA of its stream goes into the buffer, or, when the caller
// takes bytes where they lie and nothing of the stream waits before it, is
// handed out in place (a chunk at most the size of the buffer).
PLIXcode feed_for(Http2Session* h2, char* buffer, std::size_t filled, std::size_t size,
                  bool in_place, const char* bytes, std::size_t n) {
  h2->direct = in_place ? nullptr : buffer;
  h2->direct_used = filled;
  h2->direct_size = size;
  h2->in_place_room = in_place && !filled ? size : 0;
  PLIXcode result = feed(h2, bytes, n);
  h2->direct = nullptr;
  h2->in_place_room = 0;
  // Most feeds of a download leave nothing to send.
  if (result == PLIXE_OK && (h2->unsent.left() || nghttp2_session_want_write(h2->session)))
    result = flush_or_queue(h2);
  if (result != PLIXE_OK) {
    wake_all(h2);
    if (h2->failure != PLIXE_OK) return report(h2);
  }
  return result;
}

// Hands out the chunk the last feed stopped at. Input left after it is fed
// by the next receive call (Plix_h2_data_pending tells the transfer loop),
// or before anything else reads into inbuf (catch_up).
int hand_out_held(Http2Session* h2, ssize_t* count, char** at) {
  *at = h2->held;
  *count = static_cast<ssize_t>(h2->held_len);
  return PLIXE_OK;
}

}  // namespace

bool Plix_h2_available() { return true; }

std::size_t Plix_h2_version(char* buffer, std::size_t size) {
  const nghttp2_info* info = nghttp2_version(0);
  return static_cast<std::size_t>(
      plix_msnprintf(buffer, size, "nghttp2/%s", info ? info->version_str : "?"));
}

bool Plix_h2_wanted(const Connection* conn) {
  const EasyHandle* data = conn->owner;
  if (!data || !(conn->protocol_flags & SCHEME_HTTP)) return false;
  if (conn->via_http_proxy && !conn->tunnel) return false;
  const long version = data->set.httpversion;
  if (conn->protocol_flags & SCHEME_TLS)
    return version == PLIX_HTTP_VERSION_2_0 || version == PLIX_HTTP_VERSION_2TLS ||
           version == PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  return prior_knowledge(data);
}

PLIXcode Plix_h2_setup(Connection* conn) {
  if (!conn->h2) {
    if (!Plix_h2_wanted(conn)) return PLIXE_OK;
    if (conn->protocol_flags & SCHEME_TLS) {
      if (conn->alpn != ALPN_H2) return PLIXE_OK;
    } else if (conn->reused && conn->server_http_version != 0) {
      return PLIXE_OK;  // an HTTP/1.1 connection stays one
    }
    PLIXcode result = start_session(conn);
    if (result != PLIXE_OK) return result;
  }
  Http2Session* s = conn->h2;
  s->quiet = false;
  s->conn = conn;
  // What the last request of the connection left unread is seen first.
  PLIXcode caught_up = catch_up(s);
  if (caught_up != PLIXE_OK) return caught_up;
  Http2Stream* st = stream_of(s, conn->owner);
  if (!st) {
    st = plix::create<Http2Stream>();
    if (!st) return PLIXE_NO_MEMORY;
    st->data = conn->owner;
    st->next = s->streams;
    s->streams = st;
  }
  s->cur = st;
  begin_request(s, st);
  return PLIXE_OK;
}

bool Plix_h2_active(const Connection* conn) { return conn->h2 != nullptr; }

PLIXcode Plix_h2_send(Connection* conn, const void* buffer, std::size_t length,
                      ssize_t* written) {
  Http2Session* h2 = conn->h2;
  *written = -1;
  if (h2->failure != PLIXE_OK) return report(h2);
  Http2Stream* s = stream_of(h2, conn->owner);
  if (!s) {
    Plix_failf(conn->owner, "No HTTP/2 stream for this request");
    return PLIXE_SEND_FAILED;
  }
  h2->cur = s;
  const char* p = static_cast<const char*>(buffer);
  std::size_t used = 0;
  if (!s->head_done) {
    // Collect the head up to its empty line; what follows is body.
    const std::size_t before = s->head.len;
    if (before + length > kMaxRequestHead) {
      Plix_failf(conn->owner, "Request head too large for HTTP/2");
      return PLIXE_SEND_FAILED;
    }
    if (!s->head.add(p, length)) return PLIXE_NO_MEMORY;
    used = length;
    const char* text = s->head.data;
    const std::size_t start = before > 3 ? before - 3 : 0;
    std::size_t head_end = 0;
    for (std::size_t i = start; i + 4 <= s->head.len; ++i)
      if (std::memcmp(text + i, "\r\n\r\n", 4) == 0) {
        head_end = i + 4;
        break;
      }
    if (head_end) {
      s->head_done = true;
      PLIXcode result = submit_request(h2, s, head_end);
      if (result != PLIXE_OK) return result;
      if (head_end < s->head.len &&
          !take_body(s, s->head.data + head_end, s->head.len - head_end))
        return PLIXE_NO_MEMORY;
    }
  } else if (s->body_end) {
    used = length;  // nothing more belongs to the request
  } else {
    std::size_t room = s->body.left() < kBodyBuffered ? kBodyBuffered - s->body.left() : 0;
    used = length < room ? length : room;
    if (!take_body(s, p, used)) return PLIXE_NO_MEMORY;
  }
  if (s->body_deferred && (s->body.left() || s->body_end)) {
    s->body_deferred = false;
    nghttp2_session_resume_data(h2->session, s->stream_id);
  }
  if (s->head_done && s->body_mode == BodyMode::kNone && may_queue(conn)) {
    // Written with the other requests of the pass when it ends.
    h2->queued = true;
    *written = static_cast<ssize_t>(used);
    return PLIXE_OK;
  }
  PLIXcode result = flush(h2);
  if (result != PLIXE_OK) return h2->failure != PLIXE_OK ? report(h2) : result;
  if (s->failure != PLIXE_OK) {
    Plix_failf(conn->owner, "%s", s->error_text);
    return s->failure;
  }
  if (used == 0 && length) hold_for_window(h2, s);
  *written = static_cast<ssize_t>(used);
  return PLIXE_OK;
}

int Plix_h2_recv(Connection* conn, char* buffer, std::size_t size, ssize_t* count,
                 char** at) {
  Http2Session* h2 = conn->h2;
  *count = 0;
  if (at) *at = buffer;
  // This call means the chunk handed out by the last one was delivered.
  release_held(h2);
  Http2Stream* s = stream_of(h2, conn->owner);
  if (!s) {
    Plix_failf(conn->owner, "No HTTP/2 stream for this request");
    return PLIXE_RECEIVE_FAILED;
  }
  h2->cur = s;
  // Each pass consumes socket bytes, so the loop ends when the socket has
  // nothing more or the response has something to give. Frames of other
  // streams go to their records meanwhile. After a read that filled the
  // input buffer the socket likely holds more: it is read on until the
  // caller's buffer can be filled, so that a bulk download hands out full
  // buffers (and the transfer loop reads on without waiting first).
  bool read_on = false;
  std::size_t filled = 0;  // DATA put straight into buffer by this call
  for (;;) {
    const std::size_t have = filled + s->out.left();
    // A caller that takes DATA in place gets what waits at once: once
    // nothing of the stream is buffered, DATA need not be copied.
    const bool go_on = read_on && !at && !s->stream_closed && !s->trailers_ready &&
                       s->failure == PLIXE_OK && h2->failure == PLIXE_OK && !h2->goaway &&
                       nghttp2_session_want_read(h2->session);
    if (have && (have >= size || !go_on)) {
      // What was put into buffer straight away came before what waits.
      std::size_t n = s->out.left() < size - filled ? s->out.left() : size - filled;
      std::memcpy(buffer + filled, s->out.data + s->out.pos, n);
      give_back(h2, s, n);
      s->out.pos += n;
      *count = static_cast<ssize_t>(filled + n);
      // What stays buffered has been read off the socket already: under
      // the multi interface the handle is run again for it.
      if (s->out.left() || s->stream_closed || s->trailers_ready)
        Plix_expire(conn->owner, 1);
      return PLIXE_OK;
    }
    if (h2->failure != PLIXE_OK) return report(h2);
    if (s->failure != PLIXE_OK) {
      Plix_failf(conn->owner, "%s", s->error_text);
      return s->failure;
    }
    if (s->trailers_ready) {
      PLIXcode result = deliver_trailers(h2, s);
      if (result != PLIXE_OK) return result;
    }
    if (s->stream_closed) {
      if (s->stream_error != NGHTTP2_NO_ERROR) return stream_failed(h2, s, count, false);
      return PLIXE_OK;  // the stream's end
    }
    if (s->stream_id > 0 && h2->goaway && s->stream_id > h2->goaway_last)
      return stream_failed(h2, s, count, false);
    if (!nghttp2_session_want_read(h2->session) &&
        !nghttp2_session_want_write(h2->session)) {
      // The session ended (a GOAWAY was sent or taken) with the stream open.
      return stream_failed(h2, s, count, false);
    }
    if (input_waits(h2)) {
      // Input after the last chunk handed out in place comes before any
      // new input.
      PLIXcode result = feed_for(h2, buffer, filled, size, at != nullptr,
                                 h2->inbuf + h2->in_pos, h2->in_len - h2->in_pos);
      filled = h2->direct_used;
      if (result != PLIXE_OK) return result;
      if (h2->held) return hand_out_held(h2, count, at);
      continue;
    }
    ssize_t got = 0;
    int rc = raw_recv(conn, h2->inbuf, sizeof h2->inbuf, &got);
    if (have && (rc != PLIXE_OK || got == 0)) {
      // Nothing more now (or an end or error, which the next call meets
      // again): what there is goes out first.
      read_on = false;
      continue;
    }
    if (rc == -1) {
      PLIXcode result = flush_or_queue(h2);
      if (result != PLIXE_OK) return h2->failure != PLIXE_OK ? report(h2) : result;
      return -1;
    }
    if (rc != PLIXE_OK) {
      wake_all(h2);
      return rc;
    }
    if (got == 0) {
      conn->close_after = true;
      wake_all(h2);
      return stream_failed(h2, s, count, true);
    }
    read_on = static_cast<std::size_t>(got) == sizeof h2->inbuf;
    PLIXcode result = feed_for(h2, buffer, filled, size, at != nullptr, h2->inbuf,
                               static_cast<std::size_t>(got));
    filled = h2->direct_used;
    if (result != PLIXE_OK) return result;
    if (h2->held) return hand_out_held(h2, count, at);
  }
}

void Plix_h2_flush_queued(Connection* conn) {
  Http2Session* s = conn->h2;
  if (!s || !s->queued) return;
  s->queued = false;
  if (s->failure != PLIXE_OK) return;
  const PLIXcode result = flush(s);
  if (result == PLIXE_OK) return;
  fail(s, result, "Failed sending HTTP/2 requests");
  conn->close_after = true;
  for (Http2Stream* st = s->streams; st; st = st->next) Plix_expire(st->data, 1);
}

bool Plix_h2_data_pending(const Connection* conn) {
  const Http2Session* h2 = conn->h2;
  if (!h2) return false;
  if (h2->unsent.left() || h2->failure != PLIXE_OK || input_waits(h2)) return true;
  const Http2Stream* s = stream_of(h2, conn->owner);
  return s && (s->out.left() || s->failure != PLIXE_OK || s->trailers_ready ||
               s->stream_closed);
}

bool Plix_h2_idle_alive(Connection* conn) {
  Http2Session* s = conn->h2;
  s->quiet = true;
  s->cur = nullptr;  // the last request is over
  if (catch_up(s) != PLIXE_OK) return false;
  for (int pass = 0; pass < 64; ++pass) {
    ssize_t got = 0;
    int rc = raw_recv(conn, s->inbuf, sizeof s->inbuf, &got);
    if (rc == -1) break;
    if (rc != PLIXE_OK || got == 0) return false;
    if (feed(s, s->inbuf, static_cast<std::size_t>(got)) != PLIXE_OK) return false;
  }
  // Answers (SETTINGS and PING acknowledgements) go out with the next
  // request.
  return s->failure == PLIXE_OK && !s->goaway &&
         nghttp2_session_want_read(s->session) &&
         nghttp2_session_check_request_allowed(s->session);
}

bool Plix_h2_reuse_ok(const Connection* needle, const Connection* check) {
  const bool wanted = Plix_h2_wanted(needle);
  if (check->h2) {
    const Http2Session* s = check->h2;
    return wanted && s->failure == PLIXE_OK && !s->goaway;
  }
  if (!wanted) return true;
  // HTTP/2 was asked for: an HTTP/1.1 connection does only where the
  // server was offered h2 and chose otherwise.
  return (check->protocol_flags & SCHEME_TLS) && check->alpn_offered;
}

bool Plix_h2_may_join(const Connection* needle, const Connection* check) {
  if (!Plix_h2_wanted(needle) || check->close_after) return false;
  if (check->h2) {
    const Http2Session* s = check->h2;
    return s->failure == PLIXE_OK && !s->goaway &&
           nghttp2_session_check_request_allowed(s->session);
  }
  if (!check->owner) return false;
  // Not speaking yet: a connection being set up by a transfer that asked
  // for HTTP/2 too, before it has answered anything over HTTP/1.1. Over
  // TLS the handshake decides; an HTTP/1.1 outcome serves its waiting
  // transfers one after the other.
  if (!Plix_h2_wanted(check) || check->server_http_version != 0) return false;
  if (check->protocol_flags & SCHEME_TLS)
    return check->ssl[FIRSTSOCKET].state != ssl_connection_complete ||
           check->alpn == ALPN_H2;
  return true;
}

long Plix_h2_stream_limit(const Connection* conn) {
  const Http2Session* s = conn->h2;
  if (!s) return 0;
  if (s->failure != PLIXE_OK || s->goaway || conn->close_after ||
      !nghttp2_session_check_request_allowed(s->session))
    return -1;
  long limit = static_cast<long>(nghttp2_session_get_remote_settings(
      s->session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  if (limit > kMaxStreams || limit < 0) limit = kMaxStreams;
  return limit;
}

void Plix_h2_detach(Connection* conn, EasyHandle* data) {
  Http2Session* s = conn->h2;
  if (!s) return;
  // The stream's end (and what came for the others) may wait in inbuf.
  catch_up(s);
  for (Http2Stream** link = &s->streams; *link; link = &(*link)->next) {
    Http2Stream* st = *link;
    if (st->data != data) continue;
    const bool open = st->stream_id > 0 && !st->stream_closed;
    if (st->window_wait) data->req.keepon &= ~BLOCK_SENDING;
    cancel_stream(s, st);
    *link = st->next;
    if (s->cur == st) s->cur = nullptr;
    release_stream(st);
    // The cancel goes out now: the other streams may not write for a while.
    if (open && s->failure == PLIXE_OK) flush(s);
    return;
  }
}

void Plix_h2_free(Connection* conn) {
  release_session(conn->h2);
  conn->h2 = nullptr;
}

void Plix_h2_global_cleanup() {
  std::lock_guard<std::mutex> lock(g_templates_lock);
  drop_templates();
}

#else  // !PLIX_WITH_NGHTTP2

bool Plix_h2_available() { return false; }
std::size_t Plix_h2_version(char* buffer, std::size_t size) {
  if (size) buffer[0] = '\0';
  return 0;
}
bool Plix_h2_wanted(const Connection*) { return false; }
PLIXcode Plix_h2_setup(Connection*) { return PLIXE_OK; }
bool Plix_h2_active(const Connection*) { return false; }
int Plix_h2_recv(Connection*, char* buffer, std::size_t, ssize_t* count, char** at) {
  *count = 0;
  if (at) *at = buffer;
  return PLIXE_RECEIVE_FAILED;
}
PLIXcode Plix_h2_send(Connection*, const void*, std::size_t, ssize_t* written) {
  *written = -1;
  return PLIXE_SEND_FAILED;
}
bool Plix_h2_data_pending(const Connection*) { return false; }
bool Plix_h2_idle_alive(Connection*) { return false; }
bool Plix_h2_reuse_ok(const Connection* needle, const Connection* check) {
  (void)needle;
  return !check->h2;
}
bool Plix_h2_may_join(const Connection*, const Connection*) { return false; }
long Plix_h2_stream_limit(const Connection*) { return 0; }
void Plix_h2_detach(Connection*, EasyHandle*) {}
void Plix_h2_free(Connection*) {}
void Plix_h2_global_cleanup() {}

#endif  // PLIX_WITH_NGHTTP2
