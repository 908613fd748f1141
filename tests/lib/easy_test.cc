// The easy interface: global set-up, result texts, handle lifecycle,
// pause redelivery and the connect-only checks.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/sendf.h"
#include "easy_handle.h"
#include "plix/multi.h"
#include "plix/plix.h"

namespace {

// Checks the public easy calls both by what they return and by the internal state that easy_from
// exposes behind the same handle. This class ties a handle's life to a test's scope; tests that
// must choose the moment of cleanup call it themselves. The pause tests need no network: they push
// data in through Plix_client_write_data, let a recording callback refuse it, and resume with
// plix_easy_pause. The connect-only test at the end talks to a small server thread on loopback.
class Handle {
 public:
  Handle() : h_(plix_easy_init()) {}
  ~Handle() { plix_easy_cleanup(h_); }
  PLIX* get() const { return h_; }
  EasyHandle* data() const { return easy_from(h_); }

 private:
  PLIX* h_;
};

TEST(GlobalInit, CountsInitsAndCleanups) {
  ASSERT_EQ(plix_global_init(PLIX_GLOBAL_ALL), PLIXE_OK);
  ASSERT_EQ(plix_global_init(PLIX_GLOBAL_ALL), PLIXE_OK);
  // Two inits against one cleanup leave the library initialised, which is the state the next call
  // is about.
  plix_global_cleanup();
  // Still initialised: memory functions cannot be replaced now.
  EXPECT_EQ(plix_global_init_mem(PLIX_GLOBAL_ALL, malloc, free, realloc,
                                 strdup, calloc),
            PLIXE_OK);
  plix_global_cleanup();
}

// The first and the last function are left out in turn, and either gap refuses the whole set.
TEST(GlobalInit, InitMemNeedsAllFunctions) {
  EXPECT_EQ(plix_global_init_mem(0, nullptr, free, realloc, strdup, calloc),
            PLIXE_INIT_FAILED);
  EXPECT_EQ(plix_global_init_mem(0, malloc, free, realloc, strdup, nullptr),
            PLIXE_INIT_FAILED);
}

struct CodeText {
  // A plain int, so that the table can also hold numbers that have no enumerator, such as -1.
  int code;
  const char* text;
};

TEST(Strerror, EasyTexts) {
  static const CodeText kCases[] = {
      {0, "No error"},
      {1, "Unsupported protocol"},
      {4, "Unknown error"},
      {27, "Out of memory"},
      {43, "A libplix function was given a bad argument"},
      {60, "Peer certificate cannot be authenticated with known CA "
           "certificates"},
      {83, "Issuer check against peer certificate failed"},
      {84, "Content decoding failed: corrupt or truncated compressed data"},
      {87, "Unknown error"},
      {-1, "Unknown error"},
  };
  for (const CodeText& c : kCases)
    EXPECT_STREQ(plix_easy_strerror(static_cast<PLIXcode>(c.code)), c.text)
        << c.code;
  // Every unlisted number below 87 is unknown.
  for (int code : {4, 10, 12, 16, 20, 24, 29, 32, 40, 44, 46, 50, 57})
    EXPECT_STREQ(plix_easy_strerror(static_cast<PLIXcode>(code)),
                 "Unknown error");
}

TEST(Strerror, MultiAndShareTexts) {
  EXPECT_STREQ(plix_multi_strerror(PLIXM_CALL_AGAIN),
               "Please call plix_multi_perform() soon");
  EXPECT_STREQ(plix_multi_strerror(PLIXM_INVALID_OPTION), "Unknown option");
  // 7 and 5 are used as numbers without a text; the two interfaces answer them with different
  // fallback wordings.
  EXPECT_STREQ(plix_multi_strerror(static_cast<PLIXMcode>(7)), "Unknown error");
  EXPECT_STREQ(plix_share_strerror(PLIXSH_BUSY), "Share currently in use");
  EXPECT_STREQ(plix_share_strerror(static_cast<PLIXSHcode>(5)),
               "PLIXSHcode unknown");
}

TEST(Getenv, CopiesSetValuesOnly) {
  setenv("PLIX_TEST_SET", "value", 1);
  setenv("PLIX_TEST_EMPTY", "", 1);
  unsetenv("PLIX_TEST_UNSET");
  char* value = plix_getenv("PLIX_TEST_SET");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "value");
  // The value is a copy owned by the caller and goes back through plix_free.
  plix_free(value);
  // A variable set to nothing reads like one that is not set, so callers cannot tell the two
  // apart.
  EXPECT_EQ(plix_getenv("PLIX_TEST_EMPTY"), nullptr);
  EXPECT_EQ(plix_getenv("PLIX_TEST_UNSET"), nullptr);
}

TEST(Easy, NullHandles) {
  EXPECT_EQ(plix_easy_setopt(nullptr, PLIXOPT_VERBOSE, 1L), PLIXE_BAD_ARGUMENT);
  EXPECT_EQ(plix_easy_perform(nullptr), PLIXE_BAD_ARGUMENT);
  EXPECT_EQ(plix_easy_pause(nullptr, 0), PLIXE_BAD_ARGUMENT);
  EXPECT_EQ(plix_easy_duphandle(nullptr), nullptr);
  // A marker value: the refused calls below must leave the count untouched.
  size_t n = 7;
  char buf[4];
  EXPECT_EQ(plix_easy_recv(nullptr, buf, sizeof buf, &n), PLIXE_BAD_ARGUMENT);
  EXPECT_EQ(plix_easy_send(nullptr, buf, sizeof buf, &n), PLIXE_BAD_ARGUMENT);
  EXPECT_EQ(n, 7u);
  // These two return nothing; the check is that they come back from a null handle.
  plix_easy_cleanup(nullptr);
  plix_easy_reset(nullptr);
}

TEST(Easy, PerformWithoutUrl) {
  Handle h;
  char error[256];
  // Emptied first, so that the text compared below can only come from the calls on this handle.
  error[0] = '\0';
  plix_easy_setopt(h.get(), PLIXOPT_ERRORBUFFER, error);
  EXPECT_EQ(plix_easy_perform(h.get()), PLIXE_BAD_URL);
  EXPECT_STREQ(error, "No URL set!");
}

TEST(Easy, PerformReportsUnsupportedScheme) {
  Handle h;
  char error[256] = "";
  plix_easy_setopt(h.get(), PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(h.get(), PLIXOPT_URL, "gopher://127.0.0.1/x");
  EXPECT_EQ(plix_easy_perform(h.get()), PLIXE_PROTOCOL_UNSUPPORTED);
  EXPECT_STREQ(error, "Protocol gopher not supported or disabled in libplix");
}

TEST(Easy, PerformGuessesTheSchemeAndRewritesTheUrl) {
  Handle h;
  // Without a scheme the host name decides: the leading "ldap." selects LDAP, and the scheme is
  // put in front of the URL. The result of the transfer does not matter here, only the rewritten
  // URL.
  plix_easy_setopt(h.get(), PLIXOPT_URL, "ldap.example/dir/");
  plix_easy_perform(h.get());
  const char* url = nullptr;
  ASSERT_EQ(plix_easy_getinfo(h.get(), PLIXINFO_URL_EFFECTIVE, &url), PLIXE_OK);
  EXPECT_STREQ(url, "LDAP://ldap.example/dir/");
}

TEST(Easy, GlobalDnsCacheIsTakenOnceAndKept) {
  Handle h;
  plix_easy_setopt(h.get(), PLIXOPT_URL, "gopher://127.0.0.1/");
  // The transfer cannot run with this scheme, yet the DNS cache has been chosen by the time
  // perform returns, which is all this test needs.
  plix_easy_perform(h.get());
  EXPECT_EQ(h.data()->hostcache_kind, HCACHE_PRIVATE);
  plix_easy_setopt(h.get(), PLIXOPT_GLOBAL_DNS_CACHE, 1L);
  plix_easy_perform(h.get());
  EXPECT_EQ(h.data()->hostcache_kind, HCACHE_GLOBAL);
  HashTable* global = h.data()->hostcache;
  plix_easy_perform(h.get());
  // The same pointer after another perform shows that the global cache was kept and not replaced.
  EXPECT_EQ(h.data()->hostcache, global);
}

TEST(Easy, RecvAndSendNeedConnectOnly) {
  Handle h;
  char error[256] = "";
  plix_easy_setopt(h.get(), PLIXOPT_ERRORBUFFER, error);
  char buf[8];
  size_t n = 0;
  EXPECT_EQ(plix_easy_recv(h.get(), buf, sizeof buf, &n),
            PLIXE_PROTOCOL_UNSUPPORTED);
  EXPECT_STREQ(error, "CONNECT_ONLY is required!");
  EXPECT_EQ(plix_easy_send(h.get(), buf, sizeof buf, &n),
            PLIXE_PROTOCOL_UNSUPPORTED);

  // Connect-only without a connection: no recent socket.
  Handle h2;
  char error2[256] = "";
  plix_easy_setopt(h2.get(), PLIXOPT_ERRORBUFFER, error2);
  // This gets past the first check, but nothing was performed, so there is no connection. Both
  // refusals return the same code and only the error text tells them apart.
  plix_easy_setopt(h2.get(), PLIXOPT_JUST_CONNECT, 1L);
  EXPECT_EQ(plix_easy_recv(h2.get(), buf, sizeof buf, &n),
            PLIXE_PROTOCOL_UNSUPPORTED);
  EXPECT_STREQ(error2, "Failed to get recent socket");
}

// ---- pause redelivery ----

struct Recorder {
  // Sizes of the accepted calls only; a refused call leaves no entry.
  std::vector<size_t> pieces;
  std::string bytes;
  int pause_on_call = -1;  // 0-based call that answers "pause"
  int calls = 0;
};

size_t record_write(char* ptr, size_t size, size_t count, void* user) {
  auto* r = static_cast<Recorder*>(user);
  // Refused calls are numbered too, so after a pause on call 0 the redelivery begins with call 1.
  int call = r->calls++;
  // Leaves before anything is recorded, so bytes holds just what was accepted, and a redelivered
  // piece does not appear twice.
  if (call == r->pause_on_call) return PLIX_WRITEFUNC_PAUSE;
  r->pieces.push_back(size * count);
  r->bytes.append(ptr, size * count);
  return size * count;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The letters depend on the position. 16384 is not a multiple of 26 (it leaves 4), so a piece of
  // that size lost, repeated or swapped changes the text and not just its length.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(Pause, HeldDataIsDeliveredInPiecesOnResume) {
  Handle h;
  Recorder r;
  // The very first call refuses, so nothing is accepted and all 40000 bytes have to be held.
  r.pause_on_call = 0;
  plix_easy_setopt(h.get(), PLIXOPT_WRITEFUNCTION, record_write);
  plix_easy_setopt(h.get(), PLIXOPT_WRITEDATA, &r);
  std::string body = pattern(40000);
  ASSERT_EQ(Plix_client_write_data(h.data(), WRITE_TO_BODY, body.data(),
                                   body.size()),
            PLIXE_OK);
  EXPECT_TRUE(h.data()->req.keepon & PAUSE_RECEIVING);
  ASSERT_EQ(h.data()->paused.len, 40000u);
  // More data while paused is appended to what is held.
  std::string more = pattern(10);
  ASSERT_EQ(Plix_client_write_data(h.data(), WRITE_TO_BODY, more.data(),
                                   more.size()),
            PLIXE_OK);
  // Header data cannot join held body data.
  char header[] = "X: y\r\n";
  EXPECT_EQ(Plix_client_write_data(h.data(), WRITE_TO_HEADER, header, 0),
            PLIXE_RECEIVE_FAILED);

  ASSERT_EQ(plix_easy_pause(h.get(), PLIXPAUSE_CONT), PLIXE_OK);
  // The held 40000 bytes and the 10 added later go out as one run: 40010 = 16384 + 16384 + 7242.
  // The late bytes join the last piece instead of forming one of their own.
  EXPECT_EQ(r.pieces, (std::vector<size_t>{16384, 16384, 7242}));
  EXPECT_EQ(r.bytes, body + more);
  // Once everything is delivered the held buffer is gone and the receiving side is no longer
  // marked as paused.
  EXPECT_EQ(h.data()->paused.data, nullptr);
  EXPECT_FALSE(h.data()->req.keepon & PAUSE_RECEIVING);
}

TEST(Pause, RefusedAgainKeepsTheRestFromThatPiece) {
  Handle h;
  Recorder r;
  r.pause_on_call = 0;
  plix_easy_setopt(h.get(), PLIXOPT_WRITEFUNCTION, record_write);
  plix_easy_setopt(h.get(), PLIXOPT_WRITEDATA, &r);
  std::string body = pattern(40000);
  ASSERT_EQ(Plix_client_write_data(h.data(), WRITE_TO_BODY, body.data(),
                                   body.size()),
            PLIXE_OK);
  // Call 0 was the refused first write, so the resume starts at call 1, which takes 16384 bytes,
  // and call 2 refuses.
  r.pause_on_call = 2;  // the second piece of the redelivery
  // Being paused again in the middle of a redelivery is not an error, so the resume still reports
  // success.
  ASSERT_EQ(plix_easy_pause(h.get(), PLIXPAUSE_CONT), PLIXE_OK);
  EXPECT_EQ(r.pieces, (std::vector<size_t>{16384}));
  // 23616 bytes stay held, beginning with the refused piece.
  ASSERT_EQ(h.data()->paused.len, 40000u - 16384u);
  EXPECT_EQ(std::string(h.data()->paused.data, h.data()->paused.len),
            body.substr(16384));
  EXPECT_TRUE(h.data()->req.keepon & PAUSE_RECEIVING);

  // No call has the number -1, so from here on everything is accepted.
  r.pause_on_call = -1;
  ASSERT_EQ(plix_easy_pause(h.get(), PLIXPAUSE_CONT), PLIXE_OK);
  // Equality with the whole body shows that the refused piece was neither lost nor delivered
  // twice.
  EXPECT_EQ(r.bytes, body);
}

TEST(Pause, PausingKeepsDataAndNothingIsDeliveredWhilePaused) {
  Handle h;
  // Resuming a handle that was not paused is allowed and succeeds.
  EXPECT_EQ(plix_easy_pause(h.get(), PLIXPAUSE_CONT), PLIXE_OK);
  EXPECT_EQ(plix_easy_pause(h.get(), PLIXPAUSE_ALL), PLIXE_OK);
  EXPECT_EQ(h.data()->req.keepon & (PAUSE_RECEIVING | PAUSE_SENDING),
            PAUSE_RECEIVING | PAUSE_SENDING);
  // Each call sets the state of both directions: asking for the receiving side alone also lifts
  // the pause on sending.
  EXPECT_EQ(plix_easy_pause(h.get(), PLIXPAUSE_RECV), PLIXE_OK);
  EXPECT_EQ(h.data()->req.keepon & (PAUSE_RECEIVING | PAUSE_SENDING),
            PAUSE_RECEIVING);
}

TEST(Pause, WriteErrorEndsTheDelivery) {
  Handle h;
  Recorder r;
  r.pause_on_call = 0;
  plix_easy_setopt(h.get(), PLIXOPT_WRITEFUNCTION, record_write);
  plix_easy_setopt(h.get(), PLIXOPT_WRITEDATA, &r);
  std::string body = pattern(20000);
  Plix_client_write_data(h.data(), WRITE_TO_BODY, body.data(), body.size());
  // The callback is exchanged while data is held, and the redelivery uses the new one. Taking 0 of
  // a non-empty piece counts as a write error. The plus sign turns the lambda into a plain
  // function pointer.
  plix_easy_setopt(h.get(), PLIXOPT_WRITEFUNCTION,
                   +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  EXPECT_EQ(plix_easy_pause(h.get(), PLIXPAUSE_CONT), PLIXE_WRITE_FAILED);
  // After the error the held data is dropped, although it was not delivered.
  EXPECT_EQ(h.data()->paused.data, nullptr);
}

// ---- duplicate and reset ----

TEST(Easy, DuplicateOwnsItsOwnCopies) {
  PLIX* src = plix_easy_init();
  plix_easy_setopt(src, PLIXOPT_URL, "http://127.0.0.1/a");
  plix_easy_setopt(src, PLIXOPT_USERPWD, "user:secret");
  plix_easy_setopt(src, PLIXOPT_REFERER, "http://127.0.0.1/ref");
  plix_easy_setopt(src, PLIXOPT_COOKIEFILE, "cookies.txt");
  plix_easy_setopt(src, PLIXOPT_POSTFIELDSIZE_LARGE, plix_off_t{3});
  plix_easy_setopt(src, PLIXOPT_POSTFIELDS_COPY, "abcdef");
  PLIX* dup = plix_easy_duphandle(src);
  ASSERT_NE(dup, nullptr);
  EasyHandle* d = easy_from(dup);
  EasyHandle* s = easy_from(src);
  for (int i = 0; i < STRING_LAST; ++i)
    if (s->set.str[i]) {
      // Each string that is set needs its own address; a shared one would be freed by both
      // cleanups.
      EXPECT_NE(d->set.str[i], s->set.str[i]) << i;
    }
  // The post data pointer must follow the duplicate's own copy and not still point into the
  // source.
  EXPECT_EQ(d->set.postfields, d->set.str[STRING_COPYPOSTFIELDS]);
  // The source goes first on purpose: from here on, a string still borrowed from it would be freed
  // memory.
  plix_easy_cleanup(src);
  EXPECT_STREQ(d->url, "http://127.0.0.1/a");
  EXPECT_STREQ(d->referer, "http://127.0.0.1/ref");
  // The "user:secret" option was split at the colon, and the password has a slot of its own.
  EXPECT_STREQ(d->set.str[STRING_PASSWORD], "secret");
  // The size was set to 3 before the text was copied, so just 3 bytes are compared; the copy need
  // not hold the rest or a terminator.
  EXPECT_EQ(std::memcmp(d->set.postfields, "abc", 3), 0);
  ASSERT_NE(d->cookie_files, nullptr);
  EXPECT_STREQ(d->cookie_files->data, "cookies.txt");
  // Connections are not inherited: the duplicate has no connection cache and no last connection,
  // which -1 stands for.
  EXPECT_EQ(d->connc, nullptr);
  EXPECT_EQ(d->lastconnect, -1);
  plix_easy_cleanup(dup);
}

TEST(Easy, ResetRestoresDefaults) {
  Handle h;
  plix_easy_setopt(h.get(), PLIXOPT_URL, "http://127.0.0.1/");
  plix_easy_setopt(h.get(), PLIXOPT_VERBOSE, 1L);
  // Turns the progress display on, so that the hide flag checked below has to be restored by the
  // reset.
  plix_easy_setopt(h.get(), PLIXOPT_NOPROGRESS, 0L);
  plix_easy_setopt(h.get(), PLIXOPT_MAXREDIRS, 3L);
  plix_easy_reset(h.get());
  EXPECT_EQ(h.data()->url, nullptr);
  EXPECT_FALSE(h.data()->set.verbose);
  EXPECT_EQ(h.data()->set.maxredirs, -1);
  EXPECT_TRUE(h.data()->progress.flags & PGRS_HIDE);
  for (char* slot : h.data()->set.str) EXPECT_EQ(slot, nullptr);
}

}  // namespace

// ---- connect-only transfers ----

namespace connect_only {

// A loopback server that answers "pong" to the first bytes it reads.
class PongServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client can connect even if the thread has
  // not reached accept yet.
  PongServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 1);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // The waits are limited to 5 seconds each, so that a client that does not come or stays
      // silent cannot hang the join.
      if (poll(&p, 1, 5000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) == 1) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) received_.assign(buf, static_cast<size_t>(n));
        // Without MSG_NOSIGNAL, a client that has already closed could end the whole test process
        // with SIGPIPE.
        send(c, "pong", 4, MSG_NOSIGNAL);
      }
      // Wait for the client to close before closing our end.
      if (poll(&q, 1, 5000) == 1) recv(c, buf, sizeof buf, 0);
      close(c);
    });
  }
  ~PongServer() {
    // Joined before the close because the thread still uses the listening socket, and because
    // destroying a joinable std::thread ends the program.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // What the server read; waits until it is done.
  std::string received() {
    // The join also orders the memory: the thread's write to the string is complete before it is
    // read, so no lock is needed. The check allows a second call and the destructor afterwards.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST(ConnectOnly, SendAndReceiveOnTheConnection) {
  PongServer server;
  PLIX* h = plix_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  // Perform returns once connected and sends no request, so the first bytes the server reads are
  // the "ping" below.
  plix_easy_setopt(h, PLIXOPT_JUST_CONNECT, 1L);
  ASSERT_EQ(plix_easy_perform(h), PLIXE_OK);
  long sock = -1;
  ASSERT_EQ(plix_easy_getinfo(h, PLIXINFO_LAST_SOCKET, &sock), PLIXE_OK);
  EXPECT_GE(sock, 0);

  size_t sent = 0;
  ASSERT_EQ(plix_easy_send(h, "ping", 4, &sent), PLIXE_OK);
  EXPECT_EQ(sent, 4u);
  char buf[16];
  size_t got = 0;
  // Starts as busy so that the loop is entered. 500 tries with 10 ms pauses give the answer about
  // 5 seconds to arrive.
  PLIXcode rc = PLIXE_SOCKET_BUSY;
  for (int i = 0; i < 500 && rc == PLIXE_SOCKET_BUSY; ++i) {
    rc = plix_easy_recv(h, buf, sizeof buf, &got);
    if (rc == PLIXE_SOCKET_BUSY) usleep(10000);
  }
  ASSERT_EQ(rc, PLIXE_OK);
  // The length comes from got, as the buffer has no terminator.
  EXPECT_EQ(std::string(buf, got), "pong");
  // Closing the connection ends the server's last wait; otherwise received() would block until
  // that wait runs out.
  plix_easy_cleanup(h);
  EXPECT_EQ(server.received(), "ping");
}

}  // namespace connect_only
