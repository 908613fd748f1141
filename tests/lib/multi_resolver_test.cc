// Name lookups of many handles of one multi handle on the asynchronous
// resolver, against a DNS server of the test's own on loopback: the
// handles share one query socket, a lookup finished by another handle's
// step wakes its own handle (select loop and socket callback alike), a
// handle removed or a multi handle cleaned up in the middle of lookups
// leaves the other lookups and the handles themselves sound, and multi
// handles in separate threads keep to their own channels. Every name
// resolves to 127.0.0.1 and a port where connecting is refused, so that a
// resolved name ends in "couldn't connect" and an unresolved one in
// "couldn't resolve".

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hostip.h"
#include "core/loopback_dns.h"
#include "plix/multi.h"
#include "plix/plix.h"

namespace {

using Clock = std::chrono::steady_clock;
using Names = std::map<std::string, std::string>;
using plixtest::LoopbackDns;

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A TCP port of 127.0.0.1 that is bound but never listens: connecting to
// it is refused at once, and nobody else can take it meanwhile.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What the application's event loop knows: the watched sockets, how often
// each was announced, and the timer.
struct EventLoop {
  std::map<plix_socket_t, int> watched;
  std::map<plix_socket_t, int> announced;
  long timeout_ms = -1;
};

int on_socket(PLIX*, plix_socket_t s, int action, void* user, void*) {
  auto* loop = static_cast<EventLoop*>(user);
  if (action == PLIX_POLL_REMOVE) {
    loop->watched.erase(s);
  } else {
    if (!loop->watched.count(s)) ++loop->announced[s];
    loop->watched[s] = action;
  }
  return 0;
}

int on_timer(PLIXM*, long timeout_ms, void* user) {
  static_cast<EventLoop*>(user)->timeout_ms = timeout_ms;
  return 0;
}

class MultiResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    multi_ = plix_multi_init();
    ASSERT_NE(multi_, nullptr);
  }
  void TearDown() override {
    if (multi_) {
      EXPECT_EQ(plix_multi_cleanup(multi_), PLIXM_OK);
    }
    for (PLIX* easy : handles_) plix_easy_cleanup(easy);
  }

  void use_sockets() {
    plix_multi_setopt(multi_, PLIXMULTI_SOCKET_CALLBACK, on_socket);
    plix_multi_setopt(multi_, PLIXMULTI_SOCKET_DATA, &loop_);
    plix_multi_setopt(multi_, PLIXMULTI_TIMER_CALLBACK, on_timer);
    plix_multi_setopt(multi_, PLIXMULTI_TIMER_DATA, &loop_);
  }

  // A handle fetching http://name:port/ with the server's list, IPv4 only
  // (one query per name) and a lookup limit of 5 seconds.
  PLIX* make(const LoopbackDns& dns, const std::string& name) {
    PLIX* easy = plix_easy_init();
    handles_.push_back(easy);
    const std::string url = "http://" + name + ":" + std::to_string(port_.port()) + "/";
    plix_easy_setopt(easy, PLIXOPT_URL, url.c_str());
    plix_easy_setopt(easy, PLIXOPT_DNS_SERVERS, dns.servers().c_str());
    plix_easy_setopt(easy, PLIXOPT_IPRESOLVE, static_cast<long>(PLIX_IPRESOLVE_V4));
    plix_easy_setopt(easy, PLIXOPT_CONNECTTIMEOUT_MILLIS, 5000L);
    return easy;
  }
  PLIX* add(const LoopbackDns& dns, const std::string& name) {
    PLIX* easy = make(dns, name);
    EXPECT_EQ(plix_multi_add_handle(multi_, easy), PLIXM_OK);
    return easy;
  }

  // Notes the results of the handles that have finished, with the time.
  void collect() {
    int left = 0;
    while (plix_msg* msg = plix_multi_info_read(multi_, &left)) {
      if (msg->msg != PLIXMSG_DONE) continue;
      results_[msg->easy_handle] = msg->data.result;
      done_ms_[msg->easy_handle] = ms_since(start_);
    }
  }

  // Drives the multi handle with select() on its fdset and its own
  // timeout (no cap: a handle nobody wakes would wait there) until nothing
  // runs; at most 4 seconds. With `until`, waits of at most 10 ms until it
  // says stop.
  template <typename Until>
  void run_select(Until until, long cap = 10) {
    int running = 0;
    plix_multi_perform(multi_, &running);
    const auto stop = Clock::now() + std::chrono::seconds(4);
    while (running > 0 && !until() && Clock::now() < stop) {
      fd_set r, w, e;
      FD_ZERO(&r);
      FD_ZERO(&w);
      FD_ZERO(&e);
      int maxfd = -1;
      plix_multi_fdset(multi_, &r, &w, &e, &maxfd);
      if (maxfd >= 0) fdset_sockets_.insert(maxfd);
      long wait = -1;
      plix_multi_timeout(multi_, &wait);
      if (wait < 0 || wait > cap) wait = cap;
      timeval tv{wait / 1000, (wait % 1000) * 1000};
      select(maxfd + 1, &r, &w, &e, &tv);
      plix_multi_perform(multi_, &running);
      collect();
    }
    collect();
  }
  void run_select() {
    run_select([] { return false; }, 4000);
  }

  // Drives it through the socket callback with poll() on the watched
  // sockets and the timer's timeout, likewise.
  template <typename Until>
  void run_sockets(Until until, int cap = 10) {
    int running = 0;
    plix_multi_socket_action(multi_, PLIX_SOCKET_TIMEOUT, 0, &running);
    const auto stop = Clock::now() + std::chrono::seconds(4);
    while (running > 0 && !until() && Clock::now() < stop) {
      std::vector<pollfd> fds;
      for (auto& [s, action] : loop_.watched)
        fds.push_back({s, static_cast<short>(((action & PLIX_POLL_IN) ? POLLIN : 0) |
                                             ((action & PLIX_POLL_OUT) ? POLLOUT : 0)),
                       0});
      const int wait = loop_.timeout_ms < 0 || loop_.timeout_ms > cap
                           ? cap
                           : static_cast<int>(loop_.timeout_ms);
      if (poll(fds.data(), fds.size(), wait) <= 0) {
        plix_multi_socket_action(multi_, PLIX_SOCKET_TIMEOUT, 0, &running);
      } else {
        for (const pollfd& p : fds) {
          int events = 0;
          if (p.revents & (POLLIN | POLLHUP | POLLERR)) events |= PLIX_CSELECT_IN;
          if (p.revents & POLLOUT) events |= PLIX_CSELECT_OUT;
          if (events) plix_multi_socket_action(multi_, p.fd, events, &running);
        }
      }
      collect();
      // Between two calls nothing the application watches may be closed.
      for (auto& [s, action] : loop_.watched)
        if (fcntl(s, F_GETFD) == -1) ++closed_watched_;
    }
    collect();
  }
  void run_sockets() {
    run_sockets([] { return false; }, 4000);
  }

  PLIXM* multi_ = nullptr;
  std::vector<PLIX*> handles_;
  RefusedPort port_;
  EventLoop loop_;
  int closed_watched_ = 0;  // closed sockets seen watched between calls
  std::set<int> fdset_sockets_;
  std::map<PLIX*, PLIXcode> results_;
  std::map<PLIX*, long> done_ms_;
  Clock::time_point start_ = Clock::now();
};

// Handles resolving at once, to one name or to several: every lookup ends
// with its own answer, all queries leave from one socket, the select loop
// sees that one socket, and nobody waits for a timer to notice a lookup
// that another handle's step finished. A later transfer to a name already
// looked up asks nobody.
TEST_F(MultiResolver, HandlesResolvingAtOnceShareOneSocket) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"one name", {"same.test", "same.test", "same.test"}},
      {"different names", {"a.test", "b.test", "c.test", "nosuch.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackDns dns(Names{{"same.test", "127.0.0.1"},
                          {"a.test", "127.0.0.1"},
                          {"b.test", "127.0.0.1"},
                          {"c.test", "127.0.0.1"}});
    // Answers come together, after every query has gone out.
    for (const std::string& name : c.names) dns.delay(name, 150);
    std::vector<PLIX*> easy;
    for (const std::string& name : c.names) easy.push_back(add(dns, name));
    start_ = Clock::now();
    run_select();
    for (std::size_t i = 0; i < easy.size(); ++i) {
      SCOPED_TRACE(c.names[i]);
      ASSERT_TRUE(results_.count(easy[i]));
      EXPECT_EQ(results_[easy[i]], c.names[i] == "nosuch.test" ? PLIXE_HOST_UNRESOLVED
                                                               : PLIXE_CONNECT_FAILED);
      EXPECT_LT(done_ms_[easy[i]], 800);
    }
    EXPECT_EQ(dns.ports().size(), 1u);
    EXPECT_EQ(fdset_sockets_.size(), 1u);

    // The multi handle's DNS cache has the name now.
    const int asked = dns.queries();
    PLIX* again = add(dns, c.names[0]);
    run_select();
    EXPECT_EQ(results_[again], PLIXE_CONNECT_FAILED);
    EXPECT_EQ(dns.queries(), asked);

    for (PLIX* h : handles_) plix_multi_remove_handle(multi_, h);
    results_.clear();
    fdset_sockets_.clear();
  }
}

// Through the socket callback: the shared socket is announced once for
// all the handles waiting on it, and when it brings every answer at once
// each waiting handle is woken, not only the one it was announced for.
TEST_F(MultiResolver, SocketCallbackWakesEveryWaitingHandle) {
  use_sockets();
  Names names;
  for (int i = 0; i < 5; ++i) names["n" + std::to_string(i) + ".test"] = "127.0.0.1";
  LoopbackDns dns(names);
  std::vector<PLIX*> easy;
  for (auto& [name, address] : names) {
    dns.delay(name, 150);
    easy.push_back(add(dns, name));
  }
  start_ = Clock::now();
  std::size_t most_watched = 0;
  run_sockets(
      [&] {
        most_watched = std::max(most_watched, loop_.watched.size());
        return false;
      },
      4000);
  for (PLIX* h : easy) {
    ASSERT_TRUE(results_.count(h));
    EXPECT_EQ(results_[h], PLIXE_CONNECT_FAILED);
    EXPECT_LT(done_ms_[h], 800);
  }
  EXPECT_EQ(most_watched, 1u);
  ASSERT_EQ(loop_.announced.size(), 1u);
  EXPECT_EQ(loop_.announced.begin()->second, 1);
  EXPECT_TRUE(loop_.watched.empty());
  EXPECT_EQ(closed_watched_, 0);
  EXPECT_EQ(dns.ports().size(), 1u);
}

// A UDP port of 127.0.0.1 with nobody behind it: a query sent there is
// refused, which makes c-ares close its socket and go on to the next
// server with a new one.
int dead_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// The shared channel changes its socket under the waiting handles (the
// first server refuses, the next one is asked on a new socket): every
// waiting handle watches the new socket and ends at its answer, in either
// event loop, and the application is left watching no closed socket.
TEST_F(MultiResolver, WaitingHandlesFollowTheChannelToANewSocket) {
  for (bool sockets : {false, true}) {
    SCOPED_TRACE(sockets ? "socket callback" : "select");
    TearDown();
    handles_.clear();
    results_.clear();
    loop_ = EventLoop{};
    closed_watched_ = 0;
    SetUp();
    if (sockets) use_sockets();
    LoopbackDns dns(Names{{"x.test", "127.0.0.1"}, {"y.test", "127.0.0.1"},
                          {"z.test", "127.0.0.1"}});
    const std::string servers =
        "127.0.0.1:" + std::to_string(dead_udp_port()) + "," + dns.servers();
    std::vector<PLIX*> easy;
    for (const char* name : {"x.test", "y.test", "z.test"}) {
      dns.delay(name, 200);
      PLIX* h = make(dns, name);
      plix_easy_setopt(h, PLIXOPT_DNS_SERVERS, servers.c_str());
      ASSERT_EQ(plix_multi_add_handle(multi_, h), PLIXM_OK);
      easy.push_back(h);
    }
    start_ = Clock::now();
    if (sockets)
      run_sockets();
    else
      run_select();
    for (PLIX* h : easy) {
      ASSERT_TRUE(results_.count(h));
      EXPECT_EQ(results_[h], PLIXE_CONNECT_FAILED);
      EXPECT_LT(done_ms_[h], 800);
    }
    EXPECT_EQ(dns.ports().size(), 1u);
    if (sockets) {
      EXPECT_TRUE(loop_.watched.empty());
      EXPECT_EQ(closed_watched_, 0);
    }
  }
}

// A handle removed (or closed) while its lookup and another handle's wait
// on the shared socket: the other lookup goes on and ends at its answer,
// in either event loop. The removed handle is the one the socket was
// announced for.
TEST_F(MultiResolver, RemovedHandleLeavesTheOtherLookupGoing) {
  for (bool sockets : {false, true}) {
    for (bool close_instead : {false, true}) {
      SCOPED_TRACE(std::string(sockets ? "socket callback" : "select") +
                   (close_instead ? ", closed" : ", removed"));
      TearDown();
      handles_.clear();
      results_.clear();
      loop_ = EventLoop{};
      closed_watched_ = 0;
      SetUp();
      if (sockets) use_sockets();
      LoopbackDns dns(Names{{"gone.test", "127.0.0.1"}, {"kept.test", "127.0.0.1"}});
      dns.delay("gone.test", -1);
      dns.delay("kept.test", 300);
      PLIX* gone = add(dns, "gone.test");
      PLIX* kept = add(dns, "kept.test");
      start_ = Clock::now();
      auto both_asked = [&] {
        return dns.queries("gone.test") > 0 && dns.queries("kept.test") > 0;
      };
      if (sockets)
        run_sockets(both_asked);
      else
        run_select(both_asked);
      ASSERT_TRUE(both_asked());
      ASSERT_TRUE(results_.empty());
      if (close_instead) {
        plix_easy_cleanup(gone);
        handles_.erase(handles_.begin());
      } else {
        EXPECT_EQ(plix_multi_remove_handle(multi_, gone), PLIXM_OK);
      }
      if (sockets) {
        EXPECT_EQ(loop_.watched.size(), 1u);
      }
      if (sockets)
        run_sockets();
      else
        run_select();
      ASSERT_TRUE(results_.count(kept));
      EXPECT_EQ(results_[kept], PLIXE_CONNECT_FAILED);
      EXPECT_GE(done_ms_[kept], 250);
      EXPECT_LT(done_ms_[kept], 900);
      EXPECT_EQ(dns.ports().size(), 1u);
      if (sockets) {
        EXPECT_TRUE(loop_.watched.empty());
        EXPECT_EQ(closed_watched_, 0);
      }
    }
  }
}

// The multi handle cleaned up while its handles' lookups are pending on
// the shared channel; then each handle works alone, and in a new multi
// handle.
TEST_F(MultiResolver, CleanupWithLookupsPendingThenHandlesAloneAgain) {
  LoopbackDns dns(Names{{"held.test", "127.0.0.1"}, {"now.test", "127.0.0.1"}});
  dns.delay("held.test", -1);
  PLIX* first = add(dns, "held.test");
  PLIX* second = add(dns, "held.test");
  run_select([&] { return dns.queries("held.test") >= 2; });
  ASSERT_GE(dns.queries("held.test"), 2);
  ASSERT_TRUE(results_.empty());
  EXPECT_EQ(dns.ports().size(), 1u);
  EXPECT_EQ(plix_multi_cleanup(multi_), PLIXM_OK);
  multi_ = nullptr;

  const std::string url = "http://now.test:" + std::to_string(port_.port()) + "/";
  for (PLIX* easy : {first, second}) {
    plix_easy_setopt(easy, PLIXOPT_URL, url.c_str());
    EXPECT_EQ(plix_easy_perform(easy), PLIXE_CONNECT_FAILED);
  }
  EXPECT_EQ(dns.queries("now.test"), 2);

  multi_ = plix_multi_init();
  ASSERT_NE(multi_, nullptr);
  ASSERT_EQ(plix_multi_add_handle(multi_, first), PLIXM_OK);
  run_select();
  EXPECT_EQ(results_[first], PLIXE_CONNECT_FAILED);
}

// A multi handle outlives a change of the resolver configuration: the
// lookups after it follow the new file (here its search domain), as a
// handle of its own would, while a lookup already under way ends on the
// channel it began on.
TEST_F(MultiResolver, LookupsFollowAChangedResolverConfiguration) {
  char path[] = "/tmp/plix-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto write_conf = [&](const std::string& text) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  };
  write_conf("search first.test\n");
  Plix_resolver_use_resolv_conf(path);
  LoopbackDns dns(Names{{"early.first.test", "127.0.0.1"},
                        {"held.first.test", "127.0.0.1"},
                        {"late.second.test", "127.0.0.1"}});
  dns.delay("held.first.test", 300);
  PLIX* early = add(dns, "early");
  PLIX* held = add(dns, "held");
  run_select([&] { return results_.count(early) && dns.queries("held.first.test") > 0; });
  ASSERT_TRUE(results_.count(early));
  EXPECT_EQ(results_[early], PLIXE_CONNECT_FAILED);

  write_conf("search second.test\n");
  PLIX* late = add(dns, "late");
  run_select();
  EXPECT_EQ(results_[late], PLIXE_CONNECT_FAILED);
  EXPECT_EQ(results_[held], PLIXE_CONNECT_FAILED);
  EXPECT_EQ(dns.queries("late.first.test"), 0);
  Plix_resolver_use_resolv_conf(nullptr);
  close(fd);
  unlink(path);
}

// Multi handles in separate threads, each with its handles resolving at
// once against the same server: each multi handle has its own channel
// (its own socket) and every lookup ends with its answer.
TEST(MultiResolverThreads, MultiHandlesInSeparateThreadsResolveSideBySide) {
  constexpr int kThreads = 4;
  constexpr int kHandles = 3;
  Names names;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kHandles; ++i)
      names["t" + std::to_string(t) + "n" + std::to_string(i) + ".test"] = "127.0.0.1";
  LoopbackDns dns(names);
  for (auto& [name, address] : names) dns.delay(name, 50);
  RefusedPort port;
  std::vector<std::vector<PLIXcode>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PLIXM* multi = plix_multi_init();
      std::vector<PLIX*> easy;
      for (int i = 0; i < kHandles; ++i) {
        PLIX* h = plix_easy_init();
        const std::string url = "http://t" + std::to_string(t) + "n" + std::to_string(i) +
                                ".test:" + std::to_string(port.port()) + "/";
        plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
        plix_easy_setopt(h, PLIXOPT_DNS_SERVERS, dns.servers().c_str());
        plix_easy_setopt(h, PLIXOPT_IPRESOLVE, static_cast<long>(PLIX_IPRESOLVE_V4));
        plix_easy_setopt(h, PLIXOPT_CONNECTTIMEOUT_MILLIS, 5000L);
        plix_multi_add_handle(multi, h);
        easy.push_back(h);
      }
      int running = 1;
      const auto stop = Clock::now() + std::chrono::seconds(4);
      plix_multi_perform(multi, &running);
      while (running > 0 && Clock::now() < stop) {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int maxfd = -1;
        plix_multi_fdset(multi, &r, &w, &e, &maxfd);
        timeval tv{0, 20000};
        select(maxfd + 1, &r, &w, &e, &tv);
        plix_multi_perform(multi, &running);
      }
      int left = 0;
      while (plix_msg* msg = plix_multi_info_read(multi, &left))
        results[t].push_back(msg->data.result);
      for (PLIX* h : easy) plix_multi_remove_handle(multi, h);
      plix_multi_cleanup(multi);
      for (PLIX* h : easy) plix_easy_cleanup(h);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t], std::vector<PLIXcode>(kHandles, PLIXE_CONNECT_FAILED));
  }
  EXPECT_EQ(dns.ports().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
