#ifndef PLIX_TESTS_CORE_SCRIPTED_PEER_H
#define PLIX_TESTS_CORE_SCRIPTED_PEER_H
// A scripted TCP peer on 127.0.0.1 for proxy handshake tests (SOCKS and
// the HTTP CONNECT tunnel). Each accepted connection runs the next script:
// a list of steps, each reading what the client sends (an exact number of
// bytes, or an HTTP head up to its empty line), recording it and then
// writing the step's reply. A reply may be cut into pieces with kPause
// (the peer waits 100 ms between them). After its last step a connection
// is closed, or held open until the client closes (hold), so that the
// client's time limit can be tested. Every wait is bounded; the peer
// stops by itself after 20 seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plixtest {

// Separates the pieces of a reply written with a pause between them.
constexpr char kPause[] = "<pause>";

struct PeerStep {
  std::size_t expect;  // bytes to read; 0 = an HTTP head (through "\r\n\r\n")
  std::string reply;   // bytes to write after it (may be empty)
};

struct PeerScript {
  std::vector<PeerStep> steps;
  bool hold = false;   // keep the connection open after the last step
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<PeerScript> scripts) : scripts_(std::move(scripts)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int accepts() const { return accepts_; }
  // What each step read, over all connections in order.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  bool expired() const {
    return stop_ || std::chrono::steady_clock::now() > deadline_;
  }

  // Waits until conn is readable; false at the end of the peer's time.
  bool wait_readable(int conn) {
    while (!expired()) {
      pollfd p{conn, POLLIN, 0};
      int rc = poll(&p, 1, 50);
      if (rc > 0) return true;
      if (rc < 0) return false;
    }
    return false;
  }

  // Reads one step's input; false when the client closed first.
  bool read_step(int conn, std::size_t expect, std::string* got) {
    char c;
    while (wait_readable(conn)) {
      // One byte at a time: never take bytes of the next step.
      if (recv(conn, &c, 1, 0) != 1) return false;
      got->push_back(c);
      if (expect ? got->size() == expect
                 : got->size() >= 4 && got->compare(got->size() - 4, 4, "\r\n\r\n") == 0)
        return true;
    }
    return false;
  }

  void write_reply(int conn, const std::string& reply) {
    std::size_t start = 0;
    while (start <= reply.size()) {
      std::size_t end = reply.find(kPause, start);
      if (end == std::string::npos) end = reply.size();
      if (end > start) send(conn, reply.data() + start, end - start, MSG_NOSIGNAL);
      if (end == reply.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      start = end + sizeof kPause - 1;
    }
  }

  void serve(int conn, const PeerScript& script) {
    for (const PeerStep& step : script.steps) {
      std::string got;
      bool complete = read_step(conn, step.expect, &got);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(got);
      }
      if (!complete) return;
      write_reply(conn, step.reply);
    }
    if (!script.hold) return;
    char c;
    while (wait_readable(conn) && recv(conn, &c, 1, 0) == 1) {
    }
  }

  void run() {
    for (const PeerScript& script : scripts_) {
      int conn = -1;
      while (conn < 0 && !expired()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) conn = accept(fd_, nullptr, nullptr);
      }
      if (conn < 0) return;
      ++accepts_;
      serve(conn, script);
      close(conn);
    }
  }

  std::vector<PeerScript> scripts_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

}  // namespace plixtest

#endif  // PLIX_TESTS_CORE_SCRIPTED_PEER_H
