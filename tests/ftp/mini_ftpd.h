#ifndef PLIX_TESTS_FTP_MINI_FTPD_H
#define PLIX_TESTS_FTP_MINI_FTPD_H
// A small in-process FTP server for the FTP tests (see MiniFtpd).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace plixtest {

// A minimal anonymous FTP server on 127.0.0.1: one control connection at a
// time, passive data connections, one file, a listing and uploads into
// memory. Every wait is bounded and watches the control connection, so a
// client that gives up mid-way never blocks it.
class MiniFtpd {
 public:
  explicit MiniFtpd(std::string content) : content_(std::move(content)) {
    listener_ = listen_any(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~MiniFtpd() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::string uploaded() const { return uploaded_; }
  int logins() const { return logins_; }

 private:
  static int listen_any(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 4);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
  }
  // Waits until fd is readable; false on time-out or when the control
  // connection ctl (if given) has something first (a close, typically).
  bool readable(int fd, int ctl, int ms = 3000) {
    for (int waited = 0; waited < ms && !stop_; waited += 50) {
      pollfd p[2] = {{fd, POLLIN, 0}, {ctl, POLLIN, 0}};
      int n = poll(p, ctl >= 0 ? 2 : 1, 50);
      if (n < 0) return false;
      if (n > 0) return (p[0].revents & (POLLIN | POLLHUP)) != 0;
    }
    return false;
  }
  static void put(int fd, const std::string& text) {
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  void run() {
    while (!stop_) {
      if (!readable(listener_, -1, 100)) continue;
      int ctl = accept(listener_, nullptr, nullptr);
      if (ctl < 0) continue;
      session(ctl);
      close(ctl);
      if (data_listener_ >= 0) close(data_listener_);
      data_listener_ = -1;
    }
  }
  // Accepts the data connection of the pending passive set-up.
  int data_connection(int ctl) {
    if (data_listener_ < 0 || !readable(data_listener_, ctl)) return -1;
    int fd = accept(data_listener_, nullptr, nullptr);
    close(data_listener_);
    data_listener_ = -1;
    return fd;
  }
  void session(int ctl) {
    put(ctl, "220 mini\r\n");
    std::string pending;
    for (;;) {
      std::size_t eol;
      while ((eol = pending.find("\r\n")) == std::string::npos) {
        if (!readable(ctl, -1)) return;
        char buf[1024];
        ssize_t n = recv(ctl, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 2);
      std::string verb = line.substr(0, line.find(' '));
      if (verb == "USER") {
        put(ctl, "331 pw\r\n");
      } else if (verb == "PASS") {
        ++logins_;
        put(ctl, "230-Welcome\r\n continued\r\n230 in\r\n");
      } else if (verb == "PWD") {
        put(ctl, "257 \"/\" here\r\n");
      } else if (verb == "CWD" || verb == "TYPE") {
        put(ctl, "250 ok\r\n");
      } else if (verb == "SIZE") {
        put(ctl, "213 " + std::to_string(content_.size()) + "\r\n");
      } else if (verb == "EPSV") {
        if (data_listener_ >= 0) close(data_listener_);
        int port = 0;
        data_listener_ = listen_any(&port);
        put(ctl, "229 Extended (|||" + std::to_string(port) + "|)\r\n");
      } else if (verb == "RETR" || verb == "LIST") {
        put(ctl, "150 here\r\n");
        int fd = data_connection(ctl);
        if (fd < 0) return;
        put(fd, verb == "RETR" ? content_ : std::string("a\r\nb\r\n"));
        close(fd);
        put(ctl, "226 done\r\n");
      } else if (verb == "STOR") {
        put(ctl, "150 send\r\n");
        int fd = data_connection(ctl);
        if (fd < 0) return;
        std::string got;
        char buf[4096];
        ssize_t n;
        while (readable(fd, -1) && (n = recv(fd, buf, sizeof buf, 0)) > 0)
          got.append(buf, static_cast<std::size_t>(n));
        close(fd);
        uploaded_ = got;
        put(ctl, "226 stored\r\n");
      } else if (verb == "QUIT") {
        put(ctl, "221 bye\r\n");
        return;
      } else {
        put(ctl, "500 what\r\n");
      }
    }
  }

  std::string content_;
  std::string uploaded_;
  int listener_ = -1;
  int data_listener_ = -1;
  int port_ = 0;
  std::atomic<int> logins_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace plixtest

#endif  // PLIX_TESTS_FTP_MINI_FTPD_H
