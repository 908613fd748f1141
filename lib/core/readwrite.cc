// The data-transfer step: one non-blocking pass that receives (handing
// header bytes to the header parser and body bytes, chunk-decoded where
// needed, to the application), sends one piece of upload data and checks
// the limits and the end of the transfer. Also the upload source: filling
// the upload buffer and rewinding.

#include "core/readwrite.h"

#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/handler.h"
#include "core/header_parse.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "http/chunk.h"
#include "http/content_encoding.h"
#include "http/http2.h"
#include "setopt.h"
#include "support/memory.h"

namespace {

// Room kept in front of a chunk for its size line (8 hex digits + CRLF)
// and behind it for its CRLF.
constexpr std::size_t kChunkHead = 10;
constexpr std::size_t kChunkOverhead = 12;
constexpr std::size_t kScratchSize = 2 * kBufferSize;
constexpr long kExpect100WaitMs = 1000;

bool receiving_wanted(int keepon) {
  return (keepon & (KEEP_RECEIVING | HOLD_RECEIVING | PAUSE_RECEIVING)) ==
         KEEP_RECEIVING;
}
bool sending_wanted(int keepon) {
  return (keepon & (KEEP_SENDING | HOLD_SENDING | PAUSE_SENDING | BLOCK_SENDING)) ==
         KEEP_SENDING;
}

// The clock of the step; replaceable for tests.
struct timeval (*g_clock)() = plixx_tvnow;

// Whether nothing has moved yet in this request, in either direction.
bool nothing_moved_yet(const TransferState& k) {
  return k.bytecount == 0 && k.writebytecount == 0 && k.headerbytecount == 0 &&
         k.hbuflen == 0;
}

// Marks count received bytes as not consumed. Where the connection keeps
// a read-ahead buffer (pipelining) they are handed out again by the next
// read; without one they belong to nothing and are dropped. Either way the
// next step runs the receive step without waiting for the socket.
void push_back_received(Connection* conn, std::size_t count) {
  if (conn->read_ahead && count <= conn->read_pos) conn->read_pos -= count;
  conn->read_ahead_pending = true;
}

// Whether the connection holds received bytes that a socket wait would
// not report: decrypted TLS data the TLS layer has buffered, or response
// bytes an HTTP/2 session holds.
bool connection_has_pending_data(Connection* conn) {
  return Plix_ssl_data_pending(conn, FIRSTSOCKET) || Plix_h2_data_pending(conn);
}

// What one read turned out to be after the header parser had its share.
struct ReadPiece {
  std::size_t count;   // bytes at k.str
  bool empty;          // 0 bytes and no body piece processed yet
};

// The checks before the first body byte of an HTTP response. Sets *stop
// (and *done) when the body is not to be read at all.
PLIXcode before_first_body_piece(Connection* conn, bool* stop, bool* done) {
  EasyHandle* data = conn->owner;
  TransferState& k = data->req;
  if (k.newurl) {
    if (conn->close_after) {
      k.keepon &= ~KEEP_RECEIVING;
      *done = true;
      *stop = true;
      return PLIXE_OK;
    }
    // Read the body to keep the connection usable, and throw it away.
    k.ignorebody = true;
    Plix_infof(data, "Ignoring the response-body\n");
  }
  if (data->resume_from && !k.content_range &&
      data->set.httpreq == REQUEST_GET && !k.ignorebody) {
    Plix_failf(data, "HTTP server doesn't seem to support byte ranges. Cannot resume.");
    return PLIXE_RANGE_NOT_DELIVERED;
  }
  if (data->set.timecondition && !data->use_range && k.timeofdoc > 0 &&
      data->set.timevalue > 0) {
    bool unmet = false;
    if (data->set.timecondition == PLIX_TIMECOND_IFUNMODSINCE) {
      if (k.timeofdoc > data->set.timevalue) {
        Plix_infof(data, "The requested document is not old enough\n");
        unmet = true;
      }
    } else if (k.timeofdoc < data->set.timevalue) {
      Plix_infof(data, "The requested document is not new enough\n");
      unmet = true;
    }
    if (unmet) {
      // The body stays unread on the socket, so the connection cannot be
      // used again.
      conn->close_after = true;
      k.keepon &= ~KEEP_RECEIVING;
      data->info.timecond = true;
      *done = true;
      *stop = true;
    }
  }
  return PLIXE_OK;
}

// Hands one piece of body data on: decodes chunks, applies the maximum
// download, counts, and delivers.
PLIXcode handle_body(Connection* conn, ReadPiece* piece, bool* done) {
  EasyHandle* data = conn->owner;
  TransferState& k = data->req;

  if (k.bodywrites == 0 && !piece->empty &&
      (conn->protocol_flags & SCHEME_HTTP)) {
    bool stop = false;
    PLIXcode result = before_first_body_piece(conn, &stop, done);
    if (result != PLIXE_OK || stop) return result;
    result = Plix_unencode_start(conn);
    if (result != PLIXE_OK) return result;
  }
  ++k.bodywrites;

  if (data->set.verbose) {
    if (k.badheader) {
      Plix_debug(data, DEBUG_DATA_IN, data->headerbuff, k.hbuflen, conn);
      if (k.badheader == HEADER_PARTHEADER && piece->count)
        Plix_debug(data, DEBUG_DATA_IN, k.str, piece->count, conn);
    } else if (piece->count) {
      Plix_debug(data, DEBUG_DATA_IN, k.str, piece->count, conn);
    }
  }

  if (k.chunked) {
    ssize_t decoded = 0;
    ChunkResult res = Plix_httpchunk_read(
        conn, k.str, static_cast<ssize_t>(piece->count), &decoded);
    // What was decoded before a failure reached the application: count it.
    if (res > CHUNK_RESULT_OK) k.bytecount += decoded;
    if (res == CHUNK_RESULT_WRITE_ERROR) {
      // A failure of the content decoders or of the delivery itself that
      // was already reported keeps its own result.
      PLIXcode why = data->unencode.write_result;
      if (why != PLIXE_OK && why != PLIXE_WRITE_FAILED) return why;
      Plix_failf(data, "Failed writing data");
      return PLIXE_WRITE_FAILED;
    }
    if (res > CHUNK_RESULT_OK) {
      Plix_failf(data, "Received problem %d in the chunky parser",
                 static_cast<int>(res));
      return PLIXE_RECEIVE_FAILED;
    }
    piece->count = static_cast<std::size_t>(decoded);
    if (res == CHUNK_RESULT_STOP) {
      k.keepon &= ~KEEP_RECEIVING;
      k.chunk_ended = true;
      if (conn->chunk.bytes_after_end > 0) {
        Plix_infof(data, "Leftovers after chunking.  Rewinding %d bytes\n",
                   static_cast<int>(conn->chunk.bytes_after_end));
        push_back_received(conn, static_cast<std::size_t>(conn->chunk.bytes_after_end));
      }
    }
  }

  if (k.maxdownload > 0 &&
      k.bytecount + static_cast<plix_off_t>(piece->count) >= k.maxdownload) {
    plix_off_t surplus =
        k.bytecount + static_cast<plix_off_t>(piece->count) - k.maxdownload;
    if (surplus && !k.ignorebody) {
      Plix_infof(data,
                 "Rewinding stream by : %d bytes on url %s (size = %lld, "
                 "maxdownload = %lld, bytecount = %lld, nread = %d)\n",
                 static_cast<int>(surplus), data->path ? data->path : "",
                 static_cast<long long>(k.size),
                 static_cast<long long>(k.maxdownload),
                 static_cast<long long>(k.bytecount),
                 static_cast<int>(piece->count));
      push_back_received(conn, static_cast<std::size_t>(surplus));
    }
    plix_off_t keep = k.maxdownload - k.bytecount;
    piece->count = keep > 0 ? static_cast<std::size_t>(keep) : 0;
    k.keepon &= ~KEEP_RECEIVING;
  }

  // A headerless response's first line waits in the header buffer; it is
  // body and counts as such, whatever read it came in.
  if (k.badheader == HEADER_PARTHEADER)
    k.bytecount += static_cast<plix_off_t>(k.hbuflen);
  k.bytecount += static_cast<plix_off_t>(piece->count);
  Plix_pgrsSetDownloadCounter(data, k.bytecount);

  if (!k.chunked && (piece->count || k.badheader || piece->empty)) {
    if (k.badheader && !k.ignorebody && k.hbuflen) {
      PLIXcode result =
          Plix_client_write(conn, WRITE_TO_BODY, data->headerbuff, k.hbuflen);
      if (result != PLIXE_OK) return result;
    }
    if (k.badheader < HEADER_ALLBAD && !k.ignorebody && piece->count) {
      PLIXcode result = Plix_unencode_write(conn, k.str, piece->count);
      if (result != PLIXE_OK) return result;
    }
    k.badheader = HEADER_NORMAL;
  }
  return PLIXE_OK;
}

// Reads what the socket has: header bytes go to the header parser, body
// bytes to handle_body.
PLIXcode receive_step(Connection* conn, bool* did, bool* done) {
  EasyHandle* data = conn->owner;
  TransferState& k = data->req;
  // Without a read-ahead buffer the pushed-back bytes are gone; the flag
  // has done its work by bringing us here.
  conn->read_ahead_pending = false;
  do {
    std::size_t want = data->set.buffer_size
                           ? static_cast<std::size_t>(data->set.buffer_size)
                           : kBufferSize;
    if (want > kBufferSize) want = kBufferSize;
    if (k.size != -1 && !k.header) {
      plix_off_t left = k.size - k.bytecount;
      if (left < static_cast<plix_off_t>(want))
        want = left > 0 ? static_cast<std::size_t>(left) : 0;
    }
    ssize_t nread = 0;
    k.read_more = false;
    // Body bytes need not be in the receive buffer: a connection that
    // holds them already (HTTP/2 DATA) may hand them out where they lie.
    // Header text and chunked bodies are parsed in the buffer.
    char* got_at = data->buffer;
    if (want) {
      int rc = Plix_read(conn, conn->read_socket, data->buffer, want, &nread,
                         k.header || k.chunked ? nullptr : &got_at);
      if (rc == -1) break;  // nothing available now
      if (rc != PLIXE_OK) return static_cast<PLIXcode>(rc);
      // A read that filled what was asked for likely left more waiting.
      k.read_more = static_cast<std::size_t>(nread) == want;
    }
    if (nothing_moved_yet(k)) {
      Plix_pgrsTime(data, TIMER_STARTTRANSFER);
      if (k.exp100 > EXPECT100_SEND_DATA) k.start100 = g_clock();
    }
    *did = true;

    ReadPiece piece{static_cast<std::size_t>(nread > 0 ? nread : 0),
                    nread <= 0 && k.bodywrites == 0};
    if (nread <= 0 && !piece.empty) {
      // The peer closed the stream.
      k.keepon &= ~KEEP_RECEIVING;
      break;
    }
    if (got_at == data->buffer) data->buffer[piece.count] = '\0';
    k.str = got_at;

    if (k.header) {
      bool stop_reading = false;
      PLIXcode result =
          parse_response_headers(data, conn, &k, &piece.count, &stop_reading);
      if (result != PLIXE_OK) return result;
      if (stop_reading) {
        // What follows the headers of a response without a body belongs to
        // the next response on a pipelining connection.
        if (piece.count) push_back_received(conn, piece.count);
        break;
      }
    }

    if (!k.header && (piece.count || piece.empty)) {
      PLIXcode result = handle_body(conn, &piece, done);
      if (result != PLIXE_OK || *done) return result;
    }
    if (piece.empty) k.keepon &= ~KEEP_RECEIVING;
  } while ((k.keepon & KEEP_RECEIVING) && !(k.keepon & PAUSE_RECEIVING) &&
           connection_has_pending_data(conn));

  if ((k.keepon & KEEP_SENDING) && !(k.keepon & KEEP_RECEIVING) &&
      conn->close_after) {
    Plix_infof(data, "we are done reading and this is set to close, stop send\n");
    k.keepon &= ~KEEP_SENDING;
  }
  return PLIXE_OK;
}

// Converts every LF of the pending upload data into CRLF through the
// scratch buffer.
PLIXcode convert_line_ends(EasyHandle* data) {
  TransferState& req = data->req;
  if (!data->scratch) {
    data->scratch = static_cast<char*>(Plix_cmalloc(kScratchSize));
    if (!data->scratch) {
      Plix_failf(data, "Failed to alloc scratch buffer!");
      return PLIXE_NO_MEMORY;
    }
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < req.upload_present; ++i) {
    if (req.upload_fromhere[i] == '\n') {
      data->scratch[out++] = '\r';
      if (!data->set.crlf && data->set.infilesize != -1) ++data->set.infilesize;
    }
    data->scratch[out++] = req.upload_fromhere[i];
  }
  if (out != req.upload_present) {
    req.upload_fromhere = data->scratch;
    req.upload_present = out;
  }
  return PLIXE_OK;
}

// Sends one piece of upload data, producing it from the source first.
PLIXcode send_step(Connection* conn, bool* did) {
  EasyHandle* data = conn->owner;
  TransferState& req = data->req;
  if (nothing_moved_yet(req)) Plix_pgrsTime(data, TIMER_STARTTRANSFER);
  *did = true;

  if (req.upload_present == 0) {
    req.upload_fromhere = data->uploadbuffer;
    if (!req.upload_done) {
      if (req.exp100 == EXPECT100_SENDING_REQUEST && data->http_sending_body) {
        req.exp100 = EXPECT100_AWAITING_CONTINUE;
        req.keepon &= ~KEEP_SENDING;
        req.start100 = g_clock();
        *did = false;  // only the wait began
        return PLIXE_OK;
      }
      std::size_t produced = 0;
      PLIXcode result = Plix_fillreadbuffer(conn, kBufferSize, &produced);
      if (result != PLIXE_OK) return result;
      if (produced == 0 && (req.keepon & PAUSE_SENDING)) return PLIXE_OK;
      if (produced == 0) {
        req.keepon &= ~KEEP_SENDING;
        if (conn->rewind_after_send) return Plix_readrewind(conn);
        return PLIXE_OK;
      }
      req.upload_present = produced;
      bool sending_headers =
          (conn->protocol_flags & SCHEME_HTTP) && !data->http_sending_body;
      if (!sending_headers && (data->set.crlf || data->set.prefer_ascii)) {
        result = convert_line_ends(data);
        if (result != PLIXE_OK) return result;
      }
    }
  }
  if (req.upload_present == 0) {
    req.keepon &= ~KEEP_SENDING;
    return PLIXE_OK;
  }

  ssize_t written = 0;
  PLIXcode result = Plix_write(conn, conn->write_socket, req.upload_fromhere,
                               req.upload_present, &written);
  if (result != PLIXE_OK) return result;
  if (data->set.verbose && written > 0)
    Plix_debug(data, DEBUG_DATA_OUT, req.upload_fromhere,
               static_cast<std::size_t>(written), conn);
  if (static_cast<std::size_t>(written) == req.upload_present) {
    req.upload_fromhere = data->uploadbuffer;
    req.upload_present = 0;
    if (req.upload_done) req.keepon &= ~KEEP_SENDING;
  } else {
    req.upload_fromhere += written;
    req.upload_present -= static_cast<std::size_t>(written);
  }
  req.writebytecount += written;
  Plix_pgrsSetUploadCounter(data, req.writebytecount);
  return PLIXE_OK;
}

}  // namespace

PLIXcode Plix_readwrite(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  TransferState& req = data->req;
  *done = false;

  // Readiness already found by the multi interface's socket events.
  int ready = conn->socket_events;
  conn->socket_events = 0;

  plix_socket_t rsock =
      receiving_wanted(req.keepon) ? conn->read_socket : PLIX_SOCKET_BAD;
  plix_socket_t wsock =
      sending_wanted(req.keepon) ? conn->write_socket : PLIX_SOCKET_BAD;
  // Bytes the connection holds already are read whatever the socket says:
  // a step that only receives need not ask it.
  const bool receive_pending = rsock != PLIX_SOCKET_BAD && wsock == PLIX_SOCKET_BAD &&
                               !(req.keepon & PAUSE_RECEIVING) &&
                               connection_has_pending_data(conn);
  // The first step after the request went out only waits to read: the
  // answer can hardly be there yet, and the caller's wait on the socket
  // tells when it is. Testing the socket now would cost a system call
  // per request for nothing. Not so on a connection shared with other
  // transfers (pipelined or HTTP/2): bytes for this one may have arrived
  // while another one was reading.
  const bool skip_test = req.request_just_sent && wsock == PLIX_SOCKET_BAD &&
                         !conn->h2 && !Plix_isPipeliningEnabled(data);
  req.request_just_sent = false;
  if (!ready && !receive_pending && !skip_test) {
    ready = Plix_socket_ready(rsock, wsock, 0);
    if (ready == PLIX_CSELECT_ERR) {
      Plix_failf(data, "select/poll returned error");
      return PLIXE_SEND_FAILED;
    }
    if (ready < 0) ready = 0;  // an interrupted wait: try again next step
  }
  if (rsock == PLIX_SOCKET_BAD) ready &= ~PLIX_CSELECT_IN;
  if (wsock == PLIX_SOCKET_BAD) ready &= ~PLIX_CSELECT_OUT;

  bool did_receive = false;
  bool did_send = false;
  // Nothing is read while the application has paused receiving: what it
  // refused is held already, and more would only pile up.
  if ((req.keepon & KEEP_RECEIVING) && !(req.keepon & PAUSE_RECEIVING) &&
      ((ready & PLIX_CSELECT_IN) || conn->read_ahead_pending ||
       connection_has_pending_data(conn))) {
    PLIXcode result = receive_step(conn, &did_receive, done);
    if (result != PLIXE_OK) return result;
    if (*done) return PLIXE_OK;
  }
  if ((req.keepon & KEEP_SENDING) && (ready & PLIX_CSELECT_OUT)) {
    PLIXcode result = send_step(conn, &did_send);
    if (result != PLIXE_OK) return result;
  }
  // An upload waiting for the peer's window counts on the receive step to
  // take the window update. Once nothing is being received (the response
  // ended, or receiving is paused) it asks to write again, and the
  // protocol layer waits for the update itself.
  if ((req.keepon & BLOCK_SENDING) &&
      (req.keepon & (KEEP_RECEIVING | PAUSE_RECEIVING)) != KEEP_RECEIVING)
    req.keepon &= ~BLOCK_SENDING;

  req.now = g_clock();
  if (did_receive || did_send) {
    if (req.bytecountp) *req.bytecountp = req.bytecount;
    if (req.writebytecountp) *req.writebytecountp = req.writebytecount;
  } else if (req.exp100 == EXPECT100_AWAITING_CONTINUE &&
             plixx_tvdiff(req.now, req.start100) > kExpect100WaitMs) {
    req.exp100 = EXPECT100_SEND_DATA;
    req.keepon |= KEEP_SENDING;
    Plix_infof(data, "Done waiting for 100-continue\n");
  }

  if (Plix_pgrsUpdateAt(conn, req.now, g_clock)) return PLIXE_CALLBACK_ABORT;
  PLIXcode result = Plix_speedcheck(data, req.now);
  if (result != PLIXE_OK) return result;

  if (data->set.timeout &&
      plixx_tvdiff(req.now, req.start) >= data->set.timeout) {
    if (req.size != -1)
      Plix_failf(data,
                 "Operation timed out after %ld milliseconds with %lld out of "
                 "%lld bytes received",
                 data->set.timeout, static_cast<long long>(req.bytecount),
                 static_cast<long long>(req.size));
    else
      Plix_failf(data,
                 "Operation timed out after %ld milliseconds with %lld bytes "
                 "received",
                 data->set.timeout, static_cast<long long>(req.bytecount));
    return PLIXE_TIMED_OUT;
  }

  if (!(req.keepon & (KEEP_RECEIVING | KEEP_SENDING)) && !data->set.opt_no_body) {
    if (req.size != -1 && req.bytecount != req.size &&
        req.bytecount != req.size + data->ascii_removed && !req.newurl) {
      Plix_failf(data, "transfer closed with %lld bytes remaining to read",
                 static_cast<long long>(req.size - req.bytecount));
      return PLIXE_PARTIAL_TRANSFER;
    }
    if (req.chunked && !req.chunk_ended) {
      Plix_failf(data, "transfer closed with outstanding read data remaining");
      return PLIXE_PARTIAL_TRANSFER;
    }
    // A coded body must end where its coded stream ends.
    result = Plix_unencode_finish(data);
    if (result != PLIXE_OK) return result;
    if (Plix_pgrsUpdate(conn)) return PLIXE_CALLBACK_ABORT;
  }
  *done = !(req.keepon & (KEEP_RECEIVING | KEEP_SENDING | PAUSE_RECEIVING |
                          PAUSE_SENDING));
  return PLIXE_OK;
}

int Plix_single_getsock(Connection* conn, plix_socket_t* socks, int count) {
  if (conn->handler->perform_getsock)
    return conn->handler->perform_getsock(conn, socks, count);
  if (count < 2) return GETSOCK_BLANK;
  const TransferState& req = conn->owner->req;
  int mask = GETSOCK_BLANK;
  if (receiving_wanted(req.keepon)) {
    socks[0] = conn->read_socket;
    mask |= GETSOCK_READSOCK(0);
  }
  if (sending_wanted(req.keepon)) {
    if (conn->write_socket == conn->read_socket && (req.keepon & KEEP_RECEIVING)) {
      mask |= GETSOCK_WRITESOCK(0);
    } else {
      int slot = (req.keepon & KEEP_RECEIVING) ? 1 : 0;
      socks[slot] = conn->write_socket;
      mask |= GETSOCK_WRITESOCK(slot);
    }
  }
  return mask;
}

void Plix_readwrite_set_clock(struct timeval (*clock)()) {
  g_clock = clock ? clock : plixx_tvnow;
}

PLIXcode Plix_fillreadbuffer(Connection* conn, std::size_t wanted,
                             std::size_t* produced) {
  EasyHandle* data = conn->owner;
  TransferState& req = data->req;
  *produced = 0;
  bool chunked = req.upload_chunky;
  if (chunked) {
    if (wanted <= kChunkOverhead) return PLIXE_READ_FAILED;
    req.upload_fromhere += kChunkHead;
    wanted -= kChunkOverhead;
  }

  std::size_t got = conn->fread_func(req.upload_fromhere, 1, wanted, conn->fread_in);
  if (got == PLIX_READFUNC_ABORT) {
    Plix_failf(data, "operation aborted by callback");
    return PLIXE_CALLBACK_ABORT;
  }
  if (got == PLIX_READFUNC_PAUSE) {
    req.keepon |= PAUSE_SENDING;
    if (chunked) req.upload_fromhere -= kChunkHead;
    return PLIXE_OK;
  }
  if (got > wanted) {
    Plix_failf(data, "read function returned funny value");
    return PLIXE_READ_FAILED;
  }

  if (chunked && !req.forbidchunk) {
    const char* line_end =
        (data->set.crlf || data->set.prefer_ascii) ? "\n" : "\r\n";
    char head[11];
    int head_len = plix_msnprintf(head, sizeof head, "%x%s",
                                  static_cast<unsigned>(got), line_end);
    std::size_t end_len = std::strlen(line_end);
    req.upload_fromhere -= head_len;
    std::memcpy(req.upload_fromhere, head, static_cast<std::size_t>(head_len));
    std::memcpy(req.upload_fromhere + head_len + got, line_end, end_len);
    if (got == 0) req.upload_done = true;
    got += static_cast<std::size_t>(head_len) + end_len;
  }
  *produced = got;
  return PLIXE_OK;
}

PLIXcode Plix_readrewind(Connection* conn) {
  EasyHandle* data = conn->owner;
  conn->rewind_after_send = false;
  data->req.keepon &= ~KEEP_SENDING;
  if (data->set.postfields || data->set.httpreq == REQUEST_POST_FORM)
    return PLIXE_OK;
  if (data->set.seek_func) {
    int err = data->set.seek_func(data->set.seek_client, 0, SEEK_SET);
    if (err) {
      Plix_failf(data, "seek callback returned error %d", err);
      return PLIXE_REWIND_FAILED;
    }
    return PLIXE_OK;
  }
  if (data->set.ioctl_func) {
    int err = data->set.ioctl_func(easy_public(data), PLIXIOCMD_RESTARTREAD,
                                   data->set.ioctl_client);
    Plix_infof(data, "the ioctl callback returned %d\n", err);
    if (err) {
      Plix_failf(data, "ioctl callback returned error %d", err);
      return PLIXE_REWIND_FAILED;
    }
    return PLIXE_OK;
  }
  if (data->set.fread_func == Plix_default_fread &&
      std::fseek(static_cast<FILE*>(data->set.in), 0, SEEK_SET) == 0)
    return PLIXE_OK;
  Plix_failf(data, "necessary data rewind wasn't possible");
  return PLIXE_REWIND_FAILED;
}
