// The tunnel through an HTTP proxy: one CONNECT round per authentication
// step, each sending the request and reading the reply, until the proxy
// answers 200 or no further round can help.

#include "http/proxy_tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connection.h"
#include "core/header_parse.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "http/chunk.h"
#include "http/http.h"
#include "http/http_auth.h"
#include "http/ntlm.h"
#include "http/request_buffer.h"
#include "plix/mprintf.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

// The time limit of the whole tunnel set-up when no timeout is set.
constexpr long kDefaultTunnelTimeout = 3600000;
// The longest single wait for the proxy's reply.
constexpr long kMaxWaitMs = 1000;

// Reading states of one reply.
enum ReplyState : int {
  REPLY_DONE = 0,     // the reply (or what the proxy sent of it) is read
  REPLY_HEADERS = 1,  // reading header lines
  REPLY_BODY = 2,     // skipping the body of an authentication reply
};

const char* or_empty(const char* text) { return text ? text : ""; }

bool starts_with(const char* line, const char* name) {
  return Plix_raw_nequal(line, name, std::strlen(name));
}

long tunnel_time_limit(const EasyHandle* data) {
  return data->set.timeout > 0 ? data->set.timeout : kDefaultTunnelTimeout;
}

// Milliseconds of the time limit left, counted from the connection's start.
long tunnel_time_left(const Connection* conn) {
  return plixx_ms_left(tunnel_time_limit(conn->owner),
                       plixx_tvdiff(plixx_tvnow(), conn->created_time));
}

// ---- sending ----------------------------------------------------------

// Composes the CONNECT request and sends it in one write.
PLIXcode send_connect(Connection* conn, int sockindex, const char* hostname,
                      unsigned short remote_port) {
  EasyHandle* data = conn->owner;
  // A numeric IPv6 address is written in brackets, or the proxy could not
  // tell it from its port.
  const bool ipv6 = std::strchr(hostname, ':') != nullptr;
  plix::CPtr<char> hostport(plix_maprintf("%s%s%s:%d", ipv6 ? "[" : "", hostname,
                                          ipv6 ? "]" : "", static_cast<int>(remote_port)));
  if (!hostport) return PLIXE_NO_MEMORY;
  if (std::strpbrk(hostport.get(), "\r\n")) {
    Plix_failf(data, "Illegal characters (CR or LF) in the URL");
    return PLIXE_BAD_URL;
  }
  // The Proxy-Authorization line of this request lives only for its
  // round: the handle may have no HttpRequest (first request, FTP).
  char* auth_line = nullptr;
  PLIXcode result =
      Plix_http_output_auth(conn, "CONNECT", hostport.get(), true, nullptr, &auth_line);
  plix::CPtr<char> auth(auth_line);
  if (result != PLIXE_OK) return result;

  plix::CPtr<char> host_line;
  const bool builtin_host = !Plix_http_custom_header(data, "Host:");
  if (builtin_host) {
    host_line.reset(plix_maprintf("Host: %s\r\n", hostport.get()));
    if (!host_line) return PLIXE_NO_MEMORY;
  }
  plix::CPtr<char> agent_line;
  const char* agent = data->set.str[STRING_USERAGENT];
  if (agent && *agent && !Plix_http_custom_header(data, "User-Agent:")) {
    agent_line.reset(plix_maprintf("User-Agent: %s\r\n", agent));
    if (!agent_line) return PLIXE_NO_MEMORY;
  }
  const char* keep_alive = Plix_http_custom_header(data, "Proxy-Connection:")
                               ? ""
                               : "Proxy-Connection: Keep-Alive\r\n";
  const char* version = conn->proxy_kind == PLIXPROXY_HTTP_1_0 ? "1.0" : "1.1";

  RequestBuffer* req = request_buffer_new();
  if (!req) return PLIXE_NO_MEMORY;
  result = request_buffer_addf(&req, "CONNECT %s HTTP/%s\r\n%s%s%s%s", hostport.get(),
                               version, or_empty(host_line.get()), or_empty(auth.get()),
                               or_empty(agent_line.get()), keep_alive);
  if (result == PLIXE_OK) result = Plix_http_append_custom_headers(data, &req, builtin_host, false, false);
  if (result == PLIXE_OK) result = request_buffer_add(&req, "\r\n", 2);
  if (result != PLIXE_OK) return result;  // the buffer is released already

  ssize_t written = 0;
  result = Plix_write(conn, conn->sockets[sockindex], req->data, req->size_used, &written);
  if (result == PLIXE_OK && written >= 0) {
    if (data->set.verbose)
      Plix_debug(data, DEBUG_HEADER_OUT, req->data, static_cast<std::size_t>(written),
                 conn);
    data->info.request_size += written;
    if (static_cast<std::size_t>(written) != req->size_used) result = PLIXE_SEND_FAILED;
  }
  request_buffer_free(req);
  if (result != PLIXE_OK) Plix_failf(data, "Failed sending CONNECT to proxy");
  return result;
}

// ---- reading the reply -------------------------------------------------

struct Reply {
  int state = REPLY_HEADERS;
  plix_off_t content_length = -1;  // body bytes still to skip, -1 not given
  bool chunked = false;
  bool close = false;             // the proxy closes after this reply
  bool error = false;
};

// Interprets one complete header line (ending in its line feed).
PLIXcode header_line(Connection* conn, Reply* reply, char* line, std::size_t length) {
  EasyHandle* data = conn->owner;
  TransferState* k = &data->req;
  if (data->set.verbose) Plix_debug(data, DEBUG_HEADER_IN, line, length, conn);
  int types = WRITE_TO_HEADER | (data->set.include_header ? WRITE_TO_BODY : 0);
  PLIXcode result = Plix_client_write(conn, types, line, length);
  if (result != PLIXE_OK) return result;

  if (line[0] == '\r' || line[0] == '\n') {
    // The end of the headers. Only an authentication reply is worth
    // reading to its end: its connection carries the next round.
    reply->state = REPLY_DONE;
    if (k->httpcode == 407 && !data->authproblem) {
      if (reply->content_length > 0) {
        Plix_infof(data, "Ignore %lld bytes of response-body\n",
                   static_cast<long long>(reply->content_length));
        reply->state = REPLY_BODY;
      } else if (reply->chunked) {
        k->ignorebody = true;
        Plix_infof(data, "%d bytes of chunk left\n", 0);
        reply->state = REPLY_BODY;
      } else if (reply->content_length < 0) {
        // The body ends when the proxy closes: the next round needs a new
        // connection.
        reply->close = true;
      }
    }
    return PLIXE_OK;
  }

  const char saved = line[length - 1];
  line[length - 1] = '\0';
  int minor = 0, code = 0;
  if ((k->httpcode == 401 && starts_with(line, "WWW-Authenticate:")) ||
      (k->httpcode == 407 && starts_with(line, "Proxy-authenticate:"))) {
    result = Plix_http_input_auth(conn, k->httpcode, line);
  } else if (starts_with(line, "Content-Length:")) {
    reply->content_length = std::strtoll(line + 15, nullptr, 10);
  } else if (Plix_compareheader(line, "Connection:", "close")) {
    reply->close = true;
  } else if (Plix_compareheader(line, "Transfer-Encoding:", "chunked")) {
    Plix_infof(data, "CONNECT responded chunked\n");
    reply->chunked = true;
    Plix_httpchunk_init(conn);
  } else if (Plix_compareheader(line, "Proxy-Connection:", "close")) {
    reply->close = true;
  } else if (std::sscanf(line, "HTTP/1.%d %d", &minor, &code) == 2) {
    k->httpcode = code;
    data->info.httpproxycode = code;
  }
  line[length - 1] = saved;
  return result;
}

// Skips read bytes of an authentication reply's body.
void skip_body(Connection* conn, Reply* reply, char* bytes, ssize_t count) {
  EasyHandle* data = conn->owner;
  if (!reply->chunked) {
    reply->content_length -= count;
    if (reply->content_length <= 0) reply->state = REPLY_DONE;
    return;
  }
  ssize_t wrote = 0;
  ChunkResult r = Plix_httpchunk_read(conn, bytes, count, &wrote);
  if (r == CHUNK_RESULT_STOP) {
    Plix_infof(data, "chunk reading DONE\n");
    reply->state = REPLY_DONE;
  } else if (r != CHUNK_RESULT_OK) {
    Plix_failf(data, "Proxy CONNECT reply has a bad chunked body");
    reply->error = true;
  } else {
    Plix_infof(data, "Read %d bytes of chunk, continue\n", static_cast<int>(count));
  }
}

// The bytes of buffer[from, end) up to and including the line feed of the
// first empty line, or all of them when no empty line is complete there.
// line_start is where the line containing buffer[from] begins.
std::size_t through_header_end(const char* buffer, std::size_t line_start,
                               std::size_t from, std::size_t end) {
  std::size_t start = line_start;
  for (std::size_t i = from; i < end; ++i) {
    if (buffer[i] != '\n') continue;
    if (buffer[start] == '\r' || buffer[start] == '\n') return i + 1 - from;
    start = i + 1;
  }
  return end - from;
}

// Reads one reply into the handle's receive buffer. The headers are taken
// from the socket only up to their end, so that after a 200 the first
// bytes of the tunnelled protocol stay in the socket.
PLIXcode read_reply(Connection* conn, plix_socket_t sock, Reply* reply) {
  EasyHandle* data = conn->owner;
  char* buffer = data->buffer;
  std::size_t used = 0;        // header bytes in the buffer
  std::size_t line_start = 0;  // start of the line being collected
  data->req.httpcode = 0;
  data->info.httpproxycode = 0;

  while (reply->state != REPLY_DONE && !reply->error) {
    if (reply->state == REPLY_HEADERS && used >= kBufferSize) {
      Plix_failf(data, "Proxy CONNECT reply headers too large");
      reply->error = true;
      break;
    }
    long left = tunnel_time_left(conn);
    if (left <= 0) {
      Plix_failf(data, "Proxy CONNECT aborted due to timeout");
      reply->error = true;
      break;
    }
    int ready = Plix_socket_ready(sock, PLIX_SOCKET_BAD,
                                  static_cast<int>(left < kMaxWaitMs ? left : kMaxWaitMs));
    if (ready == -1) {
      Plix_failf(data, "Proxy CONNECT aborted due to select/poll error");
      reply->error = true;
      break;
    }
    if (ready) {
      char* into = reply->state == REPLY_BODY ? buffer : buffer + used;
      std::size_t room = reply->state == REPLY_BODY ? kBufferSize : kBufferSize - used;
      if (reply->state == REPLY_BODY && !reply->chunked &&
          reply->content_length < static_cast<plix_off_t>(room))
        room = static_cast<std::size_t>(reply->content_length);
      if (reply->state == REPLY_HEADERS) {
        ssize_t peeked = recv(sock, into, room, MSG_PEEK);
        if (peeked > 0)
          room = through_header_end(buffer, line_start, used,
                                    used + static_cast<std::size_t>(peeked));
      }
      ssize_t count = 0;
      const int rc = Plix_read_plain(sock, into, room, &count);
      if (rc == PLIXE_OK && count == 0) {
        if (data->set.proxyauth && data->authproxy.avail) {
          // The proxy closed after an authentication reply: the next
          // round needs a new connection.
          reply->close = true;
        } else {
          Plix_failf(data, "Proxy CONNECT aborted");
          reply->error = true;
        }
        reply->state = REPLY_DONE;
      } else if (rc == PLIXE_OK && reply->state == REPLY_BODY) {
        skip_body(conn, reply, into, count);
      } else if (rc == PLIXE_OK) {
        used += static_cast<std::size_t>(count);
        while (reply->state == REPLY_HEADERS && line_start < used) {
          char* nl = static_cast<char*>(
              std::memchr(buffer + line_start, '\n', used - line_start));
          if (!nl) break;
          const std::size_t length = static_cast<std::size_t>(nl - buffer) + 1 - line_start;
          PLIXcode result = header_line(conn, reply, buffer + line_start, length);
          if (result != PLIXE_OK) return result;
          line_start += length;
        }
      } else if (rc != -1) {
        reply->state = REPLY_DONE;  // a read error: the reply so far decides
      }
    }
    if (Plix_pgrsUpdate(conn)) return PLIXE_CALLBACK_ABORT;
  }
  return reply->error ? PLIXE_RECEIVE_FAILED : PLIXE_OK;
}

}  // namespace

PLIXcode Plix_proxyCONNECT(Connection* conn, int sockindex, const char* hostname,
                           unsigned short remote_port) {
  EasyHandle* data = conn->owner;
  TransferState* k = &data->req;
  conn->proxy_connect_closed = false;
  bool to_close = false;
  // Each call not resuming a wait runs on a new connection to the proxy:
  // an NTLM exchange of an earlier one (the control connection of an FTP
  // session, for its data connection) cannot go on here.
  if (!conn->tunnel_waiting) conn->proxyntlm = NtlmState{};

  do {
    if (!conn->tunnel_waiting) {
      Plix_infof(data, "Establish HTTP proxy tunnel to %s:%d\n", hostname,
                 static_cast<int>(remote_port));
      // A new URL only asked for this round.
      Plix_cfree(k->newurl);
      k->newurl = nullptr;
      PLIXcode result = send_connect(conn, sockindex, hostname, remote_port);
      if (result != PLIXE_OK) return result;
      conn->tunnel_waiting = true;
    }
    if (tunnel_time_left(conn) <= 0) {
      Plix_failf(data, "Proxy CONNECT aborted due to timeout");
      return PLIXE_RECEIVE_FAILED;
    }
    const plix_socket_t sock = conn->sockets[sockindex];
    if (data->interface_mode == MODE_MULTI &&
        !(Plix_socket_ready(sock, PLIX_SOCKET_BAD, 0) & PLIX_CSELECT_IN))
      return PLIXE_OK;  // called again when the reply is there
    conn->tunnel_waiting = false;

    Reply reply;
    PLIXcode result = read_reply(conn, sock, &reply);
    if (result != PLIXE_OK) return result;
    to_close = reply.close;
    if (data->info.httpproxycode != 200) {
      result = Plix_http_auth_act(conn);
      if (result != PLIXE_OK) return result;
      if (conn->close_after) to_close = true;
    }
    if (to_close && k->newurl) {
      // The next round needs a new connection to the proxy.
      close(sock);
      conn->sockets[sockindex] = PLIX_SOCKET_BAD;
      break;
    }
  } while (k->newurl);

  if (k->httpcode != 200) {
    Plix_failf(data, "Received HTTP code %d from proxy after CONNECT", k->httpcode);
    // Only a closed connection with another round to go is worth a new
    // one; a proxy that closes without that has answered.
    conn->proxy_connect_closed = to_close && k->newurl;
    return PLIXE_RECEIVE_FAILED;
  }
  // The target must never see the proxy's credentials.
  if (HttpRequest* http = Plix_http_request(data)) {
    Plix_cfree(http->proxy_auth_line);
    http->proxy_auth_line = nullptr;
  }
  data->authproxy.done = true;
  Plix_infof(data, "Proxy replied OK to CONNECT request\n");
  k->ignorebody = false;
  return PLIXE_OK;
}
