// The blocking transfer driver: connect, request, transfer loop, done,
// then a retry on a fresh connection or a redirect, until nothing is left
// to follow.

#include "core/transfer.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/connect.h"
#include "core/connection.h"
#include "core/follow.h"
#include "core/handler.h"
#include "core/hostip.h"
#include "core/progress.h"
#include "core/readwrite.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "getinfo.h"
#include "http/content_encoding.h"
#include "http/cookie.h"
#include "support/memory.h"

namespace {

// The wait of one pass of the blocking loop when nothing is ready yet.
constexpr long kLoopWaitMs = 1000;

// Marks the start of one request and obtains its connection.
PLIXcode connect_step(EasyHandle* data, Connection** conn) {
  Plix_pgrsTime(data, TIMER_STARTSINGLE);
  bool async = false;
  bool protocol_done = true;
  PLIXcode result = Plix_connect(data, conn, &async, &protocol_done);
  if (result == PLIXE_OK && async) result = Plix_wait_and_connect(conn, &protocol_done);
  return result;
}

// Finishes the start of a request once its do (or do-more) phase is done.
void request_started(Connection* conn) {
  TransferState& req = conn->owner->req;
  req.chunked = false;
  req.trailer_announced = false;
  req.request_just_sent = true;
  plix_socket_t highest =
      conn->read_socket > conn->write_socket ? conn->read_socket : conn->write_socket;
  req.maxfd = highest + 1;
}

// Which socket to wait on in one direction: none unless the keep bit is
// set, none while the speed cap is reached (the hold bit is set then).
plix_socket_t wait_socket(EasyHandle* data, int keep, int hold,
                          plix_off_t cap, double speed, plix_socket_t sock) {
  TransferState& req = data->req;
  if (!(req.keepon & keep)) return PLIX_SOCKET_BAD;
  if (cap && speed >= static_cast<double>(cap)) {
    req.keepon |= hold;
    return PLIX_SOCKET_BAD;
  }
  req.keepon &= ~hold;
  return sock;
}

// Moves the data of one request, waiting on the sockets between steps.
PLIXcode transfer_loop(Connection* conn) {
  EasyHandle* data = conn->owner;
  TransferState& req = data->req;
  if (conn->read_socket == PLIX_SOCKET_BAD && conn->write_socket == PLIX_SOCKET_BAD)
    return PLIXE_OK;
  if (!req.getheader && data->set.opt_no_body) return PLIXE_OK;

  bool done = false;
  while (!done) {
    plix_socket_t wsock =
        wait_socket(data, KEEP_SENDING, HOLD_SENDING, data->set.max_send_speed,
                    data->progress.ulspeed, conn->write_socket);
    plix_socket_t rsock =
        wait_socket(data, KEEP_RECEIVING, HOLD_RECEIVING, data->set.max_recv_speed,
                    data->progress.dlspeed, conn->read_socket);
    if (req.keepon & PAUSE_RECEIVING) rsock = PLIX_SOCKET_BAD;
    if (req.keepon & (PAUSE_SENDING | BLOCK_SENDING)) wsock = PLIX_SOCKET_BAD;

    if ((req.read_more || Plix_ssl_data_pending(conn, FIRSTSOCKET)) &&
        rsock != PLIX_SOCKET_BAD) {
      // The last read filled the buffer: read again without waiting (a
      // read that would block just finds nothing and the next pass waits).
      conn->socket_events = PLIX_CSELECT_IN |
                            (wsock != PLIX_SOCKET_BAD ? PLIX_CSELECT_OUT : 0);
    } else {
      // Every pass waits up to a second. (A first pass that only tested
      // the sockets would cost every request one more poll: a request has
      // just been sent, so nothing is ready yet, and a writable socket ends
      // the wait at once anyway.)
      int ready = Plix_socket_ready(rsock, wsock, kLoopWaitMs);
      if (ready == -1) {
        if (errno == EINTR) continue;
        return PLIXE_RECEIVE_FAILED;
      }
      // Hand what the wait found to the step so that it need not ask again.
      if (ready > 0 && !(ready & PLIX_CSELECT_ERR)) conn->socket_events = ready;
    }
    PLIXcode result = Plix_readwrite(conn, &done);
    if (result != PLIXE_OK) return result;
  }
  return PLIXE_OK;
}

// Prepares the handle for the next request on a connection.
void prepare_request(Connection* conn) {
  EasyHandle* data = conn->owner;
  conn->done_called = false;
  conn->needs_do_more = false;
  data->expect100 = false;
  if (data->set.opt_no_body)
    data->set.httpreq = REQUEST_HEAD;
  else if (data->set.httpreq == REQUEST_HEAD)
    data->set.httpreq = REQUEST_GET;

  Plix_easy_initHandleData(data);
  Plix_unencode_cleanup(data);
  TransferState& req = data->req;
  req.start = plixx_tvnow();
  req.now = req.start;
  req.header = true;
  req.bytecount = 0;
  req.maxdownload = -1;
  req.upload_fromhere = data->uploadbuffer;
  req.ignorebody = false;
  data->header_end = data->headerbuff;
  Plix_pgrsTime(data, TIMER_PRETRANSFER);
  Plix_speedinit(data);
  Plix_pgrsSetUploadCounter(data, 0);
  Plix_pgrsSetDownloadCounter(data, 0);
}

// Reconnects after a reused connection failed to take the request.
PLIXcode reconnect(EasyHandle* data, Connection** connp) {
  bool async = false;
  bool protocol_done = true;
  PLIXcode result = Plix_connect(data, connp, &async, &protocol_done);
  if (result == PLIXE_OK && async) result = Plix_wait_and_connect(connp, &protocol_done);
  return result;
}

}  // namespace

PLIXcode Plix_do(Connection** connp, bool* done) {
  Connection* conn = *connp;
  EasyHandle* data = conn->owner;
  prepare_request(conn);
  if (!conn->handler->do_it) return PLIXE_OK;

  PLIXcode result = conn->handler->do_it(conn, done);
  if (result == PLIXE_SEND_FAILED && conn->reused) {
    Plix_infof(data, "Re-used connection seems dead, get a new one\n");
    conn->close_after = true;
    result = Plix_done(connp, result, false);
    if ((result == PLIXE_OK || result == PLIXE_SEND_FAILED) &&
        data->interface_mode == MODE_MULTI) {
      // The multi interface connects without waiting, step by step: it
      // goes back to its connect state, which also puts the handle into
      // the new connection's pipes.
      *connp = nullptr;
      *done = false;
      return PLIXE_OK;
    }
    if (result == PLIXE_OK || result == PLIXE_SEND_FAILED) {
      result = reconnect(data, connp);
      if (result == PLIXE_OK) {
        conn = *connp;
        prepare_request(conn);
        result = conn->handler->do_it ? conn->handler->do_it(conn, done) : PLIXE_OK;
      }
    }
  }
  if (result == PLIXE_OK && *done) request_started(*connp);
  return result;
}

PLIXcode Plix_do_more(Connection* conn) {
  PLIXcode result = PLIXE_OK;
  if (conn->handler->do_more) result = conn->handler->do_more(conn);
  if (result == PLIXE_OK) request_started(conn);
  return result;
}

void Plix_setup_transfer(Connection* conn, int read_index, plix_off_t size,
                         bool getheader, plix_off_t* bytecountp,
                         int write_index, plix_off_t* writebytecountp) {
  EasyHandle* data = conn->owner;
  TransferState& req = data->req;
  conn->read_socket = read_index == -1 ? PLIX_SOCKET_BAD : conn->sockets[read_index];
  conn->write_socket =
      write_index == -1 ? PLIX_SOCKET_BAD : conn->sockets[write_index];
  req.getheader = getheader;
  req.size = size;
  req.bytecountp = bytecountp;
  req.writebytecountp = writebytecountp;

  if (!getheader) {
    req.header = false;
    if (size > 0) Plix_pgrsSetDownloadSize(data, size);
  }
  if (getheader || !data->set.opt_no_body) {
    if (conn->read_socket != PLIX_SOCKET_BAD) req.keepon |= KEEP_RECEIVING;
    if (conn->write_socket != PLIX_SOCKET_BAD) {
      if (data->expect100 && data->http_sending_body) {
        req.exp100 = EXPECT100_AWAITING_CONTINUE;
        req.start100 = req.start;
      } else {
        if (data->expect100) req.exp100 = EXPECT100_SENDING_REQUEST;
        req.keepon |= KEEP_SENDING;
      }
    }
  }
}

PLIXcode Plix_pretransfer(EasyHandle* data) {
  if (!data->url) {
    Plix_failf(data, "No URL set!");
    return PLIXE_BAD_URL;
  }
  PLIXcode result = Plix_ssl_initsessions(data, data->set.max_ssl_sessions);
  if (result != PLIXE_OK) return result;
  // PLIXOPT_RESOLVE entries go into the cache before any lookup.
  result = Plix_load_resolve_list(data);
  if (result != PLIXE_OK) return result;
  data->followlocation = 0;
  data->this_is_a_follow = false;
  data->errorbuf_written = false;
  data->lowest_http_version = 0;
  data->authproblem = false;
  data->authrounds = 0;
  for (AuthState* side : {&data->authhost, &data->authproxy}) *side = AuthState{};
  data->authhost.want = data->set.httpauth;
  data->authhost.iestyle = data->set.host_digest_ie;
  data->authproxy.want = data->set.proxyauth;
  data->authproxy.iestyle = data->set.proxy_digest_ie;
  Plix_cfree(data->redirect_record);
  data->redirect_record = nullptr;
  if (data->cookie_files) Plix_cookie_loadfiles(data);
  data->allow_port = true;
  // No SIGPIPE handler is installed: every send on a stream socket, plain
  // or under TLS, passes MSG_NOSIGNAL, so a peer that has gone away gives
  // a send error instead of the signal.
  Plix_initinfo(data);
  Plix_unencode_cleanup(data);
  Plix_pgrsStartNow(data);
  return PLIXE_OK;
}

PLIXcode Plix_posttransfer(EasyHandle* data) {
  if (!(data->progress.flags & (PGRS_HIDE | PGRS_CALLBACK)))
    std::fputs("\n", data->set.err);
  return PLIXE_OK;
}

bool Plix_retry_request(Connection* conn, char** url) {
  EasyHandle* data = conn->owner;
  *url = nullptr;
  if (data->set.upload && !(conn->protocol_flags & SCHEME_HTTP)) return false;
  if (data->req.bytecount + data->req.headerbytecount != 0 || !conn->reused ||
      data->set.opt_no_body)
    return false;
  Plix_infof(data, "Connection died, retrying a fresh connect\n");
  *url = plix::dup_text(data->url);
  conn->close_after = true;
  conn->retrying_request = true;
  return true;
}

PLIXcode Plix_perform(EasyHandle* data) {
  data->interface_mode = MODE_EASY;
  PLIXcode result = Plix_pretransfer(data);
  if (result != PLIXE_OK) return result;

  Connection* conn = nullptr;
  char* follow_url = nullptr;
  result = connect_step(data, &conn);
  while (result == PLIXE_OK) {
    if (data->set.connect_only) {
      conn->close_after = false;
      result = Plix_done(&conn, PLIXE_OK, false);
      break;
    }
    bool done = false;
    result = Plix_do(&conn, &done);
    if (result != PLIXE_OK) {
      if (conn) Plix_done(&conn, result, false);
      break;
    }
    result = transfer_loop(conn);

    int follow = FOLLOW_NONE;
    if (result == PLIXE_OK || result == PLIXE_RECEIVE_FAILED) {
      if (Plix_retry_request(conn, &follow_url)) {
        result = follow_url ? PLIXE_OK : PLIXE_NO_MEMORY;
        follow = FOLLOW_RETRY;
      } else if (result == PLIXE_OK) {
        const char* target = data->req.newurl ? data->req.newurl : data->req.location;
        if (target) {
          follow = data->req.newurl ? FOLLOW_REDIRECT : FOLLOW_RECORD;
          follow_url = plix::dup_text(target);
          if (!follow_url) result = PLIXE_NO_MEMORY;
        }
      }
    }
    if (result != PLIXE_OK) {
      conn->close_after = true;
      if (conn->sockets[SECONDARYSOCKET] != PLIX_SOCKET_BAD) {
        Plix_ssl_close(conn, SECONDARYSOCKET);
        close(conn->sockets[SECONDARYSOCKET]);
        conn->sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
      }
    }
    PLIXcode done_result = Plix_done(&conn, result, false);
    if (result == PLIXE_OK) result = done_result;
    if (result != PLIXE_OK || follow == FOLLOW_NONE) break;

    char* url = follow_url;
    follow_url = nullptr;
    result = Plix_follow(data, url, follow);
    if (result != PLIXE_OK || follow == FOLLOW_RECORD) break;
    result = connect_step(data, &conn);
  }
  Plix_cfree(follow_url);

  if (result != PLIXE_OK && !data->errorbuf_written) {
    const char* text = plix_easy_strerror(result);
    if (text)
      Plix_failf(data, "%s", text);
    else
      Plix_failf(data, "unspecified error %d", static_cast<int>(result));
  }
  PLIXcode post = Plix_posttransfer(data);
  if (result == PLIXE_OK) result = post;
  return result;
}
