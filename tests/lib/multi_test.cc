// The multi interface against a small threaded HTTP server on loopback:
// transfers driven by plix_multi_perform with select(), and by the socket
// and timer callbacks with poll(); messages, cache growth, deadlines and
// the sharing of one connection by pipelined handles.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/conncache.h"
#include "core/loopback_dns.h"
#include "easy_handle.h"
#include "multi_handle.h"
#include "plix/multi.h"
#include "plix/plix.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every request "GET /<n>" with a body of n bytes ('a' + n % 26),
// on any number of connections at once, keeping connections open. Stops
// by itself after 20 seconds.
class BodyServer {
 public:
  BodyServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    deadline_ = Clock::now() + std::chrono::seconds(20);
    acceptor_ = std::thread([this] { run(); });
  }

  ~BodyServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    if (fd_ >= 0) close(fd_);
  }

  int port() const { return port_; }
  int accepts() const { return accepts_; }
  int requests() const { return requests_; }
  std::string url(int size) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(size);
  }

 private:
  bool over() const { return stop_ || Clock::now() > deadline_; }

  void run() {
    while (!over()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++accepts_;
      workers_.emplace_back([this, conn] { serve(conn); });
    }
  }

  void serve(int conn) {
    std::string in;
    char buf[4096];
    while (!over()) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string request = in.substr(0, end);
        in.erase(0, end + 4);
        ++requests_;
        int size = std::atoi(request.c_str() + request.find('/') + 1);
        std::string body(static_cast<std::size_t>(size), static_cast<char>('a' + size % 26));
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                            "\r\n\r\n" + body;
        if (send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
          close(conn);
          return;
        }
      }
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      ssize_t got = recv(conn, buf, sizeof buf, 0);
      if (got <= 0) break;
      in.append(buf, static_cast<std::size_t>(got));
    }
    close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::atomic<int> requests_{0};
  Clock::time_point deadline_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Transfer {
  PLIX* easy = nullptr;
  std::string body;
  int size = 0;
};

std::vector<std::unique_ptr<Transfer>> make_transfers(PLIXM* multi, const BodyServer& server,
                                                      const std::vector<int>& sizes) {
  std::vector<std::unique_ptr<Transfer>> out;
  for (int size : sizes) {
    auto t = std::make_unique<Transfer>();
    t->size = size;
    t->easy = plix_easy_init();
    plix_easy_setopt(t->easy, PLIXOPT_URL, server.url(size).c_str());
    plix_easy_setopt(t->easy, PLIXOPT_WRITEFUNCTION, collect);
    plix_easy_setopt(t->easy, PLIXOPT_WRITEDATA, &t->body);
    EXPECT_EQ(plix_multi_add_handle(multi, t->easy), PLIXM_OK);
    out.push_back(std::move(t));
  }
  return out;
}

// Drives the multi handle with fdset and select until nothing runs (at
// most 10 seconds).
void run_with_select(PLIXM* multi) {
  int running = 1;
  const auto stop = Clock::now() + std::chrono::seconds(10);
  while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
  }
  while (running > 0 && Clock::now() < stop) {
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int maxfd = -1;
    ASSERT_EQ(plix_multi_fdset(multi, &r, &w, &e, &maxfd), PLIXM_OK);
    long timeout = -1;
    ASSERT_EQ(plix_multi_timeout(multi, &timeout), PLIXM_OK);
    if (timeout < 0 || timeout > 100) timeout = 100;
    timeval tv{0, static_cast<suseconds_t>(timeout * 1000)};
    select(maxfd + 1, &r, &w, &e, &tv);
    while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
    }
  }
  EXPECT_EQ(running, 0);
}

// Reads every completion message: handle -> result, checking each handle
// reports once.
std::map<PLIX*, PLIXcode> read_messages(PLIXM* multi) {
  std::map<PLIX*, PLIXcode> results;
  int left = -1;
  while (plix_msg* msg = plix_multi_info_read(multi, &left)) {
    EXPECT_EQ(msg->msg, PLIXMSG_DONE);
    EXPECT_TRUE(results.emplace(msg->easy_handle, msg->data.result).second);
  }
  EXPECT_EQ(left, 0);
  return results;
}

void finish(PLIXM* multi, std::vector<std::unique_ptr<Transfer>>& transfers) {
  for (auto& t : transfers) {
    EXPECT_EQ(plix_multi_remove_handle(multi, t->easy), PLIXM_OK);
    plix_easy_cleanup(t->easy);
  }
  EXPECT_EQ(plix_multi_cleanup(multi), PLIXM_OK);
}

class Multi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plix_global_init(PLIX_GLOBAL_ALL); }
};

TEST_F(Multi, PerformDrivesEveryHandleToOneMessage) {
  BodyServer server;
  ASSERT_GT(server.port(), 0);
  PLIXM* multi = plix_multi_init();
  ASSERT_NE(multi, nullptr);
  auto transfers = make_transfers(multi, server, {0, 1, 16385, 100000});
  run_with_select(multi);

  auto results = read_messages(multi);
  ASSERT_EQ(results.size(), transfers.size());
  for (auto& t : transfers) {
    EXPECT_EQ(results[t->easy], PLIXE_OK);
    EXPECT_EQ(t->body, std::string(static_cast<std::size_t>(t->size),
                                   static_cast<char>('a' + t->size % 26)));
  }
  EXPECT_EQ(plix_multi_info_read(multi, nullptr), nullptr);
  finish(multi, transfers);
}

TEST_F(Multi, BadHandlesAndOptionsAreRefused) {
  PLIXM* multi = plix_multi_init();
  PLIX* easy = plix_easy_init();
  EXPECT_EQ(plix_multi_add_handle(nullptr, easy), PLIXM_INVALID_MULTI);
  EXPECT_EQ(plix_multi_add_handle(multi, nullptr), PLIXM_INVALID_EASY);
  EXPECT_EQ(plix_multi_add_handle(multi, easy), PLIXM_OK);
  EXPECT_EQ(plix_multi_add_handle(multi, easy), PLIXM_INVALID_EASY);
  PLIXM* other = plix_multi_init();
  EXPECT_EQ(plix_multi_add_handle(other, easy), PLIXM_INVALID_EASY);
  EXPECT_EQ(plix_multi_remove_handle(other, easy), PLIXM_INVALID_EASY);
  EXPECT_EQ(plix_multi_setopt(multi, static_cast<PLIXMoption>(99), 1L),
            PLIXM_INVALID_OPTION);
  EXPECT_EQ(plix_multi_assign(multi, 12345, nullptr), PLIXM_INVALID_SOCKET);
  long timeout = 0;
  EXPECT_EQ(plix_multi_timeout(nullptr, &timeout), PLIXM_INVALID_MULTI);
  EXPECT_EQ(plix_multi_info_read(nullptr, nullptr), nullptr);
  EXPECT_EQ(plix_multi_remove_handle(multi, easy), PLIXM_OK);
  EXPECT_EQ(plix_multi_cleanup(other), PLIXM_OK);
  EXPECT_EQ(plix_multi_cleanup(multi), PLIXM_OK);
  plix_easy_cleanup(easy);
}

TEST_F(Multi, TheSharedCacheGrowsWithTheHandlesUpToTheLimit) {
  for (long limit : {0L, 8L}) {
    PLIXM* multi = plix_multi_init();
    if (limit) plix_multi_setopt(multi, PLIXMULTI_CACHE_LIMIT, limit);
    std::vector<PLIX*> handles;
    for (int i = 0; i < 3; ++i) {
      handles.push_back(plix_easy_init());
      ASSERT_EQ(plix_multi_add_handle(multi, handles.back()), PLIXM_OK);
    }
    EXPECT_EQ(multi_from(multi)->connc->count, limit ? 10 : 12) << limit;
    for (PLIX* easy : handles) {
      plix_multi_remove_handle(multi, easy);
      plix_easy_cleanup(easy);
    }
    plix_multi_cleanup(multi);
  }
}

TEST_F(Multi, DeadlinesKeepTheEarliestAndReportIt) {
  PLIXM* multi = plix_multi_init();
  long timeout = 0;
  ASSERT_EQ(plix_multi_timeout(multi, &timeout), PLIXM_OK);
  EXPECT_EQ(timeout, -1);

  PLIX* easy = plix_easy_init();
  ASSERT_EQ(plix_multi_add_handle(multi, easy), PLIXM_OK);
  ASSERT_EQ(plix_multi_timeout(multi, &timeout), PLIXM_OK);
  EXPECT_GE(timeout, 0);
  EXPECT_LE(timeout, 1);

  EasyHandle* data = easy_from(easy);
  Plix_expire(data, 0);
  ASSERT_EQ(plix_multi_timeout(multi, &timeout), PLIXM_OK);
  EXPECT_EQ(timeout, -1);

  Plix_expire(data, 5000);
  const timeval first = data->expiretime;
  Plix_expire(data, 60000);  // later: no change
  EXPECT_EQ(data->expiretime.tv_sec, first.tv_sec);
  EXPECT_EQ(data->expiretime.tv_usec, first.tv_usec);
  Plix_expire(data, 200);  // earlier: replaces
  ASSERT_EQ(plix_multi_timeout(multi, &timeout), PLIXM_OK);
  EXPECT_GT(timeout, 0);
  EXPECT_LE(timeout, 200);

  plix_multi_remove_handle(multi, easy);
  plix_easy_cleanup(easy);
  plix_multi_cleanup(multi);
}

// The application side of the socket-driven mode: what to watch, and the
// deadline last asked for.
struct EventLoop {
  std::map<plix_socket_t, int> watched;
  long timeout_ms = -1;
  int timer_calls = 0;
  int socket_calls = 0;
};

int on_socket(PLIX*, plix_socket_t s, int action, void* user, void*) {
  auto* loop = static_cast<EventLoop*>(user);
  ++loop->socket_calls;
  if (action == PLIX_POLL_REMOVE)
    loop->watched.erase(s);
  else
    loop->watched[s] = action;
  return 0;
}

int on_timer(PLIXM*, long timeout_ms, void* user) {
  auto* loop = static_cast<EventLoop*>(user);
  loop->timeout_ms = timeout_ms;
  ++loop->timer_calls;
  return 0;
}

void use_event_loop(PLIXM* multi, EventLoop* loop) {
  plix_multi_setopt(multi, PLIXMULTI_SOCKET_CALLBACK, on_socket);
  plix_multi_setopt(multi, PLIXMULTI_SOCKET_DATA, loop);
  plix_multi_setopt(multi, PLIXMULTI_TIMER_CALLBACK, on_timer);
  plix_multi_setopt(multi, PLIXMULTI_TIMER_DATA, loop);
}

// Drives the multi handle with poll() on the sockets the callbacks asked
// for until nothing runs (at most 10 seconds).
void run_with_sockets(PLIXM* multi, EventLoop& loop, int running) {
  const auto stop = Clock::now() + std::chrono::seconds(10);
  while (running > 0 && Clock::now() < stop) {
    std::vector<pollfd> fds;
    for (auto& [s, action] : loop.watched)
      fds.push_back({s, static_cast<short>(((action & PLIX_POLL_IN) ? POLLIN : 0) |
                                           ((action & PLIX_POLL_OUT) ? POLLOUT : 0)),
                     0});
    int wait = loop.timeout_ms < 0 || loop.timeout_ms > 100 ? 100
                                                            : static_cast<int>(loop.timeout_ms);
    int n = poll(fds.data(), fds.size(), wait);
    if (n <= 0) {
      ASSERT_LE(plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running),
                PLIXM_OK);
      continue;
    }
    for (const pollfd& p : fds) {
      int events = 0;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) events |= PLIX_CSELECT_IN;
      if (p.revents & POLLOUT) events |= PLIX_CSELECT_OUT;
      if (events) {
        ASSERT_LE(plix_multi_socket_action(multi, p.fd, events, &running), PLIXM_OK);
      }
    }
  }
  EXPECT_EQ(running, 0);
}

TEST_F(Multi, SocketCallbacksDriveTransfersToTheEnd) {
  BodyServer server;
  ASSERT_GT(server.port(), 0);
  PLIXM* multi = plix_multi_init();
  EventLoop loop;
  use_event_loop(multi, &loop);
  auto transfers = make_transfers(multi, server, {10, 20000, 70000});
  EXPECT_GE(loop.timer_calls, 1);

  int running = static_cast<int>(transfers.size());
  // A socket the library does not know is ignored; deadlines still run.
  ASSERT_LE(plix_multi_socket_action(multi, 987654, PLIX_CSELECT_IN, &running),
            PLIXM_OK);
  run_with_sockets(multi, loop, running);
  auto results = read_messages(multi);
  ASSERT_EQ(results.size(), transfers.size());
  for (auto& t : transfers) {
    EXPECT_EQ(results[t->easy], PLIXE_OK);
    EXPECT_EQ(t->body.size(), static_cast<std::size_t>(t->size));
  }
  finish(multi, transfers);
  EXPECT_TRUE(loop.watched.empty());
}

// Runs one added handle to its end in the socket-driven mode, asserting
// that no wait ever runs out on a deadline: the timer callback asks for 0
// (run now) or names a time limit far ahead, and every poll finds a socket
// ready. Returns the handle's result.
PLIXcode run_without_waits(PLIXM* multi, EventLoop& loop) {
  int running = 1;
  for (int calls = 0; running > 0 && calls < 100; ++calls) {
    if (loop.timeout_ms == 0) {
      loop.timeout_ms = -1;
      EXPECT_LE(plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running), PLIXM_OK);
      continue;
    }
    EXPECT_TRUE(loop.timeout_ms < 0 || loop.timeout_ms >= 1000) << loop.timeout_ms;
    std::vector<pollfd> fds;
    for (auto& [s, action] : loop.watched)
      fds.push_back({s, static_cast<short>(((action & PLIX_POLL_IN) ? POLLIN : 0) |
                                           ((action & PLIX_POLL_OUT) ? POLLOUT : 0)),
                     0});
    if (fds.empty()) {
      ADD_FAILURE() << "nothing to wait on";
      break;
    }
    if (poll(fds.data(), fds.size(), 5000) <= 0) {
      ADD_FAILURE() << "a wait ran out";
      break;
    }
    for (const pollfd& p : fds) {
      int events = 0;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) events |= PLIX_CSELECT_IN;
      if (p.revents & POLLOUT) events |= PLIX_CSELECT_OUT;
      if (events) {
        EXPECT_LE(plix_multi_socket_action(multi, p.fd, events, &running), PLIXM_OK);
      }
    }
  }
  EXPECT_EQ(running, 0);
  int left = 0;
  plix_msg* msg = plix_multi_info_read(multi, &left);
  return msg ? msg->data.result : PLIXE_EMPTY_REPLY;
}

// One handle re-added after each transfer, the way an application reuses
// it: the timer callback is told 0 on every add, every step that can go on
// goes on in the same call, and so no wait ever runs out on a deadline. The
// keep-alive connection serves every request, and its socket stays watched
// from one request to the next: the socket callback speaks only when the
// wanted events change, and once more when the handle is closed.
TEST_F(Multi, StepsThatNeedNoWaitGoOnAtOnce) {
  BodyServer server;
  ASSERT_GT(server.port(), 0);
  PLIXM* multi = plix_multi_init();
  EventLoop loop;
  use_event_loop(multi, &loop);
  std::string body;
  PLIX* easy = plix_easy_init();
  plix_easy_setopt(easy, PLIXOPT_URL, server.url(300).c_str());
  plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(easy, PLIXOPT_WRITEDATA, &body);
  const int kRounds = 20;
  int first_round_calls = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    loop.timeout_ms = -1;
    ASSERT_EQ(plix_multi_add_handle(multi, easy), PLIXM_OK);
    ASSERT_EQ(loop.timeout_ms, 0);
    EXPECT_EQ(run_without_waits(multi, loop), PLIXE_OK);
    ASSERT_EQ(plix_multi_remove_handle(multi, easy), PLIXM_OK);
    if (round == 0) first_round_calls = loop.socket_calls;
  }
  EXPECT_EQ(body, std::string(300u * kRounds, static_cast<char>('a' + 300 % 26)));
  EXPECT_EQ(server.accepts(), 1);
  EXPECT_EQ(server.requests(), kRounds);
  // The socket is watched all along (the first request announces it).
  EXPECT_EQ(loop.socket_calls, first_round_calls);
  EXPECT_EQ(loop.watched.size(), 1u);
  plix_easy_cleanup(easy);
  EXPECT_TRUE(loop.watched.empty());
  plix_multi_cleanup(multi);
}

// A server that answers one request per connection as if it kept the
// connection, then closes it. Stops by itself after 10 seconds.
class OneShotServer {
 public:
  OneShotServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0)
      return;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const auto stop = Clock::now() + std::chrono::seconds(10);
      while (!stop_ && Clock::now() < stop) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        ++accepts_;
        std::string in;
        char buf[1024];
        while (in.find("\r\n\r\n") == std::string::npos) {
          pollfd c{conn, POLLIN, 0};
          if (poll(&c, 1, 2000) != 1) break;
          ssize_t got = recv(conn, buf, sizeof buf, 0);
          if (got <= 0) break;
          in.append(buf, static_cast<std::size_t>(got));
        }
        static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        send(conn, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        close(conn);
      }
    });
  }
  ~OneShotServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepts() const { return accepts_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::thread thread_;
};

// The server closes each connection while it waits idle in the cache with
// its socket still watched: the application is told to stop watching it
// (the close makes it readable), the next request goes out on a new
// connection, and a new socket that gets the old one's number is announced
// again. In the end nothing is left watched.
TEST_F(Multi, AWatchedIdleSocketClosedByThePeerIsDropped) {
  OneShotServer server;
  ASSERT_GT(server.port(), 0);
  PLIXM* multi = plix_multi_init();
  EventLoop loop;
  use_event_loop(multi, &loop);
  std::string body;
  PLIX* easy = plix_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  plix_easy_setopt(easy, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(easy, PLIXOPT_WRITEDATA, &body);
  const int kRounds = 5;
  int idle_closes = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The peer's close reaches the watched idle socket before the next
    // add (unless the transfer already read the close and dropped it).
    if (!loop.watched.empty()) {
      ++idle_closes;
      ASSERT_EQ(loop.watched.size(), 1u);
      pollfd p{loop.watched.begin()->first, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1);
      int running = 0;
      ASSERT_EQ(plix_multi_socket_action(multi, p.fd, PLIX_CSELECT_IN, &running), PLIXM_OK);
      EXPECT_TRUE(loop.watched.empty());
    }
    ASSERT_EQ(plix_multi_add_handle(multi, easy), PLIXM_OK);
    EXPECT_EQ(run_without_waits(multi, loop), PLIXE_OK);
    ASSERT_EQ(plix_multi_remove_handle(multi, easy), PLIXM_OK);
  }
  std::string expected;
  for (int round = 0; round < kRounds; ++round) expected += "ok";
  EXPECT_EQ(body, expected);
  EXPECT_EQ(server.accepts(), kRounds);
  EXPECT_GE(idle_closes, 1);
  plix_easy_cleanup(easy);
  EXPECT_TRUE(loop.watched.empty());
  plix_multi_cleanup(multi);
}

// Driven by perform, or by the socket callbacks, in which the handles of
// a pipe hand their one socket on to each other.
TEST_F(Multi, PipelinedHandlesShareOneConnection) {
  for (bool sockets : {false, true}) {
    SCOPED_TRACE(sockets ? "socket callbacks" : "perform");
    BodyServer server;
    ASSERT_GT(server.port(), 0);
    PLIXM* multi = plix_multi_init();
    plix_multi_setopt(multi, PLIXMULTI_PIPELINING, 1L);
    EventLoop loop;
    if (sockets) use_event_loop(multi, &loop);
    auto drive = [&](int count) {
      if (sockets)
        run_with_sockets(multi, loop, count);
      else
        run_with_select(multi);
    };
    // A first transfer tells the library that the server speaks HTTP/1.1.
    auto first = make_transfers(multi, server, {5});
    drive(1);
    ASSERT_EQ(read_messages(multi).size(), 1u);

    // Small bodies arrive together, larger ones in many reads from the socket.
    auto transfers = make_transfers(multi, server, {1, 2, 3, 4, 5, 6, 7, 30000, 70000});
    drive(9);
    auto results = read_messages(multi);
    ASSERT_EQ(results.size(), transfers.size());
    for (auto& t : transfers) {
      EXPECT_EQ(results[t->easy], PLIXE_OK);
      EXPECT_EQ(t->body, std::string(static_cast<std::size_t>(t->size),
                                     static_cast<char>('a' + t->size % 26)));
    }
    EXPECT_EQ(server.accepts(), 1);
    EXPECT_EQ(server.requests(), 10);
    for (auto& t : transfers) {
      EXPECT_EQ(plix_multi_remove_handle(multi, t->easy), PLIXM_OK);
      plix_easy_cleanup(t->easy);
    }
    finish(multi, first);
    EXPECT_TRUE(loop.watched.empty());
  }
}

// A handle held back by a receive cap waits on no socket: its deadline
// alone must bring it back, in both ways of driving the multi handle. The
// loops below trust the library's waits and fail when it offers none.
TEST_F(Multi, RateLimitedHandlesComeBackByTheirDeadline) {
  constexpr int kSize = 60000;
  constexpr plix_off_t kCap = 40000;
  for (bool sockets : {false, true}) {
    SCOPED_TRACE(sockets ? "socket callbacks" : "perform");
    BodyServer server;
    ASSERT_GT(server.port(), 0);
    PLIXM* multi = plix_multi_init();
    EventLoop loop;
    if (sockets) use_event_loop(multi, &loop);
    auto transfers = make_transfers(multi, server, {kSize});
    plix_easy_setopt(transfers[0]->easy, PLIXOPT_MAX_RECV_SPEED_LARGE, kCap);
    const MultiEntry* entry = easy_from(transfers[0]->easy)->multi_entry;

    bool limited = false;
    int running = 1;
    const auto start = Clock::now();
    const auto stop = start + std::chrono::seconds(10);
    if (sockets) plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
    while (running > 0 && Clock::now() < stop) {
      limited = limited || entry->state == MSTATE_RATE_LIMITED;
      if (sockets) {
        std::vector<pollfd> fds;
        for (auto& [s, action] : loop.watched)
          fds.push_back({s, static_cast<short>(((action & PLIX_POLL_IN) ? POLLIN : 0) |
                                               ((action & PLIX_POLL_OUT) ? POLLOUT : 0)),
                         0});
        const bool timer_due = loop.timeout_ms >= 0;
        if (fds.empty() && !timer_due) {
          ADD_FAILURE() << "nothing to wait for in state " << entry->state;
          break;
        }
        int wait = timer_due ? static_cast<int>(loop.timeout_ms) : 1000;
        loop.timeout_ms = -1;  // each deadline is announced once
        if (poll(fds.data(), fds.size(), wait) <= 0) {
          plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
          continue;
        }
        for (const pollfd& p : fds) {
          int events = 0;
          if (p.revents & (POLLIN | POLLHUP | POLLERR)) events |= PLIX_CSELECT_IN;
          if (p.revents & POLLOUT) events |= PLIX_CSELECT_OUT;
          if (events) plix_multi_socket_action(multi, p.fd, events, &running);
        }
      } else {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int maxfd = -1;
        long timeout = -1;
        plix_multi_fdset(multi, &r, &w, &e, &maxfd);
        plix_multi_timeout(multi, &timeout);
        if (maxfd < 0 && timeout < 0) {
          ADD_FAILURE() << "nothing to wait for in state " << entry->state;
          break;
        }
        if (timeout < 0) timeout = 1000;
        timeval tv{timeout / 1000, static_cast<suseconds_t>((timeout % 1000) * 1000)};
        select(maxfd + 1, &r, &w, &e, &tv);
        while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
        }
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(running, 0);
    EXPECT_TRUE(limited);
    EXPECT_EQ(transfers[0]->body.size(), static_cast<std::size_t>(kSize));
    // The cap holds: the average stays near it.
    EXPECT_GT(seconds, 0.8 * kSize / kCap);
    finish(multi, transfers);
  }
}

// Handles that end without a connection: an unsupported scheme fails at once.
std::vector<PLIX*> add_failing_handles(PLIXM* multi, int count) {
  std::vector<PLIX*> out;
  for (int i = 0; i < count; ++i) {
    PLIX* easy = plix_easy_init();
    plix_easy_setopt(easy, PLIXOPT_URL, "nosuch://127.0.0.1/");
    EXPECT_EQ(plix_multi_add_handle(multi, easy), PLIXM_OK);
    out.push_back(easy);
  }
  return out;
}

TEST_F(Multi, RemovingAHandleTakesItsUnreadMessageAlong) {
  PLIXM* multi = plix_multi_init();
  std::vector<PLIX*> handles = add_failing_handles(multi, 3);
  int running = 1;
  for (int i = 0; i < 10 && running; ++i) plix_multi_perform(multi, &running);
  ASSERT_EQ(running, 0);
  ASSERT_EQ(plix_multi_remove_handle(multi, handles[0]), PLIXM_OK);
  int left = -1;
  plix_msg* msg = plix_multi_info_read(multi, &left);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->easy_handle, handles[1]);
  EXPECT_EQ(msg->data.result, PLIXE_PROTOCOL_UNSUPPORTED);
  EXPECT_EQ(left, 1);
  ASSERT_NE(plix_multi_info_read(multi, &left), nullptr);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(plix_multi_info_read(multi, &left), nullptr);
  for (PLIX* easy : handles) {
    plix_multi_remove_handle(multi, easy);
    plix_easy_cleanup(easy);
  }
  plix_multi_cleanup(multi);
}

int refuse_seek(void*, plix_off_t, int) { return PLIX_SEEKFUNC_FAIL; }

// A request that fails while it is being started ends its connection too:
// what was sent on it is unknown, so no later request may reuse it.
TEST_F(Multi, AFailedRequestStartClosesItsConnection) {
  BodyServer server;
  ASSERT_GT(server.port(), 0);
  PLIXM* multi = plix_multi_init();
  auto first = make_transfers(multi, server, {3});
  run_with_select(multi);
  ASSERT_EQ(read_messages(multi)[first[0]->easy], PLIXE_OK);

  // An upload resumed through a seek callback that refuses.
  auto failing = make_transfers(multi, server, {4});
  PLIX* put = failing[0]->easy;
  plix_easy_setopt(put, PLIXOPT_UPLOAD, 1L);
  plix_easy_setopt(put, PLIXOPT_INFILESIZE_LONG, 100L);
  plix_easy_setopt(put, PLIXOPT_RESUME_FROM_LONG, 10L);
  plix_easy_setopt(put, PLIXOPT_SEEKFUNCTION, refuse_seek);
  run_with_select(multi);
  ASSERT_EQ(read_messages(multi)[put], PLIXE_READ_FAILED);
  EXPECT_EQ(server.accepts(), 1);

  auto last = make_transfers(multi, server, {5});
  run_with_select(multi);
  EXPECT_EQ(read_messages(multi)[last[0]->easy], PLIXE_OK);
  EXPECT_EQ(server.accepts(), 2);
  for (auto* list : {&failing, &last})
    for (auto& t : *list) {
      plix_multi_remove_handle(multi, t->easy);
      plix_easy_cleanup(t->easy);
    }
  finish(multi, first);
}

// Removed in the middle of its body, a handle ends its request early: the
// application is told to stop watching its socket, and the connection,
// with the rest of the body still on its way, is closed, not kept.
TEST_F(Multi, RemovingAHandleMidTransferClosesItsConnection) {
  BodyServer server;
  ASSERT_GT(server.port(), 0);
  PLIXM* multi = plix_multi_init();
  EventLoop loop;
  use_event_loop(multi, &loop);
  auto transfers = make_transfers(multi, server, {3000000});
  int running = 1;
  const auto stop = Clock::now() + std::chrono::seconds(10);
  plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
  while (transfers[0]->body.empty() && running > 0 && Clock::now() < stop) {
    std::vector<pollfd> fds;
    for (auto& [s, action] : loop.watched)
      fds.push_back({s, static_cast<short>(((action & PLIX_POLL_IN) ? POLLIN : 0) |
                                           ((action & PLIX_POLL_OUT) ? POLLOUT : 0)),
                     0});
    if (poll(fds.data(), fds.size(), 10) <= 0) {
      plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    for (const pollfd& p : fds)
      if (p.revents) plix_multi_socket_action(multi, p.fd, PLIX_CSELECT_IN, &running);
  }
  ASSERT_FALSE(transfers[0]->body.empty());
  ASSERT_LT(transfers[0]->body.size(), 3000000u);
  ASSERT_FALSE(loop.watched.empty());
  EXPECT_EQ(plix_multi_remove_handle(multi, transfers[0]->easy), PLIXM_OK);
  EXPECT_TRUE(loop.watched.empty());
  EXPECT_EQ(plix_multi_info_read(multi, nullptr), nullptr);
  plix_easy_cleanup(transfers[0]->easy);
  transfers.clear();

  auto next = make_transfers(multi, server, {7});
  run_with_select(multi);
  EXPECT_EQ(read_messages(multi)[next[0]->easy], PLIXE_OK);
  EXPECT_EQ(next[0]->body, "hhhhhhh");
  EXPECT_EQ(server.accepts(), 2);
  finish(multi, next);
}

TEST_F(Multi, ClosingAnAddedHandleRemovesItFirst) {
  BodyServer server;
  PLIXM* multi = plix_multi_init();
  auto transfers = make_transfers(multi, server, {100});
  int running = 0;
  plix_multi_perform(multi, &running);
  plix_easy_cleanup(transfers[0]->easy);
  EXPECT_EQ(plix_multi_perform(multi, &running), PLIXM_OK);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(plix_multi_info_read(multi, nullptr), nullptr);
  EXPECT_EQ(plix_multi_cleanup(multi), PLIXM_OK);
}

#ifdef PLIX_USE_CARES
// A lookup in progress: its UDP socket is watched through the socket
// callback and its time-outs through the timer, and a handle removed or
// closed in the middle of it takes the lookup and the watch along.
TEST_F(Multi, LookupInProgressIsWatchedAndEndsWithItsHandle) {
  plixtest::LoopbackDns silent(std::map<std::string, std::string>{}, true);
  for (bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead);
    PLIXM* multi = plix_multi_init();
    EventLoop loop;
    use_event_loop(multi, &loop);
    PLIX* easy = plix_easy_init();
    plix_easy_setopt(easy, PLIXOPT_URL, "http://hangs.test/");
    ASSERT_EQ(plix_easy_setopt(easy, PLIXOPT_DNS_SERVERS, silent.servers().c_str()),
              PLIXE_OK);
    ASSERT_EQ(plix_multi_add_handle(multi, easy), PLIXM_OK);
    int running = 0;
    const int asked = silent.queries();
    const auto stop = Clock::now() + std::chrono::seconds(5);
    while (silent.queries() == asked && Clock::now() < stop) {
      plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
      poll(nullptr, 0, 5);
    }
    ASSERT_GT(silent.queries(), asked);
    EXPECT_EQ(running, 1);
    ASSERT_EQ(loop.watched.size(), 1u);
    EXPECT_EQ(loop.watched.begin()->second, PLIX_POLL_IN);
    EXPECT_GE(loop.timeout_ms, 1);
    EXPECT_LE(loop.timeout_ms, 1000);
    // The others' view through fdset shows the same socket.
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int maxfd = -1;
    ASSERT_EQ(plix_multi_fdset(multi, &r, &w, &e, &maxfd), PLIXM_OK);
    EXPECT_EQ(maxfd, loop.watched.begin()->first);
    EXPECT_TRUE(FD_ISSET(maxfd, &r));
    if (close_instead) {
      plix_easy_cleanup(easy);
    } else {
      EXPECT_EQ(plix_multi_remove_handle(multi, easy), PLIXM_OK);
      plix_easy_cleanup(easy);
    }
    EXPECT_TRUE(loop.watched.empty());
    EXPECT_EQ(plix_multi_cleanup(multi), PLIXM_OK);
  }
}
#endif

// One easy handle, two requests: the second goes out on the first one's
// connection only when nothing that decides reuse changed in between. (A
// connect that reuses keeps its emptied record for the next one: nothing
// of an earlier request may leak into the next comparison.)
TEST(EasyReuse, ChangedOptionsDecideTheConnection) {
  struct Case {
    const char* what;
    void (*change)(PLIX* h, const std::string& proxy);
    int accepts;  // connections the server saw
  };
  static const Case kCases[] = {
      {"nothing changed", [](PLIX*, const std::string&) {}, 1},
      {"now through an HTTP proxy",
       [](PLIX* h, const std::string& proxy) {
         plix_easy_setopt(h, PLIXOPT_PROXY, proxy.c_str());
       },
       2},
      {"NTLM only, with credentials the connection was not made with",
       [](PLIX* h, const std::string&) {
         plix_easy_setopt(h, PLIXOPT_HTTPAUTH, PLIXAUTH_NTLM);
         plix_easy_setopt(h, PLIXOPT_USERPWD, "user:secret");
       },
       2},
      {"a fresh connection asked for",
       [](PLIX* h, const std::string&) { plix_easy_setopt(h, PLIXOPT_NEW_CONNECTION, 1L); }, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    BodyServer server;
    ASSERT_GT(server.port(), 0);
    std::string body;
    PLIX* h = plix_easy_init();
    plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
    plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
    plix_easy_setopt(h, PLIXOPT_URL, server.url(3).c_str());
    ASSERT_EQ(plix_easy_perform(h), PLIXE_OK);
    c.change(h, "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_EQ(plix_easy_perform(h), PLIXE_OK);
    plix_easy_cleanup(h);
    EXPECT_EQ(server.accepts(), c.accepts);
    EXPECT_EQ(server.requests(), 2);
  }
}

}  // namespace
