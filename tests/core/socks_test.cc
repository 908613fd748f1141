// SOCKS4, SOCKS4a and SOCKS5 handshakes against a scripted proxy on
// loopback: the exact bytes of every request, each reply code and its
// failure text, the length limits, replies of every address type read to
// their exact end, and a proxy that says nothing. After a granted request
// the scripted proxy plays the HTTP target, so a transfer proves that the
// handshake left the stream clean.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connection.h"
#include "core/hostip.h"
#include "core/scripted_peer.h"
#include "core/socks.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "plix/plix.h"

namespace {

using plixtest::PeerScript;
using plixtest::PeerStep;
using plixtest::ScriptedPeer;

// The body length matches "ok", which check_granted() compares. Bytes left over from the handshake
// would end up in front of this reply and break the transfer.
constexpr char kTargetReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// Goes last in the scripts of granted requests. By then the proxy connection acts as the target,
// and check_granted() expects this step to have received the GET.
const PeerStep kTarget{0, kTargetReply};

// Builds a string from byte values. Adding one character at a time keeps zero bytes, which a C
// string literal would end at, and values up to 255 fit one byte each.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// Port 8080 and address 127.0.0.1 as they appear on the wire.
const std::string kPort = bytes({0x1f, 0x90});
const std::string kLoopback = bytes({127, 0, 0, 1});
// The SOCKS4 reply is 8 bytes: a zero, the status 90 for granted, then port and address.
const std::string kGranted4 = bytes({0, 90}) + kPort + kLoopback;
// Version 5, one method offered, method 0 for no authentication.
const std::string kGreetingNone = bytes({5, 1, 0});
// Version 5, two methods offered: 0 for none and 2 for user name and password. It is one byte
// longer than the other greeting, so scripts with a login wait for 4 bytes instead of 3.
const std::string kGreetingUser = bytes({5, 2, 0, 2});
// Version 5, command 1 for connect, a reserved zero and address type 1 for IPv4, followed by
// address and port: 4 + 4 + 2 = 10 bytes, the count the scripts wait for. Unlike in SOCKS4, the
// port comes after the address.
const std::string kConnect5 = bytes({5, 1, 0, 1}) + kLoopback + kPort;
const std::string kGranted5 = bytes({5, 0, 0, 1}) + kLoopback + kPort;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Everything a test can check after one transfer: the result code, the received body, the text of
// the error buffer and the verbose messages.
struct Outcome {
  PLIXcode result = PLIXE_OK;
  std::string body;
  std::string error;
  std::string info;
};

int on_debug(PLIX*, plix_debugkind kind, char* text, std::size_t size, void* user) {
  if (kind == PLIXDEBUG_TEXT) static_cast<std::string*>(user)->append(text, size);
  return 0;
}

// The tables fill this by position, so the order of the fields matters. The login pointers are not
// owned; the strings behind them must outlive the call to run().
struct Transfer {
  long type;
  std::string url = "http://127.0.0.1:8080/x";
  const char* login = nullptr;   // proxy "user:password"
  // Host names the resolver answers with 127.0.0.1 (seeded into a shared
  // DNS cache, so no lookup leaves the machine).
  std::vector<std::string> seeded;
  long connect_timeout = 10;
  const char* login_in_proxy = nullptr;  // "user:password" in the proxy string
};

// Performs one complete transfer through the scripted proxy with a fresh handle and share, so that
// no connection or cached name carries over from one case to the next.
Outcome run(const ScriptedPeer& proxy, const Transfer& t) {
  Outcome out;
  PLIX* h = plix_easy_init();
  PLIXSH* share = plix_share_init();
  char error[256] = "";
  std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  if (t.login_in_proxy) address = std::string(t.login_in_proxy) + "@" + address;
  plix_share_setopt(share, PLIXSHOPT_SHARE, PLIX_LOCK_DATA_DNS);
  // Attached before the names are seeded below, so that the entries go into the shared cache the
  // transfer will use.
  plix_easy_setopt(h, PLIXOPT_SHARE_HANDLE, share);
  plix_easy_setopt(h, PLIXOPT_URL, t.url.c_str());
  plix_easy_setopt(h, PLIXOPT_PROXY, address.c_str());
  plix_easy_setopt(h, PLIXOPT_PROXYTYPE, t.type);
  if (t.login) plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, t.login);
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &out.body);
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(h, PLIXOPT_VERBOSE, 1L);
  plix_easy_setopt(h, PLIXOPT_DEBUGFUNCTION, on_debug);
  plix_easy_setopt(h, PLIXOPT_DEBUGDATA, &out.info);
  plix_easy_setopt(h, PLIXOPT_CONNECTTIMEOUT, t.connect_timeout);
  // An upper limit for the whole transfer, so that a handshake that gets stuck fails the test and
  // does not hang it.
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 15L);
  EasyHandle* data = easy_from(h);
  for (const std::string& name : t.seeded) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Only a numeric address is accepted, so this call does no name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    AddressInfo* list = nullptr;
    Plix_getaddrinfo_ex("127.0.0.1", nullptr, &hints, &list);
    DnsEntry* entry = list ? Plix_cache_addr(data, list, name.c_str(), 8080) : nullptr;
    if (entry) Plix_resolv_unlock(data, entry);
  }
  out.result = plix_easy_perform(h);
  out.error = error;
  // The handle goes first, because it still refers to the share.
  plix_easy_cleanup(h);
  plix_share_cleanup(share);
  return out;
}

struct Case {
  const char* what;
  Transfer transfer;
  PeerScript script;
  std::vector<std::string> expected;  // what each step must have read
};

// Runs a case that must succeed and compares what the proxy read, step by step. There is one more
// entry than expected lists, since the last one is the HTTP request to the target.
void check_granted(const Case& c) {
  SCOPED_TRACE(c.what);
  ScriptedPeer proxy({c.script});
  ASSERT_TRUE(proxy.ok());
  Outcome out = run(proxy, c.transfer);
  EXPECT_EQ(out.result, PLIXE_OK) << out.error << "\n" << out.info;
  EXPECT_EQ(out.body, "ok");
  std::vector<std::string> got = proxy.received();
  // Stops the test on a mismatch, as the lines below index got and take its last element.
  ASSERT_EQ(got.size(), c.expected.size() + 1);
  for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << i;
  // A match at position 0 means that the request starts with this line, so no handshake byte was
  // sent late or twice.
  EXPECT_EQ(got.back().rfind("GET /x HTTP/1.1\r\n", 0), 0u) << got.back();
}

TEST(Socks4, RequestBytes) {
  // The longest user id accepted. The request is then 8 + 253 + 1 = 262 bytes, with the
  // terminating zero; without a user it is 8 + 1 = 9.
  const std::string user253(253, 'u');
  const std::string login253 = user253 + ":pw";
  // Too long to share the request with a full user id. The proxy must still read one unbroken
  // sequence of 262 + 301 bytes, the name with its zero coming last.
  const std::string longhost(300, 'h');
  const std::string user_id_a = bytes({4, 1}) + kPort + bytes({0, 0, 0, 1});
  // The count in each first step is the exact length of the request. For "target.test" sent by
  // SOCKS4a it is 9 bytes with an empty user id plus 11 + 1 for the name.
  const Case cases[] = {
      {"SOCKS4 without a user",
       {PLIXPROXY_SOCKS4},
       {{{9, kGranted4}, kTarget}},
       {bytes({4, 1}) + kPort + kLoopback + bytes({0})}},
      {"SOCKS4 resolves the name itself",
       {PLIXPROXY_SOCKS4, "http://target.test:8080/x", "bob:pw", {"target.test"}},
       {{{12, kGranted4}, kTarget}},
       {bytes({4, 1}) + kPort + kLoopback + "bob" + bytes({0})}},
      {"SOCKS4 with the longest user id",
       {PLIXPROXY_SOCKS4, "http://127.0.0.1:8080/x", login253.c_str()},
       {{{262, kGranted4}, kTarget}},
       {bytes({4, 1}) + kPort + kLoopback + user253 + bytes({0})}},
      {"SOCKS4a sends the name",
       {PLIXPROXY_SOCKS4A, "http://target.test:8080/x"},
       {{{9 + 12, kGranted4}, kTarget}},
       {user_id_a + bytes({0}) + "target.test" + bytes({0})}},
      {"SOCKS4a with a name that does not fit sends it after the request",
       {PLIXPROXY_SOCKS4A, "http://" + longhost + ":8080/x", login253.c_str()},
       {{{262 + 301, kGranted4}, kTarget}},
       {user_id_a + user253 + bytes({0}) + longhost + bytes({0})}},
  };
  for (const Case& c : cases) check_granted(c);
}

TEST(Socks5, RequestBytes) {
  // The longest values a one-byte length field can describe. The login message is then 1 + 1 + 255
  // + 1 + 255 = 513 bytes; for "user:pw" it is 1 + 1 + 4 + 1 + 2 = 9.
  const std::string user255(255, 'u');
  const std::string pass255(255, 'p');
  const std::string login255 = user255 + ":" + pass255;
  const std::string host255(255, 'h');
  // One byte more than the length field of a name can hold. Such a name is resolved on this side,
  // so its case seeds the cache and expects an IPv4 request.
  const std::string host256(256, 'h');
  // The last three cases vary the length of the connect reply: 27 bytes with a 20-byte name, 8
  // with a one-byte name and 22 with an IPv6 address. Reading too little would leave bytes in
  // front of the HTTP reply, and reading too much would wait for bytes that never come or swallow
  // part of that reply.
  const Case cases[] = {
      {"no user: one method",
       {PLIXPROXY_SOCKS5},
       {{{3, bytes({5, 0})}, {10, kGranted5}, kTarget}},
       {kGreetingNone, kConnect5}},
      {"user and password",
       {PLIXPROXY_SOCKS5, "http://127.0.0.1:8080/x", "user:pw"},
       {{{4, bytes({5, 2})}, {9, bytes({1, 0})}, {10, kGranted5}, kTarget}},
       {kGreetingUser, bytes({1, 4}) + "user" + bytes({2}) + "pw", kConnect5}},
      {"the longest user name and password",
       {PLIXPROXY_SOCKS5, "http://127.0.0.1:8080/x", login255.c_str()},
       {{{4, bytes({5, 2})}, {513, bytes({1, 0})}, {10, kGranted5}, kTarget}},
       {kGreetingUser, bytes({1, 255}) + user255 + bytes({255}) + pass255, kConnect5}},
      {"a user offering the method the proxy does not take",
       {PLIXPROXY_SOCKS5, "http://127.0.0.1:8080/x", "user:pw"},
       {{{4, bytes({5, 0})}, {10, kGranted5}, kTarget}},
       {kGreetingUser, kConnect5}},
      {"the proxy resolves the name",
       {PLIXPROXY_SOCKS5_HOSTNAME, "http://target.test:8080/x"},
       {{{3, bytes({5, 0})}, {18, kGranted5}, kTarget}},
       {kGreetingNone, bytes({5, 1, 0, 3, 11}) + "target.test" + kPort}},
      {"the longest name the proxy can resolve",
       {PLIXPROXY_SOCKS5_HOSTNAME, "http://" + host255 + ":8080/x"},
       {{{3, bytes({5, 0})}, {262, kGranted5}, kTarget}},
       {kGreetingNone, bytes({5, 1, 0, 3, 255}) + host255 + kPort}},
      {"a name too long for the proxy is resolved here",
       {PLIXPROXY_SOCKS5_HOSTNAME, "http://" + host256 + ":8080/x", nullptr, {host256}},
       {{{3, bytes({5, 0})}, {10, kGranted5}, kTarget}},
       {kGreetingNone, kConnect5}},
      {"a bound address given as a name is read to its end",
       {PLIXPROXY_SOCKS5},
       {{{3, bytes({5, 0})},
         {10, bytes({5, 0, 0, 3, 20}) + std::string(20, 'b') + kPort},
         kTarget}},
       {kGreetingNone, kConnect5}},
      {"a short bound name is not over-read",
       {PLIXPROXY_SOCKS5},
       {{{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 3, 1, 'b'}) + kPort}, kTarget}},
       {kGreetingNone, kConnect5}},
      {"an IPv6 bound address is read to its end",
       {PLIXPROXY_SOCKS5},
       {{{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 4}) + std::string(16, '\0') + kPort},
         kTarget}},
       {kGreetingNone, kConnect5}},
  };
  for (const Case& c : cases) check_granted(c);
}

// Falling back to local resolving is not an error, so the transfer succeeds and the only trace is
// the verbose message, which is checked here.
TEST(Socks5, NameTooLongForTheProxyIsReported) {
  const std::string host256(256, 'h');
  ScriptedPeer proxy({{{{3, bytes({5, 0})}, {10, kGranted5}, kTarget}}});
  ASSERT_TRUE(proxy.ok());
  Outcome out = run(proxy, {PLIXPROXY_SOCKS5_HOSTNAME, "http://" + host256 + ":8080/x",
                            nullptr, {host256}});
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_NE(out.info.find("SOCKS5: server resolving disabled for hostnames of length > 255 "
                          "[actual len=256]\n"),
            std::string::npos);
}

struct Failure {
  const char* what;
  Transfer transfer;
  PeerScript script;
  PLIXcode result;
  std::string error;
};

// The error text must match in full, and no body may reach the application, since the proxy never
// granted the request.
void check_failure(const Failure& f) {
  SCOPED_TRACE(f.what);
  ScriptedPeer proxy({f.script});
  ASSERT_TRUE(proxy.ok());
  Outcome out = run(proxy, f.transfer);
  EXPECT_EQ(out.result, f.result);
  EXPECT_EQ(out.error, f.error);
  EXPECT_EQ(out.body, "");
}

TEST(Socks4, Failures) {
  // One byte over the limit of 253, so it must be refused.
  const std::string user254(254, 'u');
  const std::string login254 = user254 + ":pw";
  auto refused = [](int status) {
    return PeerScript{{{9, bytes({0, status, 0x1f, 0x91, 10, 0, 0, 2})}}};
  };
  const std::string prefix = "Can't complete SOCKS4 connection to 10.0.0.2:8081. (";
  // The last two cases fail before a request goes out, so their scripts contain no real answer.
  const Failure cases[] = {
      {"rejected", {PLIXPROXY_SOCKS4}, refused(91), PLIXE_CONNECT_FAILED,
       prefix + "91), request rejected or failed."},
      {"no identd", {PLIXPROXY_SOCKS4}, refused(92), PLIXE_CONNECT_FAILED,
       prefix +
           "92), request rejected because SOCKS server cannot connect to identd on the "
           "client."},
      {"identd mismatch", {PLIXPROXY_SOCKS4}, refused(93), PLIXE_CONNECT_FAILED,
       prefix +
           "93), request rejected because the client program and identd report "
           "different user-ids."},
      {"unknown status", {PLIXPROXY_SOCKS4}, refused(17), PLIXE_CONNECT_FAILED,
       prefix + "17), Unknown."},
      {"wrong version", {PLIXPROXY_SOCKS4}, {{{9, bytes({4, 90, 0, 0, 0, 0, 0, 0})}}},
       PLIXE_CONNECT_FAILED, "SOCKS4 reply has wrong version, version should be 4."},
      {"short reply", {PLIXPROXY_SOCKS4}, {{{9, bytes({0, 90, 0})}}}, PLIXE_CONNECT_FAILED,
       "Failed to receive SOCKS4 connect request ack."},
      {"nothing at all (a read of 0 bytes)", {PLIXPROXY_SOCKS4}, {{{9, ""}}},
       PLIXE_CONNECT_FAILED, "Failed to receive SOCKS4 connect request ack."},
      {"a user id that does not fit",
       {PLIXPROXY_SOCKS4, "http://127.0.0.1:8080/x", login254.c_str()},
       {{{1, ""}}}, PLIXE_CONNECT_FAILED,
       "SOCKS4 user name is too long (254 bytes, at most 253)."},
      {"a target with only an IPv6 address", {PLIXPROXY_SOCKS4, "http://[::1]:8080/x"},
       {{{1, ""}}}, PLIXE_HOST_UNRESOLVED, "Failed to resolve \"::1\" for SOCKS4 connect."},
  };
  for (const Failure& f : cases) check_failure(f);
}

TEST(Socks5, Failures) {
  auto after_greeting = [](const std::string& reply) {
    return PeerScript{{{3, reply}}};
  };
  // Accepts the greeting without authentication and then sends the given reply to the 10-byte
  // connect request.
  auto after_connect = [](const std::string& reply) {
    return PeerScript{{{3, bytes({5, 0})}, {10, reply}}};
  };
  const Transfer plain{PLIXPROXY_SOCKS5};
  // With a login the greeting has 4 bytes, so these cases spell out their scripts instead of using
  // the two helpers above, which wait for 3.
  const Transfer with_user{PLIXPROXY_SOCKS5, "http://127.0.0.1:8080/x", "user:pw"};
  // The target with only an IPv6 address fails after the greeting was accepted: the name is
  // resolved between the greeting and the connect request.
  const Failure cases[] = {
      {"greeting answered with another version", plain, after_greeting(bytes({4, 0})),
       PLIXE_CONNECT_FAILED, "Received invalid version in initial SOCKS5 response."},
      {"GSSAPI", plain, after_greeting(bytes({5, 1})), PLIXE_CONNECT_FAILED,
       "SOCKS5 GSSAPI per-message authentication is not supported."},
      {"no method acceptable, no user given", plain, after_greeting(bytes({5, 255})),
       PLIXE_CONNECT_FAILED,
       "No authentication method was acceptable. (It is quite likely that the SOCKS5 "
       "server wanted a username/password, since none was supplied to the server on "
       "this connection.)"},
      {"no method acceptable with a user", with_user,
       PeerScript{{{4, bytes({5, 255})}}}, PLIXE_CONNECT_FAILED,
       "No authentication method was acceptable."},
      {"undocumented method", plain, after_greeting(bytes({5, 9})), PLIXE_CONNECT_FAILED,
       "Undocumented SOCKS5 mode attempted to be used by server."},
      {"greeting answer cut short", plain, after_greeting(bytes({5})), PLIXE_CONNECT_FAILED,
       "Unable to receive initial SOCKS5 response."},
      {"user refused", with_user, PeerScript{{{4, bytes({5, 2})}, {9, bytes({1, 1})}}},
       PLIXE_CONNECT_FAILED, "User was rejected by the SOCKS5 server (1 1)."},
      {"sub-negotiation answer missing", with_user,
       PeerScript{{{4, bytes({5, 2})}, {9, ""}}}, PLIXE_CONNECT_FAILED,
       "Unable to receive SOCKS5 sub-negotiation response."},
      {"connect answered with another version", plain,
       after_connect(bytes({4, 0, 0, 1}) + kLoopback + kPort), PLIXE_CONNECT_FAILED,
       "SOCKS5 reply has wrong version, version should be 5."},
      {"connect refused", plain,
       after_connect(bytes({5, 5, 0, 1, 10, 0, 0, 2, 0x1f, 0x91})), PLIXE_CONNECT_FAILED,
       "Can't complete SOCKS5 connection to 10.0.0.2:8081. (5)"},
      {"connect answer cut short", plain, after_connect(bytes({5, 0, 0, 1, 127})),
       PLIXE_CONNECT_FAILED, "Failed to receive SOCKS5 connect request ack."},
      {"connect answer missing", plain, after_connect(""), PLIXE_CONNECT_FAILED,
       "Failed to receive SOCKS5 connect request ack."},
      {"a target with only an IPv6 address", {PLIXPROXY_SOCKS5, "http://[::1]:8080/x"},
       after_greeting(bytes({5, 0})), PLIXE_HOST_UNRESOLVED,
       "Failed to resolve \"::1\" for SOCKS5 connect."},
  };
  for (const Failure& f : cases) check_failure(f);
}

TEST(Socks5, CredentialsBeyondTheLengthFieldsAreRefusedBeforeSending) {
  // The option store keeps proxy logins to 255 bytes; a caller that hands
  // over longer ones gets a refusal and nothing goes out.
  PLIX* h = plix_easy_init();
  char error[256] = "";
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, error);
  EasyHandle* data = easy_from(h);
  data->progress.t_startsingle = plixx_tvnow();
  // Takes the place of the proxy connection. Plix_SOCKS5 gets one end, and the test looks at the
  // other for anything that was sent.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Connection conn;
  std::memset(&conn, 0, sizeof conn);
  conn.owner = data;
  conn.proxy_kind = PLIXPROXY_SOCKS5;
  conn.sockets[FIRSTSOCKET] = pair[0];
  conn.created_time = plixx_tvnow();
  // 256 is the first length that no longer fits a one-byte field. It is tried as the user name and
  // as the password.
  const std::string long_text(256, 'x');
  const struct {
    const char* user;
    const char* password;
  } cases[] = {{long_text.c_str(), "pw"}, {"user", long_text.c_str()}};
  for (const auto& c : cases) {
    error[0] = '\0';
    // Reset together with the buffer, so that the message checked for the second case must have
    // been written by that case.
    data->errorbuf_written = false;
    EXPECT_EQ(Plix_SOCKS5(c.user, c.password, "127.0.0.1", 80, FIRSTSOCKET, &conn),
              PLIXE_CONNECT_FAILED);
    EXPECT_STREQ(error, "SOCKS5 user name or password is too long (at most 255 bytes).");
    char byte;
    EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), -1);  // nothing was sent
  }
  close(pair[0]);
  close(pair[1]);
  plix_easy_cleanup(h);
}

// Logins from the proxy string and from the proxy login option arrive
// whole: one too long for the protocol's length fields is refused before
// anything is sent, and a percent-encoded one is measured once decoded.
TEST(SocksLogin, LongLoginsAreRefusedNotCut) {
  // Longer than the limits of both protocols. If a login were cut on its way through the options,
  // the handshake would start with a wrong name, or the length in the SOCKS4 message would not be
  // 300.
  const std::string long_user(300, 'u');
  const std::string long_password(300, 'p');
  const std::string user_pw = long_user + ":pw";
  const std::string user_long_pw = "user:" + long_password;
  const std::string kTooLong5 = "SOCKS5 user name or password is too long (at most 255 bytes).";
  struct Refusal {
    const char* what;
    Transfer transfer;
    std::string error;
  };
  // Puts the login into the proxy string instead of the option. Only the pointer is stored, so the
  // strings passed in have to be variables of the test and not temporaries.
  const auto in_string = [](long type, const std::string& login) {
    Transfer t{type};
    t.login_in_proxy = login.c_str();
    return t;
  };
  const Refusal refusals[] = {
      {"SOCKS5 user in the option", {PLIXPROXY_SOCKS5, "http://127.0.0.1:8080/x",
                                     user_pw.c_str()}, kTooLong5},
      {"SOCKS5 password in the option", {PLIXPROXY_SOCKS5, "http://127.0.0.1:8080/x",
                                         user_long_pw.c_str()}, kTooLong5},
      {"SOCKS5 user in the proxy string", in_string(PLIXPROXY_SOCKS5, user_pw), kTooLong5},
      {"SOCKS5 password in the proxy string", in_string(PLIXPROXY_SOCKS5, user_long_pw),
       kTooLong5},
      {"SOCKS4 user id in the option", {PLIXPROXY_SOCKS4, "http://127.0.0.1:8080/x",
                                        user_pw.c_str()},
       "SOCKS4 user name is too long (300 bytes, at most 253)."},
      {"SOCKS4a user id in the proxy string", in_string(PLIXPROXY_SOCKS4A, user_pw),
       "SOCKS4a user name is too long (300 bytes, at most 253)."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    ScriptedPeer proxy({PeerScript{{{1, ""}}}});
    ASSERT_TRUE(proxy.ok());
    Outcome out = run(proxy, r.transfer);
    EXPECT_EQ(out.result, PLIXE_CONNECT_FAILED);
    EXPECT_EQ(out.error, r.error);
    // Whether or not the proxy recorded a step, no byte may have reached it.
    for (const std::string& got : proxy.received()) EXPECT_EQ(got, "");
  }

  // 255 bytes once decoded, written with three characters each.
  std::string encoded_user;
  // "%75" is the letter u. The written name has 3 * 255 = 765 characters, far over the limit, but
  // decodes to exactly 255.
  for (int i = 0; i < 255; ++i) encoded_user += "%75";
  const std::string encoded_login = encoded_user + ":p%40ss";
  // The message the proxy must receive holds the decoded values: "p%40ss" becomes "p@ss" with
  // length 4. In total it is 2 + 255 + 1 + 4 = 262 bytes, which the script takes from sub.size().
  const std::string sub = bytes({1, 255}) + std::string(255, 'u') + bytes({4}) + "p@ss";
  const PeerScript granted{{{4, bytes({5, 2})}, {sub.size(), bytes({1, 0})},
                            {10, kGranted5}, kTarget}};
  const Case cases[] = {
      {"an encoded login in the option",
       {PLIXPROXY_SOCKS5, "http://127.0.0.1:8080/x", encoded_login.c_str()},
       granted, {kGreetingUser, sub, kConnect5}},
      {"an encoded login in the proxy string", in_string(PLIXPROXY_SOCKS5, encoded_login),
       granted, {kGreetingUser, sub, kConnect5}},
  };
  for (const Case& c : cases) check_granted(c);
}

TEST(Socks5, SilentProxyTimesOut) {
  PeerScript silent{{{3, ""}}, true};
  ScriptedPeer proxy({silent});
  ASSERT_TRUE(proxy.ok());
  Transfer t{PLIXPROXY_SOCKS5};
  // Shortens the default of 10 seconds, as this test has to wait out the whole limit.
  t.connect_timeout = 1;
  Outcome out = run(proxy, t);
  EXPECT_EQ(out.result, PLIXE_TIMED_OUT);
  EXPECT_EQ(out.error, "SOCKS5 read timeout");
}

// Unlike SOCKS5, a silent proxy is reported here as a failed connect, with the same text as a
// reply that was cut short.
TEST(Socks4, SilentProxyTimesOut) {
  PeerScript silent{{{9, ""}}, true};
  ScriptedPeer proxy({silent});
  ASSERT_TRUE(proxy.ok());
  Transfer t{PLIXPROXY_SOCKS4};
  t.connect_timeout = 1;
  Outcome out = run(proxy, t);
  EXPECT_EQ(out.result, PLIXE_CONNECT_FAILED);
  EXPECT_EQ(out.error, "Failed to receive SOCKS4 connect request ack.");
}

}  // namespace
