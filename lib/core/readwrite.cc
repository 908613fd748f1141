// The upload source: filling the upload buffer and rewinding.

#include "core/readwrite.h"

#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/handler.h"
#include "core/memory.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "setopt.h"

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
  return (keepon & (KEEP_SENDING | HOLD_SENDING | PAUSE_SENDING)) == KEEP_SENDING;
}

// Reads what the socket has and delivers it as body data.
PLIXcode receive_step(Connection* conn, bool* did, bool* done) {
  EasyHandle* data = conn->owner;
  TransferState& req = data->req;
  std::size_t want = data->set.buffer_size
                         ? static_cast<std::size_t>(data->set.buffer_size)
                         : kBufferSize;
  if (req.size > 0 && !req.header) {
    plix_off_t left = req.size - req.bytecount;
    if (left < static_cast<plix_off_t>(want))
      want = left > 0 ? static_cast<std::size_t>(left) : 0;
  }
  ssize_t nread = 0;
  if (want) {
    int rc = Plix_read(conn, conn->read_socket, data->buffer, want, &nread);
    if (rc == -1) return PLIXE_OK;  // nothing available now
    if (rc != PLIXE_OK) return static_cast<PLIXcode>(rc);
  }
  if (req.bytecount == 0 && req.writebytecount == 0)
    Plix_pgrsTime(data, TIMER_STARTTRANSFER);
  *did = true;
  if (nread <= 0) {
    // The peer closed the stream.
    req.keepon &= ~KEEP_RECEIVING;
    return PLIXE_OK;
  }
  data->buffer[nread] = '\0';
  std::size_t count = static_cast<std::size_t>(nread);

  // Response headers of protocols that have them are parsed by those
  // protocols before this point; here everything is body.
  if (data->set.verbose)
    Plix_debug(data, DEBUG_DATA_IN, data->buffer, count, conn);
  if (req.maxdownload > 0 && req.bytecount + nread >= req.maxdownload) {
    plix_off_t keep = req.maxdownload - req.bytecount;
    count = keep > 0 ? static_cast<std::size_t>(keep) : 0;
    req.keepon &= ~KEEP_RECEIVING;
  }
  req.bytecount += static_cast<plix_off_t>(count);
  Plix_pgrsSetDownloadCounter(data, req.bytecount);
  if (count && !req.ignorebody) {
    PLIXcode result = Plix_client_write(conn, WRITE_TO_BODY, data->buffer, count);
    if (result != PLIXE_OK) return result;
  }
  (void)done;
  if ((req.keepon & KEEP_SENDING) && !(req.keepon & KEEP_RECEIVING) &&
      conn->close_after) {
    Plix_infof(data, "we are done reading and this is set to close, stop send\n");
    req.keepon &= ~KEEP_SENDING;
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
  if (req.bytecount == 0 && req.writebytecount == 0)
    Plix_pgrsTime(data, TIMER_STARTTRANSFER);
  *did = true;

  if (req.upload_present == 0) {
    req.upload_fromhere = data->uploadbuffer;
    if (!req.upload_done) {
      if (req.exp100 == EXPECT100_SENDING_REQUEST && data->http_sending_body) {
        req.exp100 = EXPECT100_AWAITING_CONTINUE;
        req.keepon &= ~KEEP_SENDING;
        req.start100 = plixx_tvnow();
        *did = false;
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

  plix_socket_t rsock =
      receiving_wanted(req.keepon) ? conn->read_socket : PLIX_SOCKET_BAD;
  plix_socket_t wsock =
      sending_wanted(req.keepon) ? conn->write_socket : PLIX_SOCKET_BAD;
  int ready = Plix_socket_ready(rsock, wsock, 0);
  if (ready == PLIX_CSELECT_ERR) {
    Plix_failf(data, "select/poll returned error");
    return PLIXE_SEND_FAILED;
  }

  bool did = false;
  if ((req.keepon & KEEP_RECEIVING) && (ready & PLIX_CSELECT_IN)) {
    PLIXcode result = receive_step(conn, &did, done);
    if (result != PLIXE_OK) return result;
    if (*done) return PLIXE_OK;
  }
  if ((req.keepon & KEEP_SENDING) && (ready & PLIX_CSELECT_OUT)) {
    PLIXcode result = send_step(conn, &did);
    if (result != PLIXE_OK) return result;
  }

  req.now = plixx_tvnow();
  if (did) {
    if (req.bytecountp) *req.bytecountp = req.bytecount;
    if (req.writebytecountp) *req.writebytecountp = req.writebytecount;
  } else if (req.exp100 == EXPECT100_AWAITING_CONTINUE &&
             plixx_tvdiff(req.now, req.start100) > kExpect100WaitMs) {
    req.exp100 = EXPECT100_SEND_DATA;
    req.keepon |= KEEP_SENDING;
    Plix_infof(data, "Done waiting for 100-continue\n");
  }

  if (Plix_pgrsUpdate(conn)) return PLIXE_CALLBACK_ABORT;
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
