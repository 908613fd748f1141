// The FTP control connection: sending commands, assembling replies, the
// reply timeouts, the pumps of the state machine and the accept of an
// active-mode data connection.

#include "ftp/ftp_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/connection.h"
#include "core/handler.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "plix/mprintf.h"
#include "support/memory.h"

namespace {

// A partial response longer than this is moved out of the buffer.
constexpr std::size_t kHalfBuffer = kBufferSize / 2;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The last line of a response: three digits and a blank.
bool is_final_line(const char* line, std::size_t length) {
  // The length test comes first so that line[3] is readable. "230-Welcome" has a dash at offset 3
  // and "220\n" a newline, so neither ends a response; "230 OK" does.
  return length > 3 && is_digit(line[0]) && is_digit(line[1]) &&
         is_digit(line[2]) && line[3] == ' ';
}

// Formats a command into buf (at most kFtpMaxCommand characters) and adds
// CR LF; returns the length.
std::size_t format_command(char* buf, const char* format, va_list args) {
  // The size passed counts the NUL, so at most 1020 characters of text land in buf. CR, LF and the
  // final NUL bring that to 1023 bytes, which is why both callers declare kFtpMaxCommand + 4
  // bytes.
  plix_mvsnprintf(buf, kFtpMaxCommand + 1, format, args);
  // The length is measured on the buffer, so it covers the text really stored there, whatever
  // length the full command would have had.
  std::size_t length = std::strlen(buf);
  buf[length++] = '\r';
  buf[length++] = '\n';
  buf[length] = '\0';
  return length;
}

// Traces only the bytes the socket took. A command written in pieces by Plix_ftpsendf therefore
// shows up piece by piece, without repeats.
void show_sent(Connection* conn, const char* text, ssize_t written) {
  EasyHandle* data = conn->owner;
  if (data->set.verbose && written > 0)
    Plix_debug(data, DEBUG_HEADER_OUT, text, static_cast<std::size_t>(written),
               conn);
}

// Replaces the held bytes by a copy of length bytes at from.
PLIXcode hold(FtpConn& ftpc, const char* from, std::size_t length) {
  // With length 0 the copy stays null, so a non-null held_bytes means that there are bytes to
  // consume. The reader and both waiting loops test the pointer on that ground.
  char* copy = nullptr;
  if (length) {
    copy = static_cast<char*>(Plix_cmalloc(length));
    if (!copy) return PLIXE_NO_MEMORY;
    std::memcpy(copy, from, length);
  }
  // The old block goes only after the copy has succeeded; when memory runs out, the record still
  // holds its previous bytes.
  Plix_cfree(ftpc.held_bytes);
  ftpc.held_bytes = copy;
  ftpc.held_size = length;
  return PLIXE_OK;
}

long ms_since(const struct timeval& then) {
  return plixx_tvdiff(plixx_tvnow(), then);
}

// Waits on the control socket for the direction the machine needs.
int wait_control(Connection* conn, long timeout_ms) {
  plix_socket_t sock = conn->sockets[FIRSTSOCKET];
  const FtpConn& ftpc = conn->ftpc;
  // The limit is passed on as an int, so a larger long is capped first; otherwise the cast could
  // turn it into a wrong or negative wait.
  if (timeout_ms > 0x7fffffffL) timeout_ms = 0x7fffffffL;
  // Bytes already decrypted by the TLS layer, like the held bytes tested next, no longer make the
  // socket readable, so polling would wait for data that is already here. An unsent command tail
  // takes precedence over both, because it has to go out before its reply can come.
  if (Plix_ssl_data_pending(conn, FIRSTSOCKET) && !ftpc.unsent_left)
    return PLIX_CSELECT_IN;
  if (ftpc.held_bytes && !ftpc.unsent_left) return PLIX_CSELECT_IN;
  return Plix_socket_ready(ftpc.unsent_left ? PLIX_SOCKET_BAD : sock,
                           ftpc.unsent_left ? sock : PLIX_SOCKET_BAD,
                           static_cast<int>(timeout_ms));
}

// The numeric address of a socket address, "" for other families.
void address_text(const struct sockaddr_storage& sa, char* buf,
                  std::size_t size) {
  buf[0] = '\0';
  if (sa.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr,
              buf, static_cast<socklen_t>(size));
  else if (sa.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr,
              buf, static_cast<socklen_t>(size));
}

}  // namespace

// The list entries must go before the array that points to them. The closing memset also sets
// dir_count to 0 and state to FTP_STOP, so no freed pointer stays in the record and it can be used
// again as a fresh one.
void Plix_ftp_free_conn(FtpConn* ftpc) {
  Plix_cfree(ftpc->entry_path);
  for (int i = 0; i < ftpc->dir_count; ++i) Plix_cfree(ftpc->dir_list[i]);
  Plix_cfree(ftpc->dir_list);
  Plix_cfree(ftpc->file_name);
  Plix_cfree(ftpc->held_bytes);
  Plix_cfree(ftpc->previous_path);
  Plix_cfree(ftpc->unsent);
  Plix_cfree(ftpc->session_user);
  Plix_cfree(ftpc->session_password);
  std::memset(ftpc, 0, sizeof *ftpc);
}

// Makes a single write attempt. What the socket does not take is kept in ftpc.unsent; wait_control
// and Plix_ftp_getsock then switch to the write direction until unsent_left is 0 again.
PLIXcode Plix_nbftpsendf(Connection* conn, const char* format, ...) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  char buf[kFtpMaxCommand + 4];
  va_list args;
  va_start(args, format);
  std::size_t length = format_command(buf, format, args);
  va_end(args);

  // Starts a new response at the beginning of the receive buffer and restarts the size limit.
  // held_bytes is left alone: input that arrived behind the previous response is still read first.
  ftpc.reply_length = 0;
  ftpc.line_start = 0;
  ftpc.response_bytes = 0;
  ftpc.reply_pending = true;

  ssize_t written = 0;
  PLIXcode result =
      Plix_write(conn, conn->sockets[FIRSTSOCKET], buf, length, &written);
  if (result != PLIXE_OK) return result;
  show_sent(conn, buf, written);

  // Only a fully written command restarts the reply clock. With a tail left over, sent_at keeps
  // its earlier value at this point.
  if (static_cast<std::size_t>(written) == length) {
    ftpc.sent_at = plixx_tvnow();
    return PLIXE_OK;
  }
  // The tail needs its own copy because buf ends with this call. If 2 of the 5 bytes of "PWD\r\n"
  // were written, the tail is "D\r\n" and both unsent_left and unsent_size become 3.
  std::size_t left = length - static_cast<std::size_t>(written);
  char* tail = plix::dup_bytes(buf + written, left);
  if (!tail) {
    Plix_failf(data, "out of memory");
    return PLIXE_NO_MEMORY;
  }
  Plix_cfree(ftpc.unsent);
  ftpc.unsent = tail;
  ftpc.unsent_left = ftpc.unsent_size = left;
  return PLIXE_OK;
}

// Loops until the whole line is written and stores no tail. Unlike Plix_nbftpsendf it neither
// resets the reply reader nor touches sent_at.
PLIXcode Plix_ftpsendf(Connection* conn, const char* format, ...) {
  char buf[kFtpMaxCommand + 4];
  va_list args;
  va_start(args, format);
  std::size_t length = format_command(buf, format, args);
  va_end(args);

  const char* p = buf;
  while (length) {
    ssize_t written = 0;
    PLIXcode result =
        Plix_write(conn, conn->sockets[FIRSTSOCKET], p, length, &written);
    if (result != PLIXE_OK) return result;
    if (written == 0) {
      // The socket is full: wait (bounded by the reply timeout's rhythm).
      if (Plix_socket_ready(PLIX_SOCKET_BAD, conn->sockets[FIRSTSOCKET], 1000) < 0)
        return PLIXE_SEND_FAILED;
      // Checked after each wait of at most a second, so a peer that stops reading cannot hold the
      // loop beyond the reply timeout.
      if (Plix_ftp_state_timeout(conn) <= 0) {
        Plix_failf(conn->owner, "FTP response timeout");
        return PLIXE_TIMED_OUT;
      }
      continue;
    }
    show_sent(conn, p, written);
    p += written;
    length -= static_cast<std::size_t>(written);
  }
  return PLIXE_OK;
}

// Assembles a response over as many calls as it takes: reply_length, line_start and response_bytes
// carry the progress from one call to the next. Held bytes are consumed before the socket is read,
// which keeps the input in order. A return of PLIXE_OK with *code 0 means that the response is
// still incomplete.
PLIXcode Plix_ftp_readresp(plix_socket_t sock, Connection* conn, int* code,
                           std::size_t* size) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  char* const buf = data->buffer;
  *code = 0;
  *size = 0;
  bool complete = false;

  // Each pass that does not finish a response ends with reply_length at no more than half the
  // buffer, so the next read has room.
  while (ftpc.reply_length < kBufferSize && !complete) {
    char* const read_at = buf + ftpc.reply_length;
    const std::size_t room = kBufferSize - ftpc.reply_length;
    ssize_t got = 0;
    if (ftpc.held_bytes) {
      std::size_t take = ftpc.held_size < room ? ftpc.held_size : room;
      std::memcpy(read_at, ftpc.held_bytes, take);
      got = static_cast<ssize_t>(take);
      if (take == ftpc.held_size) {
        Plix_cfree(ftpc.held_bytes);
        ftpc.held_bytes = nullptr;
        ftpc.held_size = 0;
      } else {
        std::memmove(ftpc.held_bytes, ftpc.held_bytes + take,
                     ftpc.held_size - take);
        ftpc.held_size -= take;
      }
    } else {
      // The result is kept as an int because -1, for no data at present, is not one of the
      // PLIXcode errors and must be told apart from them.
      int rc = Plix_read(conn, sock, read_at, room, &got);
      if (rc == -1) return PLIXE_OK;  // nothing more now
      if (rc != PLIXE_OK) return static_cast<PLIXcode>(rc);
      // A successful read of zero bytes means that the peer has closed the connection, so the
      // response can never be completed.
      if (got == 0) {
        Plix_failf(data, "FTP response reading failed");
        return PLIXE_RECEIVE_FAILED;
      }
    }

    data->req.headerbytecount += got;
    ftpc.reply_length += static_cast<std::size_t>(got);
    ftpc.response_bytes += static_cast<std::size_t>(got);
    // reply_length goes back to 0 whenever the buffer is compacted below, so it cannot bound a
    // reply; this separate counter runs on until the response ends or a new command is sent.
    if (ftpc.response_bytes > kFtpMaxResponse) {
      // Endless lines or a multi-line reply that never ends.
      Plix_failf(data, "FTP response too large");
      return PLIXE_RECEIVE_FAILED;
    }
    ftpc.reply_pending = true;

    char* line = buf + ftpc.line_start;
    char* const end = read_at + got;
    char* rest = nullptr;  // first byte behind a complete response
    // The scan starts at the new bytes, not at line: what lies between the two was searched in an
    // earlier pass and holds no newline.
    for (char* p = read_at; p < end; ++p) {
      if (*p != '\n') continue;
      std::size_t length = static_cast<std::size_t>(p + 1 - line);
      if (data->set.verbose) Plix_debug(data, DEBUG_HEADER_IN, line, length, conn);
      // Each line is handed on as soon as it is whole, including those of a multi-line reply, so
      // the client gets them before the final code is known. Its error ends the reading.
      PLIXcode result = Plix_client_write(conn, WRITE_TO_HEADER, line, length);
      if (result != PLIXE_OK) return result;
      if (is_final_line(line, length)) {
        rest = p + 1;
        // Moves the final line to the start of the buffer, where the code is parsed below and
        // later steps find the text. The newline is replaced by the NUL, while a CR before it
        // stays. The bytes at rest lie behind the line's old place and are not overwritten.
        std::memmove(buf, line, length - 1);
        buf[length - 1] = '\0';
        *size = ftpc.reply_length;
        complete = true;
        break;
      }
      line = p + 1;
    }

    if (complete) {
      // The server may have sent the start of another reply in the same read. Those bytes are
      // saved here, since the next response is assembled from offset 0 of the same buffer.
      PLIXcode result = hold(ftpc, rest, static_cast<std::size_t>(end - rest));
      ftpc.reply_length = 0;
      ftpc.line_start = 0;
      ftpc.response_bytes = 0;
      if (result != PLIXE_OK) return result;
      break;
    }
    std::size_t partial = static_cast<std::size_t>(end - line);
    // This applies when the over-long line begins with the bytes just read. A line that began
    // earlier is first moved to the start by the branch below and then meets this test on the next
    // pass.
    if (line == read_at && partial > kHalfBuffer) {
      // One enormous line: keep only its code, if it has one.
      Plix_infof(data,
                 "Excessive FTP response line length received, %zd bytes. "
                 "Stripping\n",
                 got);
      bool coded = is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]);
      // The fourth byte is kept with the digits because it tells a final line from a continued
      // one. The four bytes return as held input, and the rest of the line is appended to them as
      // it arrives.
      PLIXcode result = hold(ftpc, line, coded ? 4 : 0);
      if (result != PLIXE_OK) return result;
      ftpc.reply_length = ftpc.line_start = 0;
    } else if (ftpc.reply_length > kHalfBuffer) {
      // The lines before this one have already been delivered, so only the unfinished one is kept.
      // It passes through held_bytes and is read back at offset 0 on the next pass.
      PLIXcode result = hold(ftpc, line, partial);
      if (result != PLIXE_OK) return result;
      ftpc.reply_length = ftpc.line_start = 0;
    } else {
      ftpc.line_start = static_cast<std::size_t>(line - buf);
    }
  }

  if (complete) {
    *code = static_cast<int>(std::strtol(buf, nullptr, 10));
    if (*code < 0) *code = 0;
    data->info.httpcode = *code;
    ftpc.reply_pending = false;
  }
  return PLIXE_OK;
}

// Blocks until Plix_ftp_readresp reports a code or an error. The response timeout counts from
// entry to this function, not from sent_at as in Plix_ftp_state_timeout, while the overall limit
// counts from the start of the request.
PLIXcode Plix_GetFTPResponse(ssize_t* nread, Connection* conn, int* code) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  const plix_socket_t sock = conn->sockets[FIRSTSOCKET];
  const struct timeval start = plixx_tvnow();
  *nread = 0;
  *code = 0;
  int held_only_reads = 0;
  std::size_t total = 0;
  PLIXcode result = PLIXE_OK;

  while (!*code && result == PLIXE_OK) {
    long left;
    if (data->set.ftp_response_timeout)
      left = plixx_ms_left(data->set.ftp_response_timeout, ms_since(start));
    else if (data->set.timeout)
      left = plixx_ms_left(data->set.timeout, ms_since(data->progress.t_startsingle));
    else
      left = plixx_ms_left(ftpc.reply_timeout_ms, ms_since(start));
    if (left <= 0) {
      Plix_failf(data, "FTP response timeout");
      return PLIXE_TIMED_OUT;
    }
    // Waits last at most a second each, so the progress callback runs regularly and can abort.
    long interval = left < 1000 ? left : 1000;

    // Held bytes are worth reading without a wait, but they may be only part of a response. After
    // two reads in a row that began with held bytes and completed nothing, the socket is polled,
    // which prevents a busy loop.
    bool skip_wait = (ftpc.held_bytes && held_only_reads < 2) ||
                     Plix_ssl_data_pending(conn, FIRSTSOCKET);
    if (!skip_wait) {
      int ready = Plix_socket_ready(sock, PLIX_SOCKET_BAD, static_cast<int>(interval));
      if (ready == -1) {
        Plix_failf(data, "FTP response aborted due to select/poll error: %d",
                   errno);
        return PLIXE_RECEIVE_FAILED;
      }
      if (ready == 0) {
        if (Plix_pgrsUpdate(conn)) return PLIXE_CALLBACK_ABORT;
        continue;
      }
    }
    const bool had_held = ftpc.held_bytes != nullptr;
    std::size_t size = 0;
    result = Plix_ftp_readresp(sock, conn, code, &size);
    if (had_held && size == 0)
      ++held_only_reads;
    else
      held_only_reads = 0;
    total += size;
  }
  *nread = static_cast<ssize_t>(total);
  ftpc.reply_pending = false;
  return result;
}

// The first limit that is set wins: the response timeout, then the overall one, then the
// connection's own reply_timeout_ms. The callers treat 0 or less as expired.
long Plix_ftp_state_timeout(Connection* conn) {
  EasyHandle* data = conn->owner;
  const FtpConn& ftpc = conn->ftpc;
  if (data->set.ftp_response_timeout)
    return plixx_ms_left(data->set.ftp_response_timeout, ms_since(ftpc.sent_at));
  // The overall limit counts from the start of this request: a cached
  // connection may be much older.
  if (data->set.timeout)
    return plixx_ms_left(data->set.timeout, ms_since(data->progress.t_startsingle));
  return plixx_ms_left(ftpc.reply_timeout_ms, ms_since(ftpc.sent_at));
}

PLIXcode Plix_ftp_multi_statemach(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  *done = false;
  if (Plix_ftp_state_timeout(conn) <= 0) {
    Plix_failf(data, "FTP response timeout");
    return PLIXE_TIMED_OUT;
  }
  // A wait of 0 only polls. When nothing is ready the call returns PLIXE_OK with *done false, and
  // the caller has to come back later.
  int ready = wait_control(conn, 0);
  if (ready == -1) {
    Plix_failf(data, "select/poll error");
    return PLIXE_NO_MEMORY;
  }
  if (ready == 0) return PLIXE_OK;
  PLIXcode result = Plix_ftp_statemach_act(conn);
  *done = conn->ftpc.state == FTP_STOP;
  return result;
}

PLIXcode Plix_ftp_easy_statemach(Connection* conn) {
  EasyHandle* data = conn->owner;
  // A single reply can lead to several more commands, so the loop goes by the state and not by the
  // number of replies. The time left is worked out anew on each pass.
  while (conn->ftpc.state != FTP_STOP) {
    long left = Plix_ftp_state_timeout(conn);
    if (left <= 0) {
      Plix_failf(data, "FTP response timeout");
      return PLIXE_TIMED_OUT;
    }
    // Waits in slices so that the progress callback can abort.
    int ready = wait_control(conn, left < 1000 ? left : 1000);
    if (ready == -1) {
      Plix_failf(data, "select/poll error");
      return PLIXE_NO_MEMORY;
    }
    if (ready == 0) {
      // The time check at the top reports the time-out.
      if (Plix_pgrsUpdate(conn)) return PLIXE_CALLBACK_ABORT;
      continue;
    }
    PLIXcode result = Plix_ftp_statemach_act(conn);
    if (result != PLIXE_OK) return result;
  }
  return PLIXE_OK;
}

// Reports the same direction that wait_control would wait for. With no room in socks nothing is
// stored.
int Plix_ftp_getsock(Connection* conn, plix_socket_t* socks, int count) {
  if (!count) return GETSOCK_BLANK;
  socks[0] = conn->sockets[FIRSTSOCKET];
  return conn->ftpc.unsent_left ? GETSOCK_WRITESOCK(0) : GETSOCK_READSOCK(0);
}

// On entry the secondary slot holds the listening socket; on success it holds the accepted data
// connection and the listener is closed.
PLIXcode Plix_ftp_accept_data(Connection* conn) {
  EasyHandle* data = conn->owner;
  plix_socket_t listener = conn->sockets[SECONDARYSOCKET];

  // The control connection's peer: the only address a data connection is
  // taken from (unless a proxy stands between).
  struct sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t peer_len = sizeof peer;
  bool check_peer = !conn->via_proxy &&
                    getpeername(conn->sockets[FIRSTSOCKET],
                                reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
  char peer_text[64];
  address_text(peer, peer_text, sizeof peer_text);

  // Another round follows only after a refused connection. The time left is computed again each
  // time, so refused connections do not extend the wait.
  for (;;) {
    long left = Plix_timeleft(conn, nullptr, true);
    if (left < 0) {
      Plix_failf(data, "Timed out before server could connect to us");
      return PLIXE_TIMED_OUT;
    }
    int ready = Plix_socket_ready(listener, PLIX_SOCKET_BAD,
                                  left > 0x7fffffffL ? 0x7fffffff : static_cast<int>(left));
    if (ready == -1 || (ready & PLIX_CSELECT_ERR)) {
      Plix_failf(data, "Error while waiting for server connect");
      return PLIXE_FTP_PORT_REFUSED;
    }
    if (ready == 0) {
      Plix_failf(data, "Timeout while waiting for server connect");
      return PLIXE_FTP_PORT_REFUSED;
    }
    struct sockaddr_storage from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    plix_socket_t sock =
        accept(listener, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (sock == PLIX_SOCKET_BAD) {
      // The slot is cleared together with the close, so that the old descriptor number is not used
      // or closed again through it.
      close(listener);
      conn->sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
      Plix_failf(data, "Error accept()ing server connect");
      return PLIXE_FTP_PORT_REFUSED;
    }
    char from_text[64];
    address_text(from, from_text, sizeof from_text);
    // Only the numeric addresses are compared. The ports are ignored, as the data connection comes
    // from a different one than the control connection.
    if (check_peer && std::strcmp(from_text, peer_text) != 0) {
      // Someone else raced the server to the listening port.
      Plix_infof(data, "Refused a data connection from %s\n", from_text);
      // Only the refused socket is closed; the listener stays open for the server's own
      // connection.
      close(sock);
      continue;
    }
    close(listener);
    Plix_infof(data, "Connection accepted from server\n");
    conn->sockets[SECONDARYSOCKET] = sock;
    // The accepted socket is switched to non-blocking mode explicitly, rather than relying on what
    // it takes over from the listener.
    plixx_nonblock(sock, true);
    return PLIXE_OK;
  }
}
