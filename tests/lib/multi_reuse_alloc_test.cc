// What a reused handle allocates per request under the multi interface,
// against the same requests through the easy interface: a handle re-added
// for each request on its keep-alive connection keeps its entry, its
// completion message and its pipe record, so the multi interface adds no
// allocation of its own to the request.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "alloc_fault.h"
#include "plix/multi.h"
#include "plix/plix.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every request on its connections with a 200 and a 100-byte body,
// keeping them open; one connection at a time. Stops by itself after 20
// seconds.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 4) != 0)
      return;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    deadline_ = Clock::now() + std::chrono::seconds(20);
    thread_ = std::thread([this] { run(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int port() const { return port_; }
  int accepts() const { return accepts_; }

 private:
  bool over() const { return stop_ || Clock::now() > deadline_; }
  void run() {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b');
    while (!over()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++accepts_;
      std::string in;
      char buf[2048];
      while (!over()) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 50) != 1) continue;
        ssize_t got = recv(conn, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
      }
      close(conn);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  Clock::time_point deadline_;
  std::thread thread_;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Runs the added handle to its end with perform and select (at most 10
// seconds); its result.
PLIXcode run_to_end(PLIXM* multi) {
  int running = 1;
  const auto stop = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < stop) {
    while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
    }
    if (running == 0) break;
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int maxfd = -1;
    plix_multi_fdset(multi, &r, &w, &e, &maxfd);
    timeval tv{0, 100000};
    select(maxfd + 1, &r, &w, &e, &tv);
  }
  int left = 0;
  plix_msg* msg = plix_multi_info_read(multi, &left);
  return msg ? msg->data.result : PLIXE_EMPTY_REPLY;
}

class MultiReuseAllocs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(plixtest::install_counting_allocator()); }
};

TEST_F(MultiReuseAllocs, AReaddedRequestAllocatesNoMoreThanAnEasyOne) {
  KeepAliveServer server;
  ASSERT_GT(server.port(), 0);
  constexpr int kWarm = 3;
  constexpr int kMeasured = 5;

  PLIX* easy = plix_easy_init();
  ASSERT_NE(easy, nullptr);
  plix_easy_setopt(easy, PLIXOPT_URL, server.url().c_str());
  plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, discard);
  for (int i = 0; i < kWarm; ++i) ASSERT_EQ(plix_easy_perform(easy), PLIXE_OK);
  plixtest::reset_counts();
  for (int i = 0; i < kMeasured; ++i) ASSERT_EQ(plix_easy_perform(easy), PLIXE_OK);
  const long easy_allocs = plixtest::allocations();
  plix_easy_cleanup(easy);

  PLIXM* multi = plix_multi_init();
  ASSERT_NE(multi, nullptr);
  PLIX* handle = plix_easy_init();
  ASSERT_NE(handle, nullptr);
  plix_easy_setopt(handle, PLIXOPT_URL, server.url().c_str());
  plix_easy_setopt(handle, PLIXOPT_WRITEFUNCTION, discard);
  long multi_allocs = 0;
  for (int i = 0; i < kWarm + kMeasured; ++i) {
    if (i == kWarm) plixtest::reset_counts();
    ASSERT_EQ(plix_multi_add_handle(multi, handle), PLIXM_OK);
    ASSERT_EQ(run_to_end(multi), PLIXE_OK) << i;
    ASSERT_EQ(plix_multi_remove_handle(multi, handle), PLIXM_OK);
  }
  multi_allocs = plixtest::allocations();
  plix_easy_cleanup(handle);
  plix_multi_cleanup(multi);

  EXPECT_EQ(server.accepts(), 2);  // one connection per interface
  EXPECT_LE(multi_allocs, easy_allocs);
}

}  // namespace
