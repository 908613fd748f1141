// dict: URLs through the easy interface against a loopback server that
// records the request: the exact command each URL form produces, the
// defaults of missing fields, the escaping of the lookup word, and the
// server's answer delivered as the body. The do operation is also called
// directly for a path without '/' and for a socket that cannot be written.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/connection.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "protocols/dict.h"
#include "support/memory.h"

namespace {

constexpr const char* kAnswer =
    "220 ready\r\n150 1 definitions retrieved\r\n.\r\n250 ok\r\n221 bye\r\n";
constexpr const char* kClient = "CLIENT libplix 7.19.6\r\n";

// Accepts one connection on 127.0.0.1, records what it reads until the
// request ends with "QUIT\r\n" (or the peer closes, or 5 s pass), answers
// kAnswer and closes.
class DictServer {
 public:
  DictServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DictServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // What the client sent; waits for the session to end.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  }
  void serve() {
    if (!wait_readable(listener_)) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const std::string quit = "QUIT\r\n";
    while (received_.size() < quit.size() ||
           received_.compare(received_.size() - quit.size(), quit.size(),
                             quit) != 0) {
      if (!wait_readable(fd)) break;
      char buf[1024];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = kAnswer;
    (void)!write(fd, answer.data(), answer.size());
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

struct Outcome {
  PLIXcode result;
  std::string body;
  std::string received;
  std::string info;  // the informational texts of the transfer
};

std::size_t collect(char* data, std::size_t size, std::size_t count,
                    void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int collect_text(PLIX*, plix_debugkind kind, char* data, std::size_t size,
                 void* user) {
  if (kind == PLIXDEBUG_TEXT) static_cast<std::string*>(user)->append(data, size);
  return 0;
}

Outcome fetch(const std::string& path) {
  DictServer server;
  Outcome out{};
  std::string url =
      "dict://127.0.0.1:" + std::to_string(server.port()) + path;
  PLIX* h = plix_easy_init();
  plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &out.body);
  plix_easy_setopt(h, PLIXOPT_VERBOSE, 1L);
  plix_easy_setopt(h, PLIXOPT_DEBUGFUNCTION, collect_text);
  plix_easy_setopt(h, PLIXOPT_DEBUGDATA, &out.info);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  out.result = plix_easy_perform(h);
  plix_easy_cleanup(h);
  out.received = server.received();
  return out;
}

struct Case {
  const char* path;
  const char* command;  // the line between CLIENT and QUIT
  bool word_missing;    // "lookup word is missing" is reported
};

// Expected commands follow RFC 2229's MATCH and DEFINE syntax; the
// escaped words are the decoded bytes with a backslash before each blank,
// control or non-ASCII byte and each quote or backslash.
const Case kCases[] = {
    {"/d:hello", "DEFINE ! hello", false},
    {"/D:hello:wn", "DEFINE wn hello", false},
    {"/define:hello:wn", "DEFINE wn hello", false},
    {"/LOOKUP:hello:wn:3:more", "DEFINE wn hello", false},
    {"/d:", "DEFINE ! default", true},
    {"/d::wn", "DEFINE wn default", true},
    {"/d:hello:", "DEFINE ! hello", false},
    {"/m:hello:wn:prefix", "MATCH wn prefix hello", false},
    {"/MATCH:", "MATCH ! . default", true},
    {"/match:hello", "MATCH ! . hello", false},
    {"/find:hello::", "MATCH ! . hello", false},
    {"/M:hello:wn:prefix:7", "MATCH wn prefix hello", false},
    {"/Find:hello:wn:exact:7:x:y", "MATCH wn exact hello", false},
    {"/m::wn:soundex", "MATCH wn soundex default", true},
    {"/show:db", "show db", false},
    {"/show:info:wn", "show info wn", false},
    {"/show%20db", "show%20db", false},  // a raw command is not decoded
    {"/mx:foo", "mx foo", false},        // "/M" without ':' is no MATCH
    {"/definex:foo", "definex foo", false},
    {"/", "", false},
    {"/d:two%20words", "DEFINE ! two\\ words", false},
    {"/d:%22q%27%5C", "DEFINE ! \\\"q\\'\\\\", false},
    {"/d:%09tab%7F", "DEFINE ! \\\ttab\\\x7F", false},
    {"/d:caf%C3%A9", "DEFINE ! caf\\\xC3\\\xA9", false},
    {"/d:!%21~", "DEFINE ! !!~", false},  // 0x21 and 0x7E stay bare
    {"/m:a%3Ab:wn", "MATCH wn . a:b", false},  // an encoded ':' is no split
};

TEST(DictTest, EachUrlFormSendsItsCommand) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Outcome out = fetch(c.path);
    EXPECT_EQ(out.result, PLIXE_OK);
    EXPECT_EQ(out.received,
              std::string(kClient) + c.command + "\r\nQUIT\r\n");
    EXPECT_EQ(out.info.find("lookup word is missing") != std::string::npos,
              c.word_missing);
    EXPECT_EQ(out.body, kAnswer);
  }
}

// Calls the do operation directly on a hand-made connection whose first
// socket is one end of a socket pair.
class DictDoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    plix_easy_setopt(handle_, PLIXOPT_VERBOSE, 1L);
    plix_easy_setopt(handle_, PLIXOPT_DEBUGFUNCTION, collect_text);
    plix_easy_setopt(handle_, PLIXOPT_DEBUGDATA, &info_);
    data_ = easy_from(handle_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.sockets[FIRSTSOCKET] = pair_[0];
    conn_.sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
    conn_.read_socket = conn_.write_socket = PLIX_SOCKET_BAD;
    conn_.handler = &Plix_handler_dict;
  }
  void TearDown() override {
    Plix_cfree(data_->path);
    data_->path = nullptr;
    plix_easy_cleanup(handle_);
    close(pair_[0]);
    close(pair_[1]);
  }
  void set_path(const char* path) {
    Plix_cfree(data_->path);
    data_->path = plix::dup_text(path);
  }
  // What the peer end has received so far, without waiting.
  std::string peer_bytes() {
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  PLIX* handle_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  int pair_[2] = {-1, -1};
  std::string info_;  // the informational and failure texts
};

TEST_F(DictDoTest, PathWithoutSlashSendsNothing) {
  set_path("show:db");
  bool done = false;
  EXPECT_EQ(Plix_handler_dict.do_it(&conn_, &done), PLIXE_OK);
  EXPECT_TRUE(done);
  EXPECT_EQ(peer_bytes(), "");
  EXPECT_EQ(conn_.read_socket, PLIX_SOCKET_BAD);  // no transfer set up
}

TEST_F(DictDoTest, RequestSetsUpReadingTheFirstSocket) {
  set_path("/d:hello");
  bool done = false;
  EXPECT_EQ(Plix_handler_dict.do_it(&conn_, &done), PLIXE_OK);
  EXPECT_TRUE(done);
  EXPECT_EQ(peer_bytes(),
            std::string(kClient) + "DEFINE ! hello\r\nQUIT\r\n");
  EXPECT_EQ(conn_.read_socket, pair_[0]);
  EXPECT_EQ(conn_.write_socket, PLIX_SOCKET_BAD);
  EXPECT_EQ(data_->req.size, -1);
  EXPECT_FALSE(data_->req.getheader);
}

TEST_F(DictDoTest, SendFailureIsReported) {
  set_path("/m:hello");
  conn_.sockets[FIRSTSOCKET] = PLIX_SOCKET_BAD;
  bool done = false;
  EXPECT_EQ(Plix_handler_dict.do_it(&conn_, &done), PLIXE_SEND_FAILED);
  // The socket layer's own failure text comes first; the request's follows.
  EXPECT_NE(info_.find("Failed sending DICT request"), std::string::npos);
  EXPECT_EQ(conn_.read_socket, PLIX_SOCKET_BAD);
}

// A line break would end the request line and start a command of the
// URL's choosing (STATUS, or anything else the server offers); a zero
// byte would cut the word short. Neither leaves the client.
struct Refused {
  const char* path;
  const char* message;
};
const Refused kRefused[] = {
    {"/d:a%0aSTATUS", "The DICT word contains a line break"},
    {"/d:a%0d%0aSTATUS:wn", "The DICT word contains a line break"},
    {"/m:a%0d:wn:exact", "The DICT word contains a line break"},
    {"/d:cut%00here:wn", "The DICT word contains an encoded zero byte"},
    {"/m:%00", "The DICT word contains an encoded zero byte"},
    {"/d:word:wn\rSTATUS", "The DICT request contains a line break"},
    {"/m:word:wn:exact\r\nSTATUS", "The DICT request contains a line break"},
    {"/show:db\rSTATUS", "The DICT request contains a line break"},
};

TEST_F(DictDoTest, LineBreaksAndZeroBytesAreRefusedBeforeSending) {
  char error[256];
  plix_easy_setopt(handle_, PLIXOPT_ERRORBUFFER, error);
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.path);
    error[0] = '\0';
    data_->errorbuf_written = false;
    set_path(r.path);
    bool done = false;
    EXPECT_EQ(Plix_handler_dict.do_it(&conn_, &done), PLIXE_BAD_URL);
    EXPECT_STREQ(error, r.message);
    EXPECT_EQ(peer_bytes(), "");
    EXPECT_EQ(conn_.read_socket, PLIX_SOCKET_BAD);
  }
}

}  // namespace
