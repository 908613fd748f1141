// Authentication negotiation: method choice, challenge reading, the
// decision after a response, Basic lines and where credentials may go.

#include <gtest/gtest.h>

#include <string>

#include "auth_fixture.h"
#include "core/transfer.h"
#include "http/http_auth.h"
#include "support/memory.h"

namespace {

using plixtest::AuthFixture;
using plixtest::ScriptedServer;

struct PickCase {
  long want;
  long offered;
  bool picked_one;
  long picked;
};

TEST(PickOneAuth, PreferenceTable) {
  const long kAny = AUTH_BASIC | AUTH_DIGEST | AUTH_NTLM;
  const PickCase cases[] = {
      {kAny, AUTH_BASIC | AUTH_DIGEST, true, AUTH_DIGEST},
      {kAny, AUTH_BASIC | AUTH_NTLM, true, AUTH_NTLM},
      {kAny, AUTH_BASIC | AUTH_DIGEST | AUTH_NTLM, true, AUTH_DIGEST},
      {kAny, AUTH_BASIC, true, AUTH_BASIC},
      {AUTH_BASIC, AUTH_DIGEST | AUTH_BASIC, true, AUTH_BASIC},
      {AUTH_BASIC, AUTH_DIGEST, false, AUTH_PICKNONE},
      {kAny, 0, false, AUTH_PICKNONE},
      {kAny, AUTH_GSSNEGOTIATE, false, AUTH_PICKNONE},  // never wanted
  };
  for (const PickCase& c : cases) {
    AuthState s{};
    s.want = c.want;
    s.avail = c.offered;
    EXPECT_EQ(Plix_pick_one_auth(&s), c.picked_one) << c.want << "/" << c.offered;
    EXPECT_EQ(s.picked, c.picked) << c.want << "/" << c.offered;
    EXPECT_EQ(s.avail, 0);
  }
}

class Negotiation : public AuthFixture {
 protected:
  PLIXcode output(const char* method = "GET", const char* path = "/") {
    return Plix_http_output_auth(&conn_, method, path, false, &http_->auth_line,
                                 &http_->proxy_auth_line);
  }
  void challenge(int code, const char* line) {
    EXPECT_EQ(Plix_http_input_auth(&conn_, code, line), PLIXE_OK);
  }
  void response(int code) {
    data_->req.httpcode = code;
    Plix_cfree(data_->req.newurl);
    data_->req.newurl = nullptr;
  }
};

TEST_F(Negotiation, BasicLinesForHostAndProxy) {
  login("Aladdin", "open sesame");
  proxy_login("proxy", "");
  data_->authhost.want = AUTH_BASIC;
  data_->authproxy.want = AUTH_BASIC;
  ASSERT_EQ(output(), PLIXE_OK);
  EXPECT_EQ(host_line(), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  EXPECT_EQ(proxy_line(), "Proxy-Authorization: Basic cHJveHk6\r\n");
  EXPECT_TRUE(data_->authhost.done);
  EXPECT_FALSE(data_->authhost.multipass);
}

TEST_F(Negotiation, ApplicationLineAndMissingLoginSuppressBasic) {
  login("u", "p");
  data_->authhost.want = AUTH_BASIC;
  plix_slist* headers = plix_slist_append(nullptr, "authorization: mine");
  plix_easy_setopt(handle_, PLIXOPT_HTTPHEADER, headers);
  ASSERT_EQ(output(), PLIXE_OK);
  EXPECT_EQ(host_line(), "");
  EXPECT_TRUE(data_->authhost.done);
  plix_easy_setopt(handle_, PLIXOPT_HTTPHEADER, nullptr);
  plix_slist_free_all(headers);

  conn_.has_login = false;  // nobody to authenticate
  data_->authhost = AuthState{};
  data_->authhost.want = AUTH_BASIC;
  ASSERT_EQ(output(), PLIXE_OK);
  EXPECT_EQ(host_line(), "");
  EXPECT_EQ(data_->authhost.picked, 0);
  EXPECT_TRUE(data_->authhost.done && data_->authproxy.done);
}

TEST_F(Negotiation, CredentialsStayWithTheFirstHost) {
  struct Case {
    bool follow;
    const char* host;
    bool unrestricted;
    bool netrc;
    bool sent;
    bool in_url = false;
  };
  const Case cases[] = {
      {false, "elsewhere", false, false, true},  // not a redirect
      {true, "127.0.0.1", false, false, true},
      {true, "elsewhere", false, false, false},
      {true, "elsewhere", true, false, true},
      {true, "elsewhere", false, true, true},
      {true, "elsewhere", false, false, true, true},  // the redirect URL's own
  };
  login("u", "p");
  for (const Case& c : cases) {
    data_->authhost = AuthState{};
    data_->authhost.want = AUTH_BASIC;
    data_->this_is_a_follow = c.follow;
    std::strcpy(host_, c.host);
    data_->set.unrestricted_auth = c.unrestricted;
    conn_.netrc_used = c.netrc;
    conn_.login_in_url = c.in_url;
    Plix_cfree(http_->auth_line);
    http_->auth_line = nullptr;
    ASSERT_EQ(output(), PLIXE_OK);
    EXPECT_EQ(!host_line().empty(), c.sent) << c.host << c.unrestricted << c.netrc;
    EXPECT_TRUE(data_->authhost.done);
  }
}

TEST_F(Negotiation, ChallengesFillTheOfferedSets) {
  login("u", "p");
  data_->authhost.want = AUTH_BASIC | AUTH_DIGEST | AUTH_NTLM;
  challenge(401, "WWW-Authenticate: Basic realm=\"r\"");
  challenge(401, "WWW-Authenticate:   digest realm=\"r\", nonce=\"n\"");
  challenge(401, "WWW-Authenticate: Digest realm=\"other\", nonce=\"m\"");  // ignored
  challenge(401, "WWW-Authenticate: Negotiate");
  challenge(407, "Proxy-authenticate: NTLM");
  EXPECT_EQ(data_->authhost.avail, AUTH_BASIC | AUTH_DIGEST);
  EXPECT_EQ(data_->authproxy.avail, AUTH_NTLM);
  EXPECT_STREQ(data_->digest.nonce, "n");
  EXPECT_FALSE(data_->authproblem);
  long offered = 0;
  plix_easy_getinfo(handle_, PLIXINFO_HOST_AUTH_OFFERED, &offered);
  EXPECT_EQ(offered, AUTH_BASIC | AUTH_DIGEST);
  plix_easy_getinfo(handle_, PLIXINFO_PROXY_AUTH_OFFERED, &offered);
  EXPECT_EQ(offered, AUTH_NTLM);

  // The decision after the 401 picks Digest and asks for the same URL again.
  response(401);
  ASSERT_EQ(Plix_http_auth_act(&conn_), PLIXE_OK);
  EXPECT_EQ(data_->authhost.picked, AUTH_DIGEST);
  ASSERT_NE(data_->req.newurl, nullptr);
  EXPECT_STREQ(data_->req.newurl, data_->url);

  // The next request carries the Digest line and the exchange is done.
  ASSERT_EQ(output(), PLIXE_OK);
  EXPECT_EQ(host_line().rfind("Authorization: Digest username=\"u\"", 0), 0u);
  EXPECT_TRUE(data_->authhost.done);
  EXPECT_FALSE(data_->authhost.multipass);
}

TEST_F(Negotiation, UnusableChallengesSetTheProblemFlag) {
  struct Case {
    long picked;
    const char* line;
  };
  const Case cases[] = {
      {AUTH_BASIC, "WWW-Authenticate: Basic realm=\"r\""},  // refused
      {0, "WWW-Authenticate: Digest realm=\"r\""},          // no nonce
      {0, "WWW-Authenticate: Digest nonce=\"n\", algorithm=SHA-256"},
      {AUTH_NTLM, "WWW-Authenticate: NTLM TlRMTVNTUAACAAAA"},
  };
  login("u", "p");
  for (const Case& c : cases) {
    data_->authproblem = false;
    data_->authhost = AuthState{};
    data_->authhost.want = AUTH_BASIC | AUTH_DIGEST | AUTH_NTLM;
    data_->authhost.picked = c.picked;
    Plix_digest_cleanup_one(&data_->digest);
    challenge(401, c.line);
    EXPECT_TRUE(data_->authproblem) << c.line;
    // No further round, and with fail-on-error the transfer fails.
    response(401);
    data_->set.http_fail_on_error = false;
    EXPECT_EQ(Plix_http_auth_act(&conn_), PLIXE_OK);
    EXPECT_EQ(data_->req.newurl, nullptr);
    data_->set.http_fail_on_error = true;
    EXPECT_EQ(Plix_http_auth_act(&conn_), PLIXE_HTTP_ERROR_STATUS);
  }
}

TEST_F(Negotiation, NothingAcceptableEndsTheNegotiation) {
  login("u", "p");
  data_->authhost.want = AUTH_BASIC;
  challenge(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"");
  response(401);
  EXPECT_EQ(Plix_http_auth_act(&conn_), PLIXE_OK);
  EXPECT_EQ(data_->authhost.picked, AUTH_PICKNONE);
  EXPECT_TRUE(data_->authproblem);
  EXPECT_EQ(data_->req.newurl, nullptr);

  // Informational answers are not decided on.
  data_->authproblem = false;
  data_->set.http_fail_on_error = true;
  response(100);
  EXPECT_EQ(Plix_http_auth_act(&conn_), PLIXE_OK);
}

// A peer that challenges for ever (here a Digest nonce marked stale every
// time) gets a fixed number of rounds in a row; an answer without a
// challenge starts the count again.
TEST_F(Negotiation, RoundsInARowAreBounded) {
  login("u", "p");
  data_->authhost.want = AUTH_DIGEST;
  auto stale_round = [this] {
    challenge(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=true");
    response(401);
    return Plix_http_auth_act(&conn_);
  };
  for (int i = 0; i < kMaxAuthRounds; ++i) ASSERT_EQ(stale_round(), PLIXE_OK) << i;
  EXPECT_FALSE(data_->authproblem);
  response(302);  // a redirect elsewhere: that exchange is over
  ASSERT_EQ(Plix_http_auth_act(&conn_), PLIXE_OK);
  for (int i = 0; i < kMaxAuthRounds; ++i) ASSERT_EQ(stale_round(), PLIXE_OK) << i;
  char error[256] = "";  // the error buffer holds up to 256 bytes
  plix_easy_setopt(handle_, PLIXOPT_ERRORBUFFER, error);
  EXPECT_EQ(stale_round(), PLIXE_LOGIN_REFUSED);
  EXPECT_STREQ(error, "Authentication not done after 10 rounds, giving up");
  plix_easy_setopt(handle_, PLIXOPT_ERRORBUFFER, nullptr);
}

TEST_F(Negotiation, ProbeWithoutChallengeSendsTheRealRequest) {
  login("u", "p");
  data_->authhost.want = AUTH_DIGEST;
  data_->set.httpreq = REQUEST_POST;
  http_->authneg = true;  // the zero-length probe went out
  data_->authhost.done = false;  // Digest had no nonce for it
  response(200);
  ASSERT_EQ(Plix_http_auth_act(&conn_), PLIXE_OK);
  ASSERT_NE(data_->req.newurl, nullptr);
  EXPECT_TRUE(data_->authhost.done);
  http_->authneg = false;
  data_->set.httpreq = REQUEST_GET;
}

// Through the whole library: Basic is on the first request already.
TEST(BasicOnTheWire, FirstRequestCarriesTheLine) {
  ScriptedServer server(AF_INET);
  ASSERT_TRUE(server.ok());
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b";
  plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(h, PLIXOPT_USERPWD, "Aladdin:open sesame");
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, plixtest::discard_body);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  EXPECT_EQ(plix_easy_perform(h), PLIXE_OK);
  plix_easy_cleanup(h);
  server.wait_idle();
  EXPECT_EQ(server.requests(), 1);
  EXPECT_NE(server.received().find(
                "\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
            std::string::npos)
      << server.received();
}

// One handle, one kept-alive connection: each request carries the login
// set for it, whether it changed since the last request or not.
TEST(BasicOnTheWire, LoginFollowsTheOptionOnAReusedConnection) {
  ScriptedServer server(AF_INET);
  ASSERT_TRUE(server.ok());
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, plixtest::discard_body);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Step {
    const char* path;
    const char* userpwd;  // null: no login option
    const char* line;     // the expected Authorization line, or null
  };
  const Step steps[] = {
      {"/1", "Aladdin:open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"/2", "Aladdin:open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"/3", "Aladdin:open", "Basic QWxhZGRpbjpvcGVu"},
      {"/4", "user:open", "Basic dXNlcjpvcGVu"},
      {"/5", nullptr, nullptr},
      {"/6", "Aladdin:open", "Basic QWxhZGRpbjpvcGVu"},
  };
  for (const Step& step : steps) {
    const std::string url = base + step.path;
    plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
    plix_easy_setopt(h, PLIXOPT_USERPWD, step.userpwd);
    EXPECT_EQ(plix_easy_perform(h), PLIXE_OK) << step.path;
  }
  plix_easy_cleanup(h);
  server.wait_idle();
  EXPECT_EQ(server.accepts(), 1);
  const std::string got = server.received();
  for (std::size_t i = 0; i < std::size(steps); i++) {
    const std::size_t from = got.find(std::string("GET ") + steps[i].path + " ");
    ASSERT_NE(from, std::string::npos) << steps[i].path;
    const std::size_t to = got.find("\r\n\r\n", from);
    const std::string head = got.substr(from, to - from);
    if (steps[i].line)
      EXPECT_NE(head.find(std::string("\r\nAuthorization: ") + steps[i].line + "\r\n"),
                std::string::npos)
          << head;
    else
      EXPECT_EQ(head.find("Authorization:"), std::string::npos) << head;
  }
}

}  // namespace
