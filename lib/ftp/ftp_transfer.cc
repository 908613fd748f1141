// FTP file commands and the data connection: MDTM, TYPE, SIZE, REST, the
// active (EPRT/PORT) and passive (EPSV/PASV) set-ups, LIST/RETR/STOR/APPE,
// the do-more and doing phases and the done step with the final reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/connect.h"
#include "core/connection.h"
#include "core/hostip.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "core/socks.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "ftp/ftp.h"
#include "ftp/ftp_parse.h"
#include "plix/mprintf.h"
#include "support/memory.h"
#include "support/parsedate.h"

namespace {

// The order of the values matters: active_setup counts upwards from its first argument to kPort,
// so EPRT is tried before PORT. The value of the command that was sent is kept in ftpc.counter1,
// where port_reply reads it to decide whether a fallback is left.
enum PortCommand : int { kEprt = 0, kPort = 1 };

// Indexed by tm_wday, where Sunday is 0. The names are fixed English ones, as a Last-Modified
// header needs, and do not depend on the locale as strftime would.
constexpr const char* kWeekday[7] = {"Sun", "Mon", "Tue", "Wed",
                                     "Thu", "Fri", "Sat"};
// Indexed by tm_mon, which counts from 0, so January is entry 0.
constexpr const char* kMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Integer division keeps the first digit of the reply code: 226 / 100 is 2 and passes, while 150
// gives 1 and 550 gives 5.
bool positive(int code) { return code / 100 == 2; }

char wanted_type(EasyHandle* data) { return data->set.prefer_ascii ? 'A' : 'I'; }

// The reply text behind the code.
const char* reply_text(Connection* conn) { return conn->owner->buffer + 4; }

// Sets up a transfer with neither a socket to read from nor one to write to. It is used where the
// request succeeds without file data, such as a file that is already complete.
void no_transfer(Connection* conn) {
  Plix_setup_transfer(conn, -1, -1, false, nullptr, -1, nullptr);
}

// Shuts down and forgets the data socket. Calling it again is harmless, because the socket is set
// to PLIX_SOCKET_BAD at the end and a second call then takes the early return. Several error paths
// here rely on that.
void close_secondary(Connection* conn) {
  const plix_socket_t sock = conn->sockets[SECONDARYSOCKET];
  if (sock == PLIX_SOCKET_BAD) {
    // The driver closes the socket of a failed transfer itself; its TLS
    // state must not outlive it into the next data connection.
    if (conn->ssl[SECONDARYSOCKET].handle) Plix_ssl_close(conn, SECONDARYSOCKET);
    return;
  }
  // Copied before Plix_ssl_close, so that the drain test further down does not depend on what that
  // call leaves in the TLS state.
  const bool tls = conn->ssl[SECONDARYSOCKET].use;
  if (tls) {
    // The TLS close notification must reach the server (it tells a
    // complete upload from a cut one): let it be written, for a while.
    struct timeval limit = {5, 0};
    // The send timeout has an effect only on a blocking socket, hence the switch to blocking mode
    // right after it. Together they limit each blocked write to five seconds.
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    plixx_nonblock(sock, false);
  }
  Plix_ssl_close(conn, SECONDARYSOCKET);
  if (tls && conn->owner->set.upload) {
    // Unread bytes from the server (TLS session tickets) would turn the
    // close into a reset that can destroy upload data still in flight:
    // end our side, then read until the server closes (bounded).
    shutdown(sock, SHUT_WR);
    const struct timeval start = plixx_tvnow();
    char sink[1024];
    for (;;) {
      // The budget of 5000 ms covers the whole drain, not each read: after 1200 ms have passed,
      // the next wait lasts at most 3800 ms. A server that keeps sending therefore cannot hold the
      // close for longer.
      long left = 5000 - plixx_tvdiff(plixx_tvnow(), start);
      if (left <= 0 || Plix_socket_ready(sock, PLIX_SOCKET_BAD, static_cast<int>(left)) <= 0)
        break;
      // Zero means that the server has closed its side and a negative value is an error; both end
      // the drain. MSG_DONTWAIT is needed because the socket was made blocking above.
      if (recv(sock, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
  }
  close(sock);
  conn->sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
}

// Sends one command built from a format with a single string argument. The state moves on only
// when the send succeeded, so a failed send leaves the state of the step before it.
PLIXcode send_state(Connection* conn, int state, const char* format,
                    const char* arg) {
  PLIXcode result = Plix_nbftpsendf(conn, format, arg);
  if (result == PLIXE_OK) conn->ftpc.state = state;
  return result;
}

// Declared early because type_command calls it directly when no TYPE has to be sent, while
// type_reply itself leads on to functions defined further down.
PLIXcode type_reply(Connection* conn, int code);

// Sends TYPE unless it is already in force; then the state handles it as
// if 200 had arrived.
PLIXcode type_command(Connection* conn, bool ascii, int state) {
  FtpConn& ftpc = conn->ftpc;
  char letter = ascii ? 'A' : 'I';
  conn->transfertype = letter;
  if (ftpc.current_type == letter) {
    // The state must be set before the call, since type_reply chooses the next step from it. No
    // reply is awaited here: the next command goes out within this same call.
    ftpc.state = state;
    return type_reply(conn, 200);
  }
  PLIXcode result = Plix_nbftpsendf(conn, "TYPE %c", letter);
  if (result != PLIXE_OK) return result;
  ftpc.state = state;
  // Noted when the command is sent, not when it is accepted. A refusal is handled in type_reply,
  // which clears the value again.
  ftpc.current_type = letter;
  return PLIXE_OK;
}

// --- the chain after CWD --------------------------------------------------------

PLIXcode passive_setup(Connection* conn);
PLIXcode active_setup(Connection* conn, int first);

// Last step of the chain after the directory change. A request for a body now needs a data
// connection, active or passive; for others the chain goes straight to the quote commands that
// precede RETR, with no data socket opened.
PLIXcode data_step(Connection* conn) {
  FtpRequest* ftp = Plix_ftp_request(conn);
  if (ftp->transfer != FTPTRANSFER_BODY)
    return Plix_ftp_quote(conn, true, FTP_RETR_PREQUOTE);
  if (conn->owner->set.ftp_use_port) return active_setup(conn, kEprt);
  return passive_setup(conn);
}

// For a named file whose body is not wanted, REST 0 only probes whether the server supports
// restarting; rest_reply turns a 350 into an Accept-ranges header. Everything else skips the
// probe.
PLIXcode rest_step(Connection* conn) {
  FtpRequest* ftp = Plix_ftp_request(conn);
  if (ftp->transfer != FTPTRANSFER_BODY && conn->ftpc.file_name) {
    PLIXcode result = Plix_nbftpsendf(conn, "REST %d", 0);
    if (result == PLIXE_OK) conn->ftpc.state = FTP_REST;
    return result;
  }
  return data_step(conn);
}

// Asks for the size only when information about a named file is wanted. A body download asks for
// it later, in state FTP_RETR_SIZE, which size_reply handles differently.
PLIXcode size_step(Connection* conn) {
  FtpRequest* ftp = Plix_ftp_request(conn);
  if (ftp->transfer == FTPTRANSFER_INFO && conn->ftpc.file_name)
    return send_state(conn, FTP_SIZE, "SIZE %s", conn->ftpc.file_name);
  return rest_step(conn);
}

// Entry to the chain TYPE, SIZE, REST and data connection. Each step either sends a command and
// returns, to be continued by its reply handler, or calls the next step at once when it has
// nothing to send.
PLIXcode type_step(Connection* conn) {
  EasyHandle* data = conn->owner;
  FtpRequest* ftp = Plix_ftp_request(conn);
  if (data->set.opt_no_body && conn->ftpc.file_name &&
      wanted_type(data) != conn->ftpc.current_type) {
    ftp->transfer = FTPTRANSFER_INFO;
    return type_command(conn, data->set.prefer_ascii, FTP_TYPE);
  }
  return size_step(conn);
}

// --- replies ------------------------------------------------------------------

PLIXcode mdtm_reply(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpRequest* ftp = Plix_ftp_request(conn);
  FtpConn& ftpc = conn->ftpc;
  if (code == 213) {
    int y, mo, d, h, mi, s;
    // The reply holds one run of digits, so the field widths do the splitting: four for the year
    // and two for each other part. Anything after the seconds, such as a fraction, is ignored.
    // With fewer than six fields the stored time is not touched.
    if (std::sscanf(reply_text(conn), "%04d%02d%02d%02d%02d%02d", &y, &mo, &d,
                    &h, &mi, &s) == 6) {
      char stamp[64];
      plix_msnprintf(stamp, sizeof stamp, "%04d%02d%02d %02d:%02d:%02d GMT", y,
                     mo, d, h, mi, s);
      data->info.filetime = static_cast<long>(Plix_parsedate(stamp));
    }
    if (data->set.opt_no_body && ftpc.file_name && data->set.get_filetime &&
        data->info.filetime >= 0) {
      std::time_t when = static_cast<std::time_t>(data->info.filetime);
      struct tm tm;
      if (gmtime_r(&when, &tm)) {
        char header[128];
        plix_msnprintf(header, sizeof header,
                       "Last-Modified: %s, %02d %s %4d %02d:%02d:%02d GMT\r\n",
                       kWeekday[tm.tm_wday], tm.tm_mday, kMonth[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        PLIXcode result = Plix_client_write(conn, WRITE_TO_BODY | WRITE_TO_HEADER,
                                            header, 0);
        if (result != PLIXE_OK) return result;
      }
    }
  } else if (code == 550) {
    Plix_failf(data, "Given file does not exist");
    return PLIXE_FTP_RETR_REFUSED;
  } else {
    Plix_infof(data, "unsupported MDTM reply format\n");
  }

  if (data->set.timecondition) {
    const long filetime = data->info.filetime;
    const long value = data->set.timevalue;
    // A value of zero or less counts as unknown on either side. The transfer then goes ahead,
    // since there is nothing to compare.
    if (filetime <= 0 || value <= 0) {
      Plix_infof(data, "Skipping time comparison\n");
    } else {
      bool unmet = false;
      // With a limit of 1000, a file time of 1000 passes the "unmodified since" test, as only a
      // later time fails it. The same file fails the other test, which needs at least 1001.
      if (data->set.timecondition == PLIX_TIMECOND_IFUNMODSINCE) {
        if (filetime > value) {
          Plix_infof(data, "The requested document is not old enough\n");
          unmet = true;
        }
      } else if (filetime <= value) {
        Plix_infof(data, "The requested document is not new enough\n");
        unmet = true;
      }
      if (unmet) {
        // An unmet condition is a success without data: PLIXE_OK is returned, and FTPTRANSFER_NONE
        // keeps later steps from opening a data connection or sending RETR. info.timecond records
        // why nothing arrived.
        ftp->transfer = FTPTRANSFER_NONE;
        data->info.timecond = true;
        ftpc.state = FTP_STOP;
        return PLIXE_OK;
      }
    }
  }
  return type_step(conn);
}

// Sends the listing command, with a directory argument only when the no-CWD method is in use,
// because otherwise the server is already in the directory. A custom request replaces the word
// LIST or NLST but still gets that argument.
PLIXcode list_command(Connection* conn) {
  EasyHandle* data = conn->owner;
  const char* path = data->path ? data->path : "";
  plix::CPtr<char> argument;
  if (data->set.ftp_filemethod == PLIXFTPMETHOD_NOCWD && *path &&
      std::strchr(path, '/')) {
    std::size_t length = std::strlen(path);
    // Cuts a file name off the end and keeps the slash: in "a/b/file" the last slash is at index
    // 3, so 4 bytes remain, "a/b/". A path that ends in a slash is used whole.
    if (path[length - 1] != '/') length = static_cast<std::size_t>(std::strrchr(path, '/') - path + 1);
    argument.reset(plix::dup_bytes(path, length));
    if (!argument) return PLIXE_NO_MEMORY;
  }
  const char* word = data->set.str[STRING_CUSTOMREQUEST];
  if (!word) word = data->set.ftp_list_only ? "NLST" : "LIST";
  PLIXcode result = Plix_nbftpsendf(conn, "%s%s%s", word, argument ? " " : "",
                                    argument ? argument.get() : "");
  if (result == PLIXE_OK) conn->ftpc.state = FTP_LIST;
  return result;
}

// Continues after TYPE according to the state, which says who asked: the information chain, a
// listing, a download or an upload. type_command also calls it with a made-up 200 when the type
// was already in force.
PLIXcode type_reply(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  if (!positive(code)) {
    // The type was noted when TYPE was sent; the server kept its own, so
    // the next request on this connection must send TYPE again.
    conn->ftpc.current_type = 0;
    Plix_failf(data, "Couldn't set desired mode");
    return PLIXE_FTP_TYPE_REFUSED;
  }
  if (code != 200)
    Plix_infof(data, "Got a %03d response code instead of the assumed 200\n", code);
  switch (conn->ftpc.state) {
    case FTP_TYPE: return size_step(conn);
    case FTP_LIST_TYPE: return list_command(conn);
    case FTP_RETR_TYPE: return Plix_ftp_quote(conn, true, FTP_RETR_PREQUOTE);
    default: return Plix_ftp_quote(conn, true, FTP_STOR_PREQUOTE);
  }
}

// Decides between a plain RETR and a resumed one, and works out how many bytes to expect. A size
// of -1 means that it is not known; it passes the maximum size test, and the resume offset is then
// sent without a range check.
PLIXcode download_size_check(Connection* conn, plix_off_t size) {
  EasyHandle* data = conn->owner;
  FtpRequest* ftp = Plix_ftp_request(conn);
  FtpConn& ftpc = conn->ftpc;
  if (data->set.max_filesize && size > data->set.max_filesize) {
    Plix_failf(data, "Maximum file size exceeded");
    return PLIXE_SIZE_LIMIT;
  }
  ftp->downloadsize = size;
  // Without a resume offset RETR goes out at once. With one, REST must come first, and rest_reply
  // sends RETR after a 350.
  if (!data->resume_from) return send_state(conn, FTP_RETR, "RETR %s", ftpc.file_name);

  if (size == -1) {
    Plix_infof(data, "ftp server doesn't support SIZE\n");
  } else if (data->resume_from < 0) {
    // Compared as a sum: the most negative offset has no positive twin.
    if (size + data->resume_from < 0) {
      Plix_failf(data, "Offset (%lld) was beyond file size (%lld)",
                 static_cast<long long>(data->resume_from),
                 static_cast<long long>(size));
      return PLIXE_RESUME_FAILED;
    }
    // A negative offset asks for the last bytes of the file. With a size of 1000 and an offset of
    // -200, 200 bytes are expected and the offset becomes 800. The expected size must be set
    // first, since the next line overwrites the offset.
    ftp->downloadsize = -data->resume_from;
    data->resume_from = size + data->resume_from;
  } else {
    if (size < data->resume_from) {
      Plix_failf(data, "Offset (%lld) was beyond file size (%lld)",
                 static_cast<long long>(data->resume_from),
                 static_cast<long long>(size));
      return PLIXE_RESUME_FAILED;
    }
    // With a size of 1000 and an offset of 800, 200 bytes remain. An offset equal to the size
    // gives 0 and ends below as already complete, while a larger one was refused above.
    ftp->downloadsize = size - data->resume_from;
  }
  if (ftp->downloadsize == 0) {
    no_transfer(conn);
    Plix_infof(data, "File already completely downloaded\n");
    ftp->transfer = FTPTRANSFER_NONE;
    ftpc.state = FTP_STOP;
    return PLIXE_OK;
  }
  Plix_infof(data, "Instructs server to resume from offset %lld\n",
             static_cast<long long>(data->resume_from));
  PLIXcode result =
      Plix_nbftpsendf(conn, "REST %lld", static_cast<long long>(data->resume_from));
  if (result == PLIXE_OK) ftpc.state = FTP_RETR_REST;
  return result;
}

// Handles the reply to SIZE for three callers told apart by the state. A reply other than 213, or
// one without a usable number, leaves the size at -1, which is not an error: each caller goes on
// without it.
PLIXcode size_reply(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  plix_off_t size = -1;
  if (code == 213) {
    char* end = nullptr;
    long long value = std::strtoll(reply_text(conn), &end, 0);
    if (end != reply_text(conn) && value >= 0) size = static_cast<plix_off_t>(value);
  }
  switch (conn->ftpc.state) {
    case FTP_SIZE:
      if (size != -1) {
        char header[64];
        plix_msnprintf(header, sizeof header, "Content-Length: %lld\r\n",
                       static_cast<long long>(size));
        PLIXcode result =
            Plix_client_write(conn, WRITE_TO_BODY | WRITE_TO_HEADER, header, 0);
        if (result != PLIXE_OK) return result;
        Plix_pgrsSetDownloadSize(data, size);
      }
      return rest_step(conn);
    case FTP_RETR_SIZE:
      // Set even when the size is -1, unlike in the information case above, which passes on only a
      // known size.
      Plix_pgrsSetDownloadSize(data, size);
      return download_size_check(conn, size);
    default:
      // For an upload that resumes at the end of the remote file, the size is the offset. With 0
      // or -1, Plix_ftp_upload_setup skips nothing and does not switch to appending by itself.
      data->resume_from = size;
      return Plix_ftp_upload_setup(conn, true);
  }
}

// The same command serves two purposes. In state FTP_REST it was a probe, so a refusal only means
// that no header is written; in FTP_RETR_REST the offset is essential, and a refusal must fail
// rather than fetch the file from its start.
PLIXcode rest_reply(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  if (conn->ftpc.state == FTP_REST) {
    if (code == 350) {
      char header[] = "Accept-ranges: bytes\r\n";
      PLIXcode result =
          Plix_client_write(conn, WRITE_TO_BODY | WRITE_TO_HEADER, header, 0);
      if (result != PLIXE_OK) return result;
    }
    return data_step(conn);
  }
  if (code == 350) return send_state(conn, FTP_RETR, "RETR %s", conn->ftpc.file_name);
  Plix_failf(data, "Couldn't use REST");
  return PLIXE_FTP_REST_REFUSED;
}

// A 200 ends the chain, with the listening socket ready for the server. A refused EPRT is
// remembered on the connection and PORT is tried with a new socket; a refused PORT is final.
PLIXcode port_reply(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  if (code == 200) {
    Plix_infof(data, "Connect data stream actively\n");
    conn->ftpc.state = FTP_STOP;
    return PLIXE_OK;
  }
  if (conn->ftpc.counter1 == kEprt) {
    Plix_infof(data, "disabling EPRT usage\n");
    conn->ftp_use_eprt = false;
    return active_setup(conn, kPort);
  }
  Plix_failf(data, "Failed to do PORT");
  return PLIXE_FTP_PORT_REFUSED;
}

// The host of the data connection in passive mode: the control
// connection's peer (through a proxy: the URL's host). An address named in
// a 227 reply is never used, so a server cannot send us elsewhere.
void passive_host(Connection* conn, char* host, std::size_t size) {
  const long kind = conn->proxy_kind;
  bool socks = conn->via_proxy &&
               (kind == PLIXPROXY_SOCKS4 || kind == PLIXPROXY_SOCKS5 ||
                kind == PLIXPROXY_SOCKS4A || kind == PLIXPROXY_SOCKS5_HOSTNAME);
  // Through a tunnel or a SOCKS proxy the control socket's peer is the proxy itself, so its
  // address would be the wrong target for the data connection. The name of the target host is
  // handed to the proxy instead.
  if ((conn->via_http_proxy && conn->tunnel) || socks) {
    plix_msnprintf(host, size, "%s", conn->target.name);
    return;
  }
  struct sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t length = sizeof peer;
  host[0] = '\0';
  if (getpeername(conn->sockets[FIRSTSOCKET], reinterpret_cast<sockaddr*>(&peer),
                  &length) == 0) {
    if (peer.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host,
                static_cast<socklen_t>(size));
    else if (peer.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr,
                host, static_cast<socklen_t>(size));
  }
  // Reached when getpeername fails or reports another address family; the host then comes from the
  // address stored on the connection.
  if (!host[0]) plix_msnprintf(host, size, "%s", conn->primary_ip);
}

// Fallback after EPSV was refused or its port could not be reached. Setting counter1 to 1 makes
// pasv_reply expect a 227 and rules out a second fallback.
PLIXcode send_pasv(Connection* conn) {
  PLIXcode result = Plix_nbftpsendf(conn, "%s", "PASV");
  if (result == PLIXE_OK) {
    conn->ftpc.counter1 = 1;
    conn->ftpc.state = FTP_PASV;
  }
  return result;
}

// Takes host and port from the reply, connects the data socket and stores it. counter1 tells which
// command is being answered, 0 for EPSV and 1 for PASV. A failure in the EPSV round mostly leads
// to one more round with PASV; a failure in the PASV round is returned.
PLIXcode pasv_reply(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  char host[256];
  unsigned port = 0;

  if (ftpc.counter1 == 0 && code == 229) {
    if (!Plix_ftp_parse_epsv(reply_text(conn), &port)) {
      Plix_failf(data, "Weirdly formatted EPSV reply");
      return PLIXE_FTP_BAD_PASV_REPLY;
    }
    passive_host(conn, host, sizeof host);
  } else if (ftpc.counter1 == 1 && code == 227) {
    int n[6];
    if (!Plix_ftp_parse_227(reply_text(conn), n)) {
      Plix_failf(data, "Couldn't interpret the 227-response");
      return PLIXE_FTP_BAD_227_FORMAT;
    }
    passive_host(conn, host, sizeof host);
    char named[32];
    plix_msnprintf(named, sizeof named, "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
    if (std::strcmp(named, host) != 0)
      Plix_infof(data, "Skips %d.%d.%d.%d for data connection, uses %s instead\n",
                 n[0], n[1], n[2], n[3], host);
    // The last two numbers are the high and low byte of the port: 195 and 80 give 195 * 256 + 80 =
    // 50000.
    port = static_cast<unsigned>(n[4] * 256 + n[5]);
  } else if (ftpc.counter1 == 0) {
    conn->ftp_use_epsv = false;
    Plix_infof(data, "disabling EPSV usage\n");
    return send_pasv(conn);
  } else {
    Plix_failf(data, "Bad PASV/EPSV response: %03d", code);
    return PLIXE_FTP_BAD_PASV_REPLY;
  }

  DnsEntry* entry = nullptr;
  // With a proxy, the TCP connection goes to the proxy's own name and port. The host and port from
  // the reply are not resolved here; they are used further down, in the SOCKS or tunnel request.
  if (conn->via_proxy) {
    Plix_resolv_blocking(conn, conn->proxy.name, static_cast<int>(conn->connect_port),
                         &entry);
    if (!entry) {
      Plix_failf(data, "Can't resolve proxy host %s:%d", conn->proxy.name,
                 static_cast<int>(conn->connect_port));
      return PLIXE_FTP_PASV_BAD_HOST;
    }
  } else {
    Plix_resolv_blocking(conn, host, static_cast<int>(port), &entry);
    if (!entry) {
      Plix_failf(data, "Can't resolve new host %s:%d", host, static_cast<int>(port));
      return PLIXE_FTP_PASV_BAD_HOST;
    }
  }

  plix_socket_t sock = PLIX_SOCKET_BAD;
  const AddressInfo* address = nullptr;
  bool connected = false;
  PLIXcode result = Plix_connecthost(conn, entry, &sock, &address, &connected);
  char numeric[64] = "";
  // The address is turned into text before the DNS entry is released, as it may belong to that
  // entry.
  if (result == PLIXE_OK && address)
    Plix_printable_address(address, numeric, sizeof numeric);
  Plix_resolv_unlock(data, entry);
  if (result != PLIXE_OK) {
    // A server can accept EPSV while something on the way blocks the port. The choice is stored in
    // ftp_use_epsv, and the error mark is cleared because the failure is not final yet.
    if (ftpc.counter1 == 0) {
      Plix_infof(data, "got positive EPSV response, but can't connect. Disabling EPSV\n");
      conn->ftp_use_epsv = false;
      data->errorbuf_written = false;
      return send_pasv(conn);
    }
    return result;
  }
  // Any earlier data socket is closed before its slot is overwritten, since its descriptor would
  // otherwise be lost. The new socket is stored from here on, so later failures leave it to
  // close_secondary.
  close_secondary(conn);
  conn->sockets[SECONDARYSOCKET] = sock;
  // False means that the connect is still in progress; finish_data_connect completes it before the
  // transfer command is sent.
  ftpc.data_connected = connected;
  Plix_infof(data, "Connecting to %s (%s) port %d\n", host, numeric,
             static_cast<int>(port));

  result = PLIXE_OK;
  if (conn->via_proxy) {
    switch (conn->proxy_kind) {
      case PLIXPROXY_SOCKS5:
      case PLIXPROXY_SOCKS5_HOSTNAME:
        result = Plix_SOCKS5(conn->proxy_user, conn->proxy_password, host,
                             static_cast<int>(port), SECONDARYSOCKET, conn);
        break;
      case PLIXPROXY_SOCKS4:
      case PLIXPROXY_SOCKS4A:
        result = Plix_SOCKS4(conn->proxy_user, host, static_cast<int>(port),
                             SECONDARYSOCKET, conn,
                             conn->proxy_kind == PLIXPROXY_SOCKS4A);
        break;
      // Nothing to negotiate here: for an HTTP proxy the tunnel, if one is wanted, is set up
      // below.
      case PLIXPROXY_HTTP:
      case PLIXPROXY_HTTP_1_0:
        break;
      default:
        Plix_failf(data, "unknown proxytype option given");
        result = PLIXE_CONNECT_FAILED;
        break;
    }
    if (result != PLIXE_OK) return result;
  }
  if (conn->via_http_proxy && conn->tunnel)
    result = Plix_ftp_tunnel(conn, SECONDARYSOCKET, host,
                             static_cast<unsigned short>(port));
  ftpc.state = FTP_STOP;
  return result;
}

// The server announced the data connection (150 or 125) but it never
// came: the final reply to the command is still due and may arrive at any
// time, so the control connection is out of step and is not reused.
PLIXcode data_connection_missing(Connection* conn, PLIXcode result) {
  conn->ftpc.control_ok = false;
  conn->close_after = true;
  return result;
}

// The data connection once the server has said the transfer starts: the
// active one is accepted, and TLS runs on it when asked for.
PLIXcode start_data_stream(Connection* conn) {
  EasyHandle* data = conn->owner;
  if (data->set.ftp_use_port) {
    PLIXcode result = Plix_ftp_accept_data(conn);
    if (result != PLIXE_OK) return data_connection_missing(conn, result);
  }
  if (conn->ftpc.use_data_tls) {
    Plix_infof(data, "Doing the SSL/TLS handshake on the data stream\n");
    PLIXcode result = Plix_ssl_connect(conn, SECONDARYSOCKET);
    if (result != PLIXE_OK) return result;
  }
  return PLIXE_OK;
}

// Start of a download: the reply to LIST or RETR.
PLIXcode download_reply(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpRequest* ftp = Plix_ftp_request(conn);
  FtpConn& ftpc = conn->ftpc;
  const bool listing = ftpc.state == FTP_LIST;

  if (code == 150 || code == 125) {
    plix_off_t size = -1;
    // The size in the reply text is used only for a binary file whose size is still unknown. For a
    // listing or an ASCII transfer that figure may not match the bytes sent, so the value from
    // before is kept, -1 if unknown.
    if (listing || data->set.prefer_ascii || ftp->downloadsize > 0)
      size = ftp->downloadsize;
    else
      size = Plix_ftp_size_from_150(reply_text(conn));

    PLIXcode started = start_data_stream(conn);
    if (started != PLIXE_OK) return started;
    // With a size of 1000 and a limit of 300, both size and req.size become 300. Plix_ftp_done
    // compares the received count with req.size, so the shortened download is not taken for a
    // partial one.
    if (data->req.maxdownload > 0 && size > data->req.maxdownload)
      size = data->req.size = data->req.maxdownload;
    Plix_infof(data, "Maxdownload = %lld\n", static_cast<long long>(data->req.maxdownload));
    if (!listing)
      Plix_infof(data, "Getting file with size: %lld\n", static_cast<long long>(size));
    Plix_setup_transfer(conn, SECONDARYSOCKET, size, false, ftp->bytecountp, -1,
                        nullptr);
    ftpc.state = FTP_STOP;
    // The server sends a second reply once the data is through. This mark makes Plix_ftp_done read
    // it, which keeps the control connection in step for the next command.
    ftpc.reply_pending = true;
    return PLIXE_OK;
  }
  if (listing && code == 450) {
    ftp->transfer = FTPTRANSFER_NONE;
    ftpc.state = FTP_STOP;
    return PLIXE_OK;
  }
  Plix_failf(data, "RETR response: %03d", code);
  return (!listing && code == 550) ? PLIXE_NO_REMOTE_FILE : PLIXE_FTP_RETR_REFUSED;
}

// Codes of 400 and above refuse the upload. Otherwise the data stream is opened, the byte count
// starts from zero and the transfer is set up for writing only, with the final reply still to
// come.
PLIXcode upload_reply(Connection* conn, int code) {
  EasyHandle* data = conn->owner;
  FtpRequest* ftp = Plix_ftp_request(conn);
  FtpConn& ftpc = conn->ftpc;
  if (code >= 400) {
    Plix_failf(data, "Failed FTP upload: %0d", code);
    return PLIXE_UPLOAD_REFUSED;
  }
  PLIXcode started = start_data_stream(conn);
  if (started != PLIXE_OK) return started;
  *ftp->bytecountp = 0;
  Plix_pgrsSetUploadSize(data, data->set.infilesize);
  Plix_setup_transfer(conn, -1, -1, false, nullptr, SECONDARYSOCKET,
                      ftp->bytecountp);
  ftpc.state = FTP_STOP;
  ftpc.reply_pending = true;
  return PLIXE_OK;
}

// --- the data connection ------------------------------------------------------

bool numeric_address(const struct sockaddr_storage& sa, char* buf,
                     std::size_t size, unsigned* port) {
  buf[0] = '\0';
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    *port = ntohs(in->sin_port);
    return inet_ntop(AF_INET, &in->sin_addr, buf, static_cast<socklen_t>(size));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    *port = ntohs(in6->sin6_port);
    return inet_ntop(AF_INET6, &in6->sin6_addr, buf, static_cast<socklen_t>(size));
  }
  return false;
}

// Fetches our own end of the control connection. That address has a working route to the server,
// which makes it the natural one to offer for an active data connection.
PLIXcode local_address(Connection* conn, struct sockaddr_storage* sa) {
  std::memset(sa, 0, sizeof *sa);
  socklen_t length = sizeof *sa;
  if (getsockname(conn->sockets[FIRSTSOCKET], reinterpret_cast<sockaddr*>(sa),
                  &length) != 0) {
    Plix_failf(conn->owner, "getsockname() failed: %s",
               Plix_strerror(conn, errno));
    return PLIXE_FTP_PORT_REFUSED;
  }
  return PLIXE_OK;
}

// Writes only the port, in network byte order. A family other than AF_INET6 is treated as IPv4.
void set_port(struct sockaddr_storage* sa, unsigned port) {
  if (sa->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(static_cast<uint16_t>(port));
}

// Opens a listening socket and announces it to the server. The socket is bound and listening
// before the command goes out, because the server may connect as soon as it has read it. Until the
// socket is stored in the connection near the end, each error path has to close it itself.
PLIXcode active_setup(Connection* conn, int first) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  FtpPortChoice choice;
  Plix_ftp_parse_port_option(data->set.str[STRING_FTPPORT], &choice);

  char host[64];
  unsigned ignored = 0;
  if (!choice.address[0]) {
    struct sockaddr_storage own;
    PLIXcode result = local_address(conn, &own);
    if (result != PLIXE_OK) return result;
    numeric_address(own, host, sizeof host, &ignored);
  } else {
    plix_msnprintf(host, sizeof host, "%s", choice.address);
  }

  DnsEntry* entry = nullptr;
  if (Plix_resolv_blocking(conn, host, 0, &entry) != PLIXRESOLV_RESOLVED || !entry) {
    Plix_failf(data, "Plix_resolv failed, we can not recover!");
    return PLIXE_FTP_PORT_REFUSED;
  }
  struct sockaddr_storage sa;
  std::memset(&sa, 0, sizeof sa);
  plix_socket_t sock = PLIX_SOCKET_BAD;
  int error = 0;
  for (const AddressInfo* ai = entry->addr; ai; ai = ai->next) {
    // Skips an address that would not fit into sa. The first address for which a socket can be
    // created wins, and its bytes are copied because the DNS entry is released after the loop.
    if (ai->addrlen > sizeof sa) continue;
    sock = socket(ai->family, ai->socktype ? ai->socktype : conn->socket_type,
                  ai->protocol);
    if (sock != PLIX_SOCKET_BAD) {
      std::memcpy(&sa, ai->addr, ai->addrlen);
      break;
    }
    error = errno;
  }
  Plix_resolv_unlock(data, entry);
  if (sock == PLIX_SOCKET_BAD) {
    Plix_failf(data, "socket failure: %s", Plix_strerror(conn, error));
    return PLIXE_FTP_PORT_REFUSED;
  }

  // Bind to the first free port of the range (0: any port).
  const socklen_t sa_length = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                       : sizeof(sockaddr_in);
  unsigned port = choice.low;
  bool retried_own_address = false;
  for (;;) {
    set_port(&sa, port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sa_length) == 0) break;
    error = errno;
    // The configured address does not belong to this machine, for example when it names an outer
    // address of a router. The control connection's own address is tried once, from the start of
    // the port range; the flag prevents an endless loop.
    if (error == EADDRNOTAVAIL && !retried_own_address) {
      Plix_failf(data, "bind(port=%i) failed: %s", static_cast<int>(port),
                 Plix_strerror(conn, error));
      struct sockaddr_storage own;
      PLIXcode result = local_address(conn, &own);
      if (result != PLIXE_OK || own.ss_family != sa.ss_family) {
        close(sock);
        return PLIXE_FTP_PORT_REFUSED;
      }
      // This also copies the control connection's port, which does no harm: set_port replaces it
      // at the top of the loop before the next bind.
      sa = own;
      port = choice.low;
      retried_own_address = true;
      continue;
    }
    // Only a port that is taken or not permitted is worth another try with the next number. Other
    // errors would repeat for each port, so they end the search.
    if (error != EADDRINUSE && error != EACCES) {
      Plix_failf(data, "bind(port=%i) failed: %s", static_cast<int>(port),
                 Plix_strerror(conn, error));
      close(sock);
      return PLIXE_FTP_PORT_REFUSED;
    }
    // With a range of 5000 to 5002, ports 5000, 5001 and 5002 are tried; the next increment gives
    // 5003, which is above the upper end, and the set-up fails.
    if (++port > choice.high) {
      Plix_failf(data, "bind() failed, we ran out of ports!");
      close(sock);
      return PLIXE_FTP_PORT_REFUSED;
    }
  }

  struct sockaddr_storage bound;
  std::memset(&bound, 0, sizeof bound);
  socklen_t bound_length = sizeof bound;
  // Needed even though we chose the address: after a bind to port 0 only the system knows the real
  // port, and that is the one the server must be told.
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    Plix_failf(data, "getsockname() failed: %s", Plix_strerror(conn, errno));
    close(sock);
    return PLIXE_FTP_PORT_REFUSED;
  }
  if (listen(sock, 1) != 0) {
    Plix_failf(data, "socket failure: %s", Plix_strerror(conn, errno));
    close(sock);
    return PLIXE_FTP_PORT_REFUSED;
  }

  char address[64];
  unsigned bound_port = 0;
  numeric_address(bound, address, sizeof address, &bound_port);
  // PORT can carry only an IPv4 address, so over IPv6 an earlier decision against EPRT is
  // overruled.
  if (conn->over_ipv6) conn->ftp_use_eprt = true;

  int sent = -1;
  // Sends at most one command: the loop ends as soon as one has gone out. PORT is skipped for IPv6
  // and EPRT once it has been disabled; if nothing remains, sent stays at -1 and the set-up fails
  // below.
  for (int command = first; command <= kPort && sent < 0; ++command) {
    if (command == kEprt && !conn->ftp_use_eprt) continue;
    if (command == kPort && bound.ss_family != AF_INET) continue;
    if (bound.ss_family != AF_INET && bound.ss_family != AF_INET6) continue;
    PLIXcode result;
    if (command == kEprt) {
      // The second field names the address family, 1 for IPv4 and 2 for IPv6.
      result = Plix_nbftpsendf(conn, "%s |%d|%s|%d|", "EPRT",
                               bound.ss_family == AF_INET ? 1 : 2, address,
                               static_cast<int>(bound_port));
    } else {
      char commas[64];
      plix_msnprintf(commas, sizeof commas, "%s", address);
      for (char* c = commas; *c; ++c)
        if (*c == '.') *c = ',';
      // PORT wants the address and the port as comma-separated bytes. Port 50000 is sent as
      // 195,80, since 50000 >> 8 is 195 and the remainder is 80.
      result = Plix_nbftpsendf(conn, "%s %s,%d,%d", "PORT", commas,
                               static_cast<int>(bound_port >> 8),
                               static_cast<int>(bound_port & 0xff));
    }
    if (result != PLIXE_OK) {
      close(sock);
      return result;
    }
    sent = command;
  }
  if (sent < 0) {
    // Neither command fits the address family.
    Plix_failf(data, "Failed to do PORT");
    close(sock);
    return PLIXE_FTP_PORT_REFUSED;
  }
  ftpc.counter1 = sent;
  // After a refused EPRT the slot still holds the first listening socket, which has to be closed
  // before the new one replaces it.
  close_secondary(conn);
  conn->sockets[SECONDARYSOCKET] = sock;
  // The socket is only listening, but there is no connect of our own to wait for. The server's
  // connection is accepted later, in start_data_stream.
  ftpc.data_connected = true;
  ftpc.state = FTP_PORT;
  return PLIXE_OK;
}

// Prefers EPSV, and over IPv6 insists on it, because a 227 reply can name only an IPv4 address.
// counter1 must match the command sent, as pasv_reply reads the reply by it.
PLIXcode passive_setup(Connection* conn) {
  if (conn->over_ipv6) conn->ftp_use_epsv = true;
  const bool epsv = conn->ftp_use_epsv;
  PLIXcode result = Plix_nbftpsendf(conn, "%s", epsv ? "EPSV" : "PASV");
  if (result != PLIXE_OK) return result;
  conn->ftpc.counter1 = epsv ? 0 : 1;
  conn->ftpc.state = FTP_PASV;
  Plix_infof(conn->owner, "Connect data stream passively\n");
  return PLIXE_OK;
}

// Waits for a passive data connection whose connect was still in progress
// (the multi interface does not wait in the connect itself).
PLIXcode finish_data_connect(Connection* conn) {
  EasyHandle* data = conn->owner;
  FtpConn& ftpc = conn->ftpc;
  const plix_socket_t sock = conn->sockets[SECONDARYSOCKET];
  if (ftpc.data_connected || data->set.ftp_use_port || sock == PLIX_SOCKET_BAD)
    return PLIXE_OK;
  for (;;) {
    long left = Plix_timeleft(conn, nullptr, true);
    if (left < 0) {
      Plix_failf(data, "Connection time-out");
      return PLIXE_TIMED_OUT;
    }
    // Waits for the socket to become writable, in slices of at most one second, so that the
    // progress callback runs and can abort while the connect is pending.
    int ready = Plix_socket_ready(PLIX_SOCKET_BAD, sock, left < 1000 ? static_cast<int>(left) : 1000);
    if (ready == 0) {
      if (Plix_pgrsUpdate(conn)) return PLIXE_CALLBACK_ABORT;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // A socket also becomes writable when its connect has failed, so SO_ERROR has to be read to
    // tell the two apart. If the wait or the query itself failed, errno holds the reason.
    if (ready < 0 || getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      error = errno;
    if (error) {
      Plix_failf(data, "Failed to connect the data connection: %s",
                 Plix_strerror(conn, error));
      return PLIXE_CONNECT_FAILED;
    }
    ftpc.data_connected = true;
    return PLIXE_OK;
  }
}

}  // namespace

// Starts the chain once the directory is set. MDTM comes first when a file time is needed, so that
// an unmet time condition can end the request before a data connection is made.
PLIXcode Plix_ftp_after_cwd(Connection* conn) {
  EasyHandle* data = conn->owner;
  if ((data->set.get_filetime || data->set.timecondition) && conn->ftpc.file_name)
    return send_state(conn, FTP_MDTM, "MDTM %s", conn->ftpc.file_name);
  return type_step(conn);
}

// Passes a reply to the handler for the command that is outstanding, as recorded in the state.
// Related states share a handler, which looks at the state again. An unlisted state stops the
// state machine without an error.
PLIXcode Plix_ftp_transfer_reply(Connection* conn, int code) {
  switch (conn->ftpc.state) {
    case FTP_MDTM: return mdtm_reply(conn, code);
    case FTP_TYPE:
    case FTP_LIST_TYPE:
    case FTP_RETR_TYPE:
    case FTP_STOR_TYPE: return type_reply(conn, code);
    case FTP_SIZE:
    case FTP_RETR_SIZE:
    case FTP_STOR_SIZE: return size_reply(conn, code);
    case FTP_REST:
    case FTP_RETR_REST: return rest_reply(conn, code);
    case FTP_PORT: return port_reply(conn, code);
    case FTP_PASV: return pasv_reply(conn, code);
    case FTP_LIST:
    case FTP_RETR: return download_reply(conn, code);
    case FTP_STOR: return upload_reply(conn, code);
    default:
      conn->ftpc.state = FTP_STOP;
      return PLIXE_OK;
  }
}

// Prepares STOR or APPE. It can run twice: a negative offset first asks for the remote size, and
// size_reply then calls again with size_checked set and the offset replaced by that size.
PLIXcode Plix_ftp_upload_setup(Connection* conn, bool size_checked) {
  EasyHandle* data = conn->owner;
  FtpRequest* ftp = Plix_ftp_request(conn);
  FtpConn& ftpc = conn->ftpc;
  const plix_off_t offset = data->resume_from;

  // Before the size check any offset other than zero counts; after it only a positive one does. A
  // remote file that is missing or empty therefore gets an upload from the start.
  if ((offset && !size_checked) || (offset > 0 && size_checked)) {
    if (offset < 0 && !size_checked)
      return send_state(conn, FTP_STOR_SIZE, "SIZE %s", ftpc.file_name);
    data->set.ftp_append = true;

    // Skip what the server has already.
    int seek = 2;
    // A result of 0 means that the stream was moved and 2 that it cannot seek, in which case the
    // data is read and thrown away. Any other value is an error. Without a callback, seek keeps
    // its value 2.
    if (conn->seek_func) seek = conn->seek_func(conn->seek_client, offset, SEEK_SET);
    if (seek != 0 && seek != 2) {
      Plix_failf(data, "Could not seek stream");
      return PLIXE_FTP_REST_REFUSED;
    }
    if (seek == 2) {
      plix_off_t passed = 0;
      while (passed < offset) {
        plix_off_t left = offset - passed;
        std::size_t block = left > static_cast<plix_off_t>(kBufferSize)
                                ? kBufferSize
                                : static_cast<std::size_t>(left);
        std::size_t got = conn->fread_func(data->uploadbuffer, 1, block, conn->fread_in);
        // An early end of the input and a callback that claims more than it was asked for both
        // stop the upload. Accepting either would loop forever or append from the wrong place.
        if (got == 0 || got > block) {
          Plix_failf(data, "Failed to read data");
          return PLIXE_FTP_REST_REFUSED;
        }
        passed += static_cast<plix_off_t>(got);
      }
    }
    if (data->set.infilesize > 0) {
      // A local file of 1000 bytes with an offset of 400 leaves 600 to send, and Plix_ftp_done
      // compares the sent count with that. If nothing is left, the request ends successfully
      // without APPE.
      data->set.infilesize -= offset;
      if (data->set.infilesize <= 0) {
        Plix_infof(data, "File already completely uploaded\n");
        no_transfer(conn);
        ftp->transfer = FTPTRANSFER_NONE;
        ftpc.state = FTP_STOP;
        return PLIXE_OK;
      }
    }
  }
  return send_state(conn, FTP_STOR,
                    data->set.ftp_append ? "APPE %s" : "STOR %s", ftpc.file_name);
}

// Ends the first phase of a request. If the data connection is ready, the transfer command is
// started at once; otherwise needs_do_more asks for a later call to Plix_ftp_do_more. Requests
// without a body get an empty transfer.
PLIXcode Plix_ftp_dophase_done(Connection* conn, bool connected) {
  FtpRequest* ftp = Plix_ftp_request(conn);
  PLIXcode result = PLIXE_OK;
  if (connected) result = Plix_ftp_do_more(conn);
  if (result != PLIXE_OK) {
    close_secondary(conn);
    return result;
  }
  if (ftp->transfer != FTPTRANSFER_BODY)
    no_transfer(conn);
  else if (!connected)
    conn->needs_do_more = true;
  conn->ftpc.control_ok = true;
  return PLIXE_OK;
}

// Drives the state machine one step without blocking. When it reports completion, the data
// connection is passed on as not ready, so a request with a body goes on through needs_do_more.
PLIXcode Plix_ftp_doing(Connection* conn, bool* done) {
  PLIXcode result = Plix_ftp_multi_statemach(conn, done);
  if (result == PLIXE_OK && *done) result = Plix_ftp_dophase_done(conn, false);
  return result;
}

// Second phase: waits for the data connection, then sends TYPE and whatever follows it up to the
// start of the transfer. Any failure closes the data socket, so the caller does not have to.
PLIXcode Plix_ftp_do_more(Connection* conn) {
  EasyHandle* data = conn->owner;
  FtpRequest* ftp = Plix_ftp_request(conn);
  FtpConn& ftpc = conn->ftpc;
  if (!ftp) return PLIXE_OK;
  PLIXcode result = finish_data_connect(conn);
  if (result != PLIXE_OK) {
    close_secondary(conn);
    return result;
  }
  if (ftp->transfer <= FTPTRANSFER_INFO) {
    bool started = true;
    if (data->set.upload) {
      result = type_command(conn, data->set.prefer_ascii, FTP_STOR_TYPE);
    } else {
      // Cleared to "unknown" for each download, so that a size from an earlier request cannot be
      // taken for this one.
      ftp->downloadsize = -1;
      Plix_range_offsets(data);
      // With a range the transfer may be ended before the server has sent the whole file. Its
      // final reply may then not be 226 or 250, and Plix_ftp_done must not treat that as a
      // failure.
      if (data->use_range) ftpc.skip_size_check = true;
      if (data->set.ftp_list_only || !ftpc.file_name) {
        if (ftp->transfer == FTPTRANSFER_BODY)
          result = type_command(conn, true, FTP_LIST_TYPE);
        else
          started = false;
      } else {
        result = type_command(conn, data->set.prefer_ascii, FTP_RETR_TYPE);
      }
    }
    if (result == PLIXE_OK && started) result = Plix_ftp_easy_statemach(conn);
  }
  if (result == PLIXE_OK && ftp->transfer != FTPTRANSFER_BODY) no_transfer(conn);
  if (result != PLIXE_OK) close_secondary(conn);
  return result;
}

// Ends a request: decides whether the control connection can be kept, remembers the directory,
// frees the path data, closes the data socket, reads the final reply, checks the byte count and
// runs the post-transfer commands. The order matters, since the later steps use what the earlier
// ones decided.
PLIXcode Plix_ftp_done(Connection* conn, PLIXcode status, bool premature) {
  EasyHandle* data = conn->owner;
  FtpRequest* ftp = Plix_ftp_request(conn);
  FtpConn& ftpc = conn->ftpc;
  if (!ftp) return PLIXE_OK;

  PLIXcode result = PLIXE_OK;
  switch (status) {
    case PLIXE_OK:
    case PLIXE_ACCESS_DENIED:
    case PLIXE_FTP_BAD_PASV_REPLY:
    case PLIXE_FTP_TYPE_REFUSED:
    case PLIXE_FTP_RETR_REFUSED:
    case PLIXE_WRITE_FAILED:
    case PLIXE_UPLOAD_REFUSED:
    case PLIXE_FTP_PORT_REFUSED:
    case PLIXE_RESUME_FAILED:
    case PLIXE_SIZE_LIMIT:
    case PLIXE_NO_REMOTE_FILE:
      // These outcomes leave the command and reply sequence intact, so the connection can be
      // reused. The result stays PLIXE_OK here; the status itself is not returned. A transfer cut
      // short is handled like the unlisted errors, because replies may still be on their way.
      if (!premature) break;
      [[fallthrough]];
    default:
      ftpc.control_ok = false;
      ftpc.cwd_failed = true;
      conn->close_after = true;
      result = status;
      break;
  }

  // A request that ended inside the directory change (a refused MKD, a
  // failed header delivery) left the server in some directory on the way:
  // it is not known, so nothing is remembered.
  if (ftpc.state == FTP_QUOTE || ftpc.state == FTP_CWD || ftpc.state == FTP_MKD)
    ftpc.cwd_failed = true;

  // Remember the directory for the next request on this connection.
  Plix_cfree(ftpc.previous_path);
  ftpc.previous_path = nullptr;
  int decoded_length = 0;
  char* decoded = plix_easy_unescape(easy_public(data), data->path ? data->path : "",
                                     0, &decoded_length);
  if (decoded) {
    if (!ftpc.cwd_failed) {
      std::size_t file_length = ftpc.file_name ? std::strlen(ftpc.file_name) : 0;
      std::size_t length = std::strlen(decoded);
      // Removes the file name from the decoded path: "dir/sub/file.txt" has 16 bytes and the name
      // 8, which leaves "dir/sub/". The length test keeps the unsigned subtraction from wrapping
      // round.
      std::size_t dir_length = length >= file_length ? length - file_length : 0;
      if (dir_length && data->set.ftp_filemethod != PLIXFTPMETHOD_NOCWD)
        ftpc.previous_path = plix::dup_bytes(decoded, dir_length);
      else
        ftpc.previous_path = plix::dup_text("");
      if (ftpc.previous_path)
        Plix_infof(data, "Remembering we are in dir \"%s\"\n", ftpc.previous_path);
      else if (result == PLIXE_OK)
        result = PLIXE_NO_MEMORY;
    }
    plix_free(decoded);
  } else if (result == PLIXE_OK) {
    result = PLIXE_NO_MEMORY;
  }

  for (int i = 0; i < ftpc.dir_count; ++i) Plix_cfree(ftpc.dir_list[i]);
  Plix_cfree(ftpc.dir_list);
  ftpc.dir_list = nullptr;
  ftpc.dir_count = ftpc.dir_capacity = 0;
  Plix_cfree(ftpc.file_name);
  ftpc.file_name = nullptr;
  // Closed before the final reply is read: in an upload the end of the data connection is what
  // tells the server that the file is complete, so waiting first could block both sides.
  close_secondary(conn);
  ftpc.data_connected = false;

  if (ftp->transfer == FTPTRANSFER_BODY && ftpc.control_ok && ftpc.reply_pending &&
      !premature) {
    // The final reply gets a time limit of its own. The previous value is put back straight after
    // the read, before the result is examined, so that no early return can leave the changed limit
    // in place.
    const long saved = ftpc.reply_timeout_ms;
    ftpc.reply_timeout_ms = kFtpFinalReplyTimeoutMs;
    ssize_t nread = 0;
    int code = 0;
    PLIXcode reply = Plix_GetFTPResponse(&nread, conn, &code);
    ftpc.reply_timeout_ms = saved;
    if (!nread && reply == PLIXE_TIMED_OUT) {
      Plix_failf(data, "control connection looks dead");
      ftpc.control_ok = false;
      conn->close_after = true;
    }
    // Without a complete reply it is unclear what the next bytes on the control connection belong
    // to, so the connection is given up.
    if (reply != PLIXE_OK) {
      ftpc.control_ok = false;
      conn->close_after = true;
      return reply;
    }
    if (!ftpc.skip_size_check && code != 226 && code != 250) {
      Plix_failf(data, "server did not report OK, got %d", code);
      result = PLIXE_PARTIAL_TRANSFER;
    }
  }

  if (result == PLIXE_OK && !premature) {
    const plix_off_t count = *ftp->bytecountp;
    if (data->set.upload) {
      // An unknown size of -1 cannot be checked. Line end conversion changes the number of bytes
      // sent, so the comparison is skipped then too.
      if (data->set.infilesize != -1 && data->set.infilesize != count &&
          !data->set.crlf && ftp->transfer == FTPTRANSFER_BODY) {
        Plix_failf(data, "Uploaded unaligned file size (%lld out of %lld bytes)",
                   static_cast<long long>(count),
                   static_cast<long long>(data->set.infilesize));
        result = PLIXE_PARTIAL_TRANSFER;
      }
    } else if (ftp->transfer == FTPTRANSFER_BODY) {
      const plix_off_t expected = data->req.size;
      // The count may match in three ways. For a size of 1000 with 10 bytes removed by ASCII
      // conversion, both 1000 and 1010 are accepted, and so is the download limit. Only when all
      // three differ is the file partial.
      if (expected != -1 && expected != count &&
          expected + data->ascii_removed != count &&
          data->req.maxdownload != count) {
        Plix_failf(data, "Received only partial file: %lld bytes",
                   static_cast<long long>(count));
        result = PLIXE_PARTIAL_TRANSFER;
      } else if (!ftpc.skip_size_check && !count && data->req.size > 0) {
        Plix_failf(data, "No data was received!");
        result = PLIXE_FTP_RETR_REFUSED;
      }
    }
  }

  ftp->transfer = FTPTRANSFER_BODY;
  ftpc.skip_size_check = false;

  // The commands run only after a complete success, one at a time, each waiting for its reply. The
  // first failure ends the list.
  if (status == PLIXE_OK && result == PLIXE_OK && !premature && data->set.postquote) {
    int i = 0;
    for (const plix_slist* item = data->set.postquote; item; item = item->next, ++i) {
      const char* command = item->data;
      // A leading asterisk marks a command whose refusal is ignored. It is not part of the command
      // and is skipped before sending. A failure to send or to read the reply still counts.
      bool may_fail = command[0] == '*';
      if (may_fail) ++command;
      PLIXcode sent = Plix_ftpsendf(conn, "%s", command);
      if (sent != PLIXE_OK) return sent;
      ssize_t nread = 0;
      int code = 0;
      PLIXcode reply = Plix_GetFTPResponse(&nread, conn, &code);
      if (reply != PLIXE_OK) return reply;
      if (!may_fail && code >= 400) {
        Plix_failf(data, "QUOT string not accepted: %s", command);
        return PLIXE_QUOTE_REFUSED;
      }
    }
  }
  return result;
}
