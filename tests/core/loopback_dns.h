#ifndef PLIX_TESTS_CORE_LOOPBACK_DNS_H
#define PLIX_TESTS_CORE_LOOPBACK_DNS_H
// A DNS server for resolver tests, on a UDP socket of 127.0.0.1 served by a
// thread: A queries for the names it knows get one address, AAAA queries
// for them an empty answer, every other name NXDOMAIN. A silent server
// takes queries and never answers. It stops when destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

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

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      unsigned char in[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
      if (n < 12) continue;
      ++queries_;
      if (silent_) continue;
      answer(in, static_cast<size_t>(n), from);
    }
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
  std::thread thread_;
};

}  // namespace plixtest

#endif  // PLIX_TESTS_CORE_LOOPBACK_DNS_H
