// The connection cache: storing, eviction of the oldest idle connection,
// dead-connection detection, reuse matching and resizing.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/conncache.h"
#include "core/connect.h"
#include "core/connection.h"
#include "core/handler.h"
#include "core/url.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "support/memory.h"

namespace {

// Gives each test an easy handle with a private cache of its own and a verbose log kept in memory,
// so that a test can check both the cache's slots and the messages that explain them.
class ConnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = plix_easy_init();
    data_ = easy_from(h_);
    data_->connc = Plix_mk_connc(CONNCACHE_PRIVATE, -1);
    // log_text_ and log_size_ are brought up to date when the stream is flushed or closed, which
    // is why log() flushes before it reads them.
    log_ = open_memstream(&log_text_, &log_size_);
    plix_easy_setopt(h_, PLIXOPT_STDERR, log_);
    plix_easy_setopt(h_, PLIXOPT_VERBOSE, 1L);
  }
  // The handle is cleaned up while log_ is still open, because it is set as the handle's error
  // stream. The text buffer is freed after fclose, since the stream uses it until then.
  void TearDown() override {
    for (int fd : peers_) close(fd);
    plix_easy_cleanup(h_);
    std::fclose(log_);
    std::free(log_text_);
  }

  // A connected-looking connection to scheme://host:port whose socket is
  // one end of a socketpair (the other end stays with the test).
  Connection* make(const char* scheme, const char* host, unsigned port,
                   unsigned flags, long age_seconds = 0) {
    // Zeroed memory leaves the fields not set below null, zero or false, among them the
    // credentials, which some tests fill in afterwards.
    auto* conn = static_cast<Connection*>(Plix_ccalloc(1, sizeof(Connection)));
    conn->owner = data_;
    // Means not in the cache; storing replaces it with the slot number.
    conn->connection_id = -1;
    conn->handler = &Plix_handler_none;
    conn->protocol_flags = flags;
    std::snprintf(conn->scheme, sizeof conn->scheme, "%s", scheme);
    conn->target.buffer = plix::dup_text(host);
    conn->target.name = conn->target.display = conn->target.buffer;
    conn->remote_port = static_cast<unsigned short>(port);
    int fds[2];
    // A real socket pair, because the cache looks at the socket of an idle connection: closing the
    // test's end makes this end read end-of-file.
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    conn->sockets[FIRSTSOCKET] = fds[0];
    conn->sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
    conn->read_socket = conn->write_socket = PLIX_SOCKET_BAD;
    peers_.push_back(fds[1]);
    gettimeofday(&conn->last_setup_time, nullptr);
    // Moves the time stamp into the past, so that age 30 counts as older than age 10 without any
    // waiting.
    conn->last_setup_time.tv_sec -= age_seconds;
    return conn;
  }

  // Stores conn and marks it idle, as the end of a request does.
  void store_idle(Connection* conn) {
    // Storing leaves the connection in use, so the flag has to be cleared afterwards.
    Plix_cache_put_connection(data_, conn);
    conn->in_use = false;
  }

  std::string log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  PLIX* h_ = nullptr;
  EasyHandle* data_ = nullptr;
  FILE* log_ = nullptr;
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::vector<int> peers_;
};

// The cache holds five connections, numbered 0 to 4 by slot. With all of them busy there is
// nothing to evict, so the sixth stays outside.
TEST_F(ConnCacheTest, AFullCacheOfBusyConnectionsStoresNoMore) {
  for (int i = 0; i < 5; ++i) {
    Connection* conn = make("http", "h", 80, SCHEME_HTTP);
    Plix_cache_put_connection(data_, conn);
    EXPECT_EQ(conn->connection_id, i);
  }
  Connection* sixth = make("http", "h", 80, SCHEME_HTTP);
  Plix_cache_put_connection(data_, sixth);
  EXPECT_EQ(sixth->connection_id, -1);
  EXPECT_NE(log().find("This connection did not fit in the connection cache\n"),
            std::string::npos);
  // The cache did not take this connection, so the test still has to release it.
  Plix_release_connection(sixth);
}

TEST_F(ConnCacheTest, TheOldestIdleConnectionMakesRoom) {
  const long ages[] = {10, 30, 20, 30, 5};  // slots 1 and 3 tie: lowest wins
  for (long age : ages) store_idle(make("http", "h", 80, SCHEME_HTTP, age));
  Connection* next = make("http", "h", 80, SCHEME_HTTP);
  // Slots 0 to 4 got the ages in array order. The newcomer takes over the slot of the evicted
  // connection, hence number 1.
  Plix_cache_put_connection(data_, next);
  EXPECT_EQ(next->connection_id, 1);
  EXPECT_NE(log().find("Connection (#1) was killed to make room (holds 5)\n"),
            std::string::npos)
      << log();
}

TEST_F(ConnCacheTest, DeadIdleConnectionsAreClosedDuringTheSearch) {
  Connection* dead = make("http", "h", 80, SCHEME_HTTP);
  store_idle(dead);
  close(peers_.back());  // the server went away
  // TearDown must not close this number again: the next socketpair may be given the same
  // descriptor.
  peers_.pop_back();
  Connection* alive = make("http", "h", 80, SCHEME_HTTP);
  store_idle(alive);

  Connection* needle = make("http", "h", 80, SCHEME_HTTP);
  // The search passes slot 0, finds its peer gone, empties the slot and goes on to slot 1.
  Connection* found = Plix_find_reusable_connection(data_, needle);
  EXPECT_EQ(found, alive);
  // A returned connection is already claimed for the caller.
  EXPECT_TRUE(found->in_use);
  EXPECT_EQ(data_->connc->slots[0], nullptr);
  EXPECT_NE(log().find("Connection #0 seems to be dead!\n"), std::string::npos);
  // The needle just describes what is wanted and was not put into the cache, so it is released
  // here.
  Plix_release_connection(needle);
}

// Each case stores one HTTP connection to host h, port 80, with alice's credentials and then
// searches with a needle of its own. A null user or password in the table means the same as the
// cached one. Scheme and host compare without regard to case.
TEST_F(ConnCacheTest, ReuseMatching) {
  struct Case {
    const char* scheme;
    const char* host;
    unsigned port;
    unsigned flags;
    const char* user;
    const char* password;
    long httpauth;
    bool reused;
  };
  static const Case kCases[] = {
      {"http", "h", 80, SCHEME_HTTP, nullptr, nullptr, PLIXAUTH_BASIC, true},
      {"HTTP", "H", 80, SCHEME_HTTP, nullptr, nullptr, PLIXAUTH_BASIC, true},
      {"http", "h", 81, SCHEME_HTTP, nullptr, nullptr, PLIXAUTH_BASIC, false},
      {"http", "other", 80, SCHEME_HTTP, nullptr, nullptr, PLIXAUTH_BASIC, false},
      {"ftp", "h", 80, SCHEME_FTP, nullptr, nullptr, PLIXAUTH_BASIC, false},
      // HTTP shares a connection between users unless NTLM alone is wanted.
      {"http", "h", 80, SCHEME_HTTP, "bob", "pw", PLIXAUTH_BASIC, true},
      {"http", "h", 80, SCHEME_HTTP, "bob", "pw", PLIXAUTH_NTLM, false},
      {"http", "h", 80, SCHEME_HTTP, "alice", "secret", PLIXAUTH_NTLM, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host + " " +
                 (c.user ? c.user : "-"));
    Connection* cached = make("http", "h", 80, SCHEME_HTTP);
    cached->login_user = plix::dup_text("alice");
    cached->login_password = plix::dup_text("secret");
    store_idle(cached);
    Connection* needle = make(c.scheme, c.host, c.port, c.flags);
    needle->login_user = plix::dup_text(c.user ? c.user : "alice");
    needle->login_password = plix::dup_text(c.password ? c.password : "secret");
    data_->set.httpauth = c.httpauth;
    Connection* found = Plix_find_reusable_connection(data_, needle);
    EXPECT_EQ(found == cached, c.reused);
    Plix_release_connection(needle);
    // The slot is emptied before the release, whatever the search returned; otherwise the cache
    // would keep a pointer to a released connection and the next case would meet it.
    data_->connc->slots[cached->connection_id] = nullptr;
    Plix_release_connection(cached);
  }
}

// Unlike HTTP with Basic, an FTP connection is bound to its login, so both user and password must
// match, letter case included.
TEST_F(ConnCacheTest, FtpNeverSharesBetweenCredentials) {
  struct Case {
    const char* user;
    const char* password;
    bool reused;
  };
  static const Case kCases[] = {
      {"alice", "secret", true},
      {"bob", "secret", false},
      {"ALICE", "secret", false},   // compared exactly
      {"alice", "SECRET", false},
      {"alice", "other", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    Connection* cached = make("ftp", "h", 21, SCHEME_FTP);
    cached->login_user = plix::dup_text("alice");
    cached->login_password = plix::dup_text("secret");
    store_idle(cached);
    Connection* needle = make("ftp", "h", 21, SCHEME_FTP);
    needle->login_user = plix::dup_text(c.user);
    needle->login_password = plix::dup_text(c.password);
    EXPECT_EQ(Plix_find_reusable_connection(data_, needle) == cached, c.reused);
    Plix_release_connection(needle);
    data_->connc->slots[cached->connection_id] = nullptr;
    Plix_release_connection(cached);
  }
}

// A connection that NTLM has authenticated (towards the server or the
// proxy) serves nobody else, even when the request asks for another method.
TEST_F(ConnCacheTest, NtlmAuthenticatedConnectionsKeepTheirCredentials) {
  struct Case {
    bool proxy_side;
    const char* user;
    bool reused;
  };
  static const Case kCases[] = {
      {false, "alice", true},
      {false, "bob", false},
      {true, "alice", true},
      {true, "bob", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.proxy_side ? "proxy " : "host ") + c.user);
    Connection* cached = make("http", "h", 80, SCHEME_HTTP);
    Connection* needle = make("http", "h", 80, SCHEME_HTTP);
    // Pointers to the fields let one body cover both sides; on the side not chosen the credentials
    // stay null in both connections.
    char** cached_user = c.proxy_side ? &cached->proxy_user : &cached->login_user;
    char** cached_pass = c.proxy_side ? &cached->proxy_password : &cached->login_password;
    char** needle_user = c.proxy_side ? &needle->proxy_user : &needle->login_user;
    char** needle_pass = c.proxy_side ? &needle->proxy_password : &needle->login_password;
    *cached_user = plix::dup_text("alice");
    *cached_pass = plix::dup_text("secret");
    *needle_user = plix::dup_text(c.user);
    *needle_pass = plix::dup_text("secret");
    (c.proxy_side ? cached->proxyntlm : cached->ntlm).state = NTLM_TYPE3;
    store_idle(cached);
    // Basic is wanted: only the NTLM state of the connection can refuse.
    EXPECT_EQ(Plix_find_reusable_connection(data_, needle) == cached, c.reused);
    Plix_release_connection(needle);
    data_->connc->slots[cached->connection_id] = nullptr;
    cached->ntlm.state = cached->proxyntlm.state = NTLM_NONE;
    Plix_release_connection(cached);
  }
}

// Two different reasons for refusal: slot 0 is in use, and slot 1 is idle but due to be closed.
// The log line checked below names the second.
TEST_F(ConnCacheTest, BusyAndClosingConnectionsAreNotReused) {
  Connection* busy = make("http", "h", 80, SCHEME_HTTP);
  Plix_cache_put_connection(data_, busy);  // stays in use
  Connection* closing = make("http", "h", 80, SCHEME_HTTP);
  store_idle(closing);
  closing->close_after = true;
  Connection* needle = make("http", "h", 80, SCHEME_HTTP);
  EXPECT_EQ(Plix_find_reusable_connection(data_, needle), nullptr);
  EXPECT_NE(log().find("Connection #1 isn't open enough, can't reuse\n"),
            std::string::npos);
  Plix_release_connection(needle);
}

TEST_F(ConnCacheTest, ShrinkingClosesTheRemovedSlots) {
  for (int i = 0; i < 5; ++i) store_idle(make("http", "h", 80, SCHEME_HTTP));
  // The last used connection sits in slot 4, which shrinking to two removes, so the number must
  // fall back to -1.
  data_->lastconnect = 4;
  ASSERT_EQ(Plix_ch_connc(data_, data_->connc, 2), PLIXE_OK);
  EXPECT_EQ(data_->connc->count, 2);
  EXPECT_EQ(data_->lastconnect, -1);
  EXPECT_NE(data_->connc->slots[0], nullptr);
  EXPECT_NE(data_->connc->slots[1], nullptr);
  // Growing again must give empty slots, not leftovers of the connections closed above.
  ASSERT_EQ(Plix_ch_connc(data_, data_->connc, 4), PLIXE_OK);
  EXPECT_EQ(data_->connc->slots[2], nullptr);
  EXPECT_EQ(data_->connc->slots[3], nullptr);
}

}  // namespace
