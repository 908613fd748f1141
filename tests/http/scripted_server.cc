// The scripted loopback HTTP server of the request tests.

#include "http/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace plixtest {
namespace {

// Answers HTTP requests on a loopback port from one background thread and records every byte it
// reads. The constructor binds and listens before it starts the thread, so a client can connect as
// soon as it returns. The thread serves one connection at a time: run() accepts, serve() cuts the
// stream into requests, and read_more() fetches bytes and appends them to the record. The record
// and the request count are shared with the test thread under mutex_. Waits are short polls, so
// that the stop flag or the deadline ends the thread soon.
constexpr auto kServerLife = std::chrono::seconds(20);
constexpr char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char kHeadResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether a line of head starts with line_start (case-insensitive).
bool head_has(const std::string& head, const std::string& line_start) {
  // The CRLF in front ties the match to the start of a header line, so the request line itself can
  // never match.
  return lower(head).find("\r\n" + lower(line_start)) != std::string::npos;
}

std::size_t content_length(const std::string& head) {
  std::size_t at = lower(head).find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text, 2 for the CRLF and 15 for the name with its colon.
  // Lowering changes no positions, so the index also fits the original head.
  return std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

// The length of a complete chunked body at the start of body (no
// trailers), or 0 while it is incomplete.
std::size_t chunked_length(const std::string& body) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return 0;
    unsigned long size = std::strtoul(body.c_str() + pos, nullptr, 16);
    pos = eol + 2;
    // For "5\r\nhello\r\n0\r\n\r\n" the first round moves pos to 3 and then to 10; the zero chunk
    // puts it at 13, and the result is 15. A complete body has at least 5 bytes, so 0 is free to
    // mean incomplete.
    if (size == 0) return body.size() >= pos + 2 ? pos + 2 : 0;
    pos += size + 2;
    if (pos > body.size()) return 0;
  }
}

}  // namespace

ScriptedServer::ScriptedServer(int family, int receive_buffer, bool answer)
    : answer_(answer), deadline_(std::chrono::steady_clock::now() + kServerLife) {
  fd_ = socket(family, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listen() because accepted sockets take their buffer size from the listening one.
  if (receive_buffer)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in4;
  }
  // The port was left at 0, so bind picks a free one and getsockname reads it back. On failure fd_
  // becomes -1 and no thread is started.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  // The thread still polls fd_, so it has to be joined before the descriptor is closed.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string ScriptedServer::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int ScriptedServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedServer::wait_idle() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool ScriptedServer::expired() const {
  return stop_ || std::chrono::steady_clock::now() > deadline_;
}

void ScriptedServer::run() {
  while (!expired()) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) continue;
    open_ = true;
    ++accepts_;
    serve(conn);
    close(conn);
    open_ = false;
  }
}

bool ScriptedServer::read_more(int conn, std::string* buffer) {
  while (!expired()) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char chunk[65536];
    ssize_t n = recv(conn, chunk, sizeof chunk, 0);
    // Both an orderly close and an error end the connection; serve() then returns without counting
    // the unfinished request.
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<std::size_t>(n));
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

void ScriptedServer::serve(int conn) {
  std::string buffer;
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(conn, &buffer)) return;
    const std::string head = buffer.substr(0, end + 2);
    // Only the head and its empty line are removed; body bytes that arrived with them stay for the
    // length check below.
    buffer.erase(0, end + 4);
    if (head_has(head, "Expect: 100-continue"))
      send(conn, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    std::size_t body;
    if (head_has(head, "Transfer-Encoding: chunked")) {
      while ((body = chunked_length(buffer)) == 0)
        if (!read_more(conn, &buffer)) return;
    } else {
      body = content_length(head);
      while (buffer.size() < body)
        if (!read_more(conn, &buffer)) return;
    }
    // Whatever follows the body is kept as the start of the next request on this connection.
    buffer.erase(0, body);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the answer is sent, so a client that has its response already finds its
      // request in the count.
      ++requests_;
    }
    if (!answer_) return;
    const char* answer = head.compare(0, 5, "HEAD ") == 0 ? kHeadResponse : kResponse;
    send(conn, answer, std::strlen(answer), MSG_NOSIGNAL);
  }
}

}  // namespace plixtest
