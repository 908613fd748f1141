#ifndef PLIX_TESTS_HTTP_SCRIPTED_SERVER_H
#define PLIX_TESTS_HTTP_SCRIPTED_SERVER_H
// A small HTTP server on loopback for request tests. It records every byte
// it receives, reads each request to its end (Content-Length or chunked
// body), answers "100 Continue" when the request expects it and then a
// fixed 200 response with the body "ok" (no body for HEAD), and keeps the
// connection for further requests until the client closes it. One
// connection at a time; it stops by itself after 20 seconds.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace plixtest {

class ScriptedServer {
 public:
  // family: AF_INET (127.0.0.1) or AF_INET6 (::1). receive_buffer, when
  // not 0, limits the socket receive buffer. answer false: each request is
  // read and the connection closed without a word.
  explicit ScriptedServer(int family, int receive_buffer = 0, bool answer = true);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Everything received, on all connections, in order.
  std::string received();
  // Complete requests received.
  int requests();
  int accepts() const { return accepts_; }
  // Waits (at most 5 seconds) until no connection is open.
  void wait_idle();

 private:
  bool expired() const;
  void run();
  bool read_more(int conn, std::string* buffer);
  void serve(int conn);

  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::atomic<int> accepts_{0};
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::string received_;
  int requests_ = 0;
};

}  // namespace plixtest

#endif  // PLIX_TESTS_HTTP_SCRIPTED_SERVER_H
