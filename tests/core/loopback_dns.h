#ifndef PLIX_TESTS_CORE_LOOPBACK_DNS_H
#define PLIX_TESTS_CORE_LOOPBACK_DNS_H
// A DNS server for resolver tests, on a UDP socket of 127.0.0.1 served by a
// thread: A queries for the names it knows get one address, AAAA queries
// for them an empty answer, every other name NXDOMAIN. A silent server
// takes queries and never answers; delay() holds back the answers for one
// name (or never sends them). It notes the source port of every query and
// stops when destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plixtest {

class LoopbackDns {
 public:
  // names: name -> IPv4 address text. silent: never answer.
  explicit LoopbackDns(std::map<std::string, std::string> names, bool silent = false)
      : names_(std::move(names)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackDns() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  LoopbackDns(const LoopbackDns&) = delete;
  LoopbackDns& operator=(const LoopbackDns&) = delete;

  // The PLIXOPT_DNS_SERVERS text naming this server.
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }
  // Queries for the name so far.
  int queries(const std::string& name) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }
  // The source ports the queries came from (since forget_ports()).
  std::set<int> ports() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ports_;
  }
  void forget_ports() {
    std::lock_guard<std::mutex> hold(lock_);
    ports_.clear();
  }
  // Answers for the name go out ms milliseconds after its query; never
  // for ms < 0. Set before the first query for the name.
  void delay(const std::string& name, int ms) {
    std::lock_guard<std::mutex> hold(lock_);
    delays_[name] = ms;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::vector<unsigned char> query;
    sockaddr_in to;
  };

  void serve() {
    while (!stop_) {
      int wait = 20;
      const auto now = Clock::now();
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->due <= now) {
          answer(it->query.data(), it->query.size(), it->to);
          it = held_.erase(it);
        } else {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now);
          wait = std::min<int>(wait, static_cast<int>(left.count()) + 1);
          ++it;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, wait) <= 0) continue;
      unsigned char in[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
      if (n < 12) continue;
      ++queries_;
      const std::string name = question_name(in, static_cast<size_t>(n));
      int delay_ms = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        ++asked_[name];
        ports_.insert(ntohs(from.sin_port));
        auto it = delays_.find(name);
        if (it != delays_.end()) delay_ms = it->second;
      }
      if (silent_ || delay_ms < 0) continue;
      if (delay_ms > 0) {
        held_.push_back(Held{Clock::now() + std::chrono::milliseconds(delay_ms),
                             std::vector<unsigned char>(in, in + n), from});
        continue;
      }
      answer(in, static_cast<size_t>(n), from);
    }
  }

  static std::string question_name(const unsigned char* in, size_t n) {
    std::string name;
    size_t i = 12;
    while (i < n && in[i]) {
      size_t len = in[i++];
      if (i + len > n) return name;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(in + i), len);
      i += len;
    }
    return name;
  }

  void answer(const unsigned char* in, size_t n, const sockaddr_in& to) {
    // The question: labels up to the root, then type and class.
    std::string name;
    size_t i = 12;
    while (i < n && in[i]) {
      size_t len = in[i++];
      if (i + len > n) return;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(in + i), len);
      i += len;
    }
    if (i + 5 > n) return;
    size_t question_end = i + 5;
    unsigned qtype = (in[i + 1] << 8) | in[i + 2];
    unsigned char out[600];
    std::copy(in, in + question_end, out);
    out[2] = 0x81;  // response, recursion desired
    out[3] = 0x80;  // recursion available
    for (int k = 6; k < 12; ++k) out[k] = 0;  // no records yet
    size_t len = question_end;
    auto known = names_.find(name);
    if (known == names_.end()) {
      out[3] |= 3;  // NXDOMAIN
    } else if (qtype == 1) {
      out[7] = 1;
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      std::copy(rr, rr + sizeof rr, out + len);
      len += sizeof rr;
      inet_pton(AF_INET, known->second.c_str(), out + len);
      len += 4;
    }
    sendto(fd_, out, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  std::map<std::string, std::string> names_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex lock_;
  std::map<std::string, int> asked_;
  std::map<std::string, int> delays_;
  std::set<int> ports_;
  std::vector<Held> held_;  // the serving thread's own
  std::thread thread_;
};

}  // namespace plixtest

#endif  // PLIX_TESTS_CORE_LOOPBACK_DNS_H
