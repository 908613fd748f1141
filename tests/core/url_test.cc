// URL splitting, credentials and ports written in URLs, proxy choice and
// redirect URL resolution, from tables of cases (hostile inputs included).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/follow.h"
#include "core/handler.h"
#include "core/proxy.h"
#include "core/url.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "support/memory.h"

namespace {

// A handle and a zeroed connection whose target buffer fits a URL.
class UrlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = plix_easy_init();
    data_ = easy_from(h_);
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.connection_id = -1;
    plix_easy_setopt(h_, PLIXOPT_ERRORBUFFER, error_);
  }
  void TearDown() override {
    Plix_cfree(conn_.target.buffer);
    Plix_cfree(conn_.proxy.buffer);
    Plix_cfree(conn_.proxy_user);
    Plix_cfree(conn_.proxy_password);
    plix_easy_cleanup(h_);
  }
  PLIXcode split(const std::string& url) {
    std::size_t size = Plix_url_buffer_size(url.size());
    host_.assign(size, '\0');
    path_.assign(size, '\0');
    parts_ = UrlParts{};
    parts_.host = host_.data();
    parts_.path = path_.data();
    return Plix_split_url(data_, &conn_, url.c_str(), &parts_);
  }
  // Puts host into the connection's target as the connection set-up does.
  void set_target(const std::string& host) {
    Plix_cfree(conn_.target.buffer);
    conn_.target.buffer = plix::dup_text(host.c_str());
    conn_.target.name = conn_.target.display = conn_.target.buffer;
  }

  PLIX* h_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  UrlParts parts_{};
  std::vector<char> host_;
  std::vector<char> path_;
  char error_[256] = "";
};

struct SplitCase {
  const char* url;
  PLIXcode result;
  const char* scheme;
  const char* host;
  const char* path;
  bool guessed;
};

TEST_F(UrlFixture, Split) {
  static const SplitCase kCases[] = {
      {"http://host/a/b?c", PLIXE_OK, "http", "host", "/a/b?c", false},
      {"http://host", PLIXE_OK, "http", "host", "/", false},
      {"http://host?q=1", PLIXE_OK, "http", "host", "/?q=1", false},
      {"http://u:p@host?q", PLIXE_OK, "http", "u:p@host", "/?q", false},
      {"HTTPS://Host:8443/x", PLIXE_OK, "HTTPS", "Host:8443", "/x", false},
      {"ftp.example/dir/", PLIXE_OK, "ftp", "ftp.example", "/dir/", true},
      {"FTP.example", PLIXE_OK, "ftp", "FTP.example", "/", true},
      {"dict.example/d:x", PLIXE_OK, "DICT", "dict.example", "/d:x", true},
      {"ldap.example/", PLIXE_OK, "LDAP", "ldap.example", "/", true},
      {"www.example/p", PLIXE_OK, "http", "www.example", "/p", true},
      {"file:///etc/hosts", PLIXE_OK, "file", "", "/etc/hosts", false},
      {"file://localhost/etc/hosts", PLIXE_OK, "file", "", "/etc/hosts", false},
      {"FILE:/etc/hosts", PLIXE_OK, "file", "", "/etc/hosts", false},
      {"file://host//etc/hosts", PLIXE_OK, "file", "", "/etc/hosts", false},
      {"http://[::1]:80/", PLIXE_OK, "http", "[::1]:80", "/", false},
      {"", PLIXE_BAD_URL, "", "", "", false},
      {"/only/path", PLIXE_BAD_URL, "", "", "", false},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(c.url);
    ASSERT_EQ(split(c.url), c.result);
    if (c.result != PLIXE_OK) {
      EXPECT_STREQ(error_, "<url> malformed");
      continue;
    }
    EXPECT_STREQ(parts_.scheme, c.scheme);
    EXPECT_STREQ(parts_.host, c.host);
    EXPECT_STREQ(parts_.path, c.path);
    EXPECT_EQ(parts_.guessed, c.guessed);
  }
}

TEST_F(UrlFixture, ZoneIdBecomesTheScope) {
  ASSERT_EQ(split("http://[fe80::1%2542]:8080/x"), PLIXE_OK);
  EXPECT_STREQ(parts_.host, "[fe80::1]:8080");
  EXPECT_EQ(conn_.ipv6_scope_id, 42u);

  // A zone that is not all digits is left alone.
  conn_.ipv6_scope_id = 0;
  ASSERT_EQ(split("http://[fe80::1%25eth0]/"), PLIXE_OK);
  EXPECT_STREQ(parts_.host, "[fe80::1%25eth0]");
  EXPECT_EQ(conn_.ipv6_scope_id, 0u);

  // Ignored on a followed redirect; the scope option overrides.
  data_->this_is_a_follow = true;
  ASSERT_EQ(split("http://[fe80::1%257]/"), PLIXE_OK);
  EXPECT_EQ(conn_.ipv6_scope_id, 0u);
  plix_easy_setopt(h_, PLIXOPT_IPV6_SCOPE, 9L);
  ASSERT_EQ(split("http://[fe80::1]/"), PLIXE_OK);
  EXPECT_EQ(conn_.ipv6_scope_id, 9u);
}

TEST_F(UrlFixture, HostileLengthsStayInsideTheirBuffers) {
  std::string user(1000, 'u');
  std::string password(1000, 'p');
  std::string host(5000, 'h');
  std::string url = "http://" + user + ":" + password + "@" + host + ":" +
                    std::string(300, '9') + "/" + std::string(4000, 'x');
  ASSERT_EQ(split(url), PLIXE_OK);
  set_target(parts_.host);
  conn_.protocol_flags = SCHEME_HTTP;
  char u[kCredentialSize];
  char p[kCredentialSize];
  ASSERT_EQ(Plix_take_url_credentials(data_, &conn_, conn_.target.name, u, p),
            PLIXE_OK);
  // The user name is cut at 255 characters; the scan then stops, so the
  // password of such a text is not taken.
  EXPECT_EQ(std::string(u), std::string(255, 'u'));
  EXPECT_STREQ(p, "");
  EXPECT_EQ(Plix_take_url_port(data_, &conn_, parts_.path), PLIXE_BAD_URL);
  EXPECT_EQ(std::strncmp(error_, "Port number too large: ", 23), 0);
}

// Splits at the edges of the URL grammar: scheme lengths around the
// 15-character limit, missing or empty parts, line feeds (which end a
// part), and a "://" that comes late. The expected parts were recorded
// from the scanf-based splitter this one replaced.
TEST_F(UrlFixture, SplitEdges) {
  static const SplitCase kCases[] = {
      {"abcdefghijklmno://h/p", PLIXE_OK, "abcdefghijklmno", "h", "/p", false},
      {"abcdefghijklmnop://h/p", PLIXE_OK, "http", "abcdefghijklmnop:", "//h/p", true},
      {"abcdefghijklmn://h", PLIXE_OK, "abcdefghijklmn", "h", "/", false},
      {"a://h/p", PLIXE_OK, "a", "h", "/p", false},
      {"x:/h/p", PLIXE_OK, "http", "x:", "/h/p", true},
      {"http:/h", PLIXE_OK, "http", "http:", "/h", true},
      {"http://", PLIXE_OK, "http", "http:", "//", true},
      {"http:///p", PLIXE_OK, "http", "http:", "///p", true},
      {"http://h\n/p", PLIXE_OK, "http", "h", "/", false},
      {"http://h/p\nq", PLIXE_OK, "http", "h", "/p", false},
      {"http://\nh", PLIXE_OK, "http", "http:", "//", true},
      {"h\n/p", PLIXE_OK, "http", "h", "/", true},
      {"\nh", PLIXE_BAD_URL, "", "", "", false},
      {":", PLIXE_OK, "http", ":", "/", true},
      {"://h/p", PLIXE_OK, "http", ":", "//h/p", true},
      {"a:b", PLIXE_OK, "http", "a:b", "/", true},
      {"host:80", PLIXE_OK, "http", "host:80", "/", true},
      {"host:80/p", PLIXE_OK, "http", "host:80", "/p", true},
      {"a:b://h/", PLIXE_OK, "http", "a:b:", "//h/", true},
      {"http:// h /p", PLIXE_OK, "http", " h ", "/p", false},
      {"http://h?x/y", PLIXE_OK, "http", "h", "/?x/y", false},
      {"http://a@b@c/p", PLIXE_OK, "http", "a@b@c", "/p", false},
      {"dict://d/x:y:z", PLIXE_OK, "dict", "d", "/x:y:z", false},
      {"host/p\n", PLIXE_OK, "http", "host", "/p", true},
      {"h", PLIXE_OK, "http", "h", "/", true},
      {"/", PLIXE_BAD_URL, "", "", "", false},
      {"ftp.x:21/a", PLIXE_OK, "ftp", "ftp.x:21", "/a", true},
      {"http://h//p", PLIXE_OK, "http", "h", "//p", false},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(c.url);
    ASSERT_EQ(split(c.url), c.result);
    if (c.result != PLIXE_OK) continue;
    EXPECT_STREQ(parts_.scheme, c.scheme);
    EXPECT_STREQ(parts_.host, c.host);
    EXPECT_STREQ(parts_.path, c.path);
    EXPECT_EQ(parts_.guessed, c.guessed);
  }
}

// Credentials at the 255-character cut of each part, and empty parts. The
// expected values were recorded from the scanf-based reader this one
// replaced.
TEST_F(UrlFixture, CredentialEdges) {
  const std::string u255(255, 'u'), u256(256, 'u'), p255(255, 'p'), p300(300, 'p');
  // A user name cut short leaves the password unread.
  const struct {
    std::string host;
    std::string user;
    std::string password;
  } cases[] = {
      {u255 + ":pw@h", u255, "pw"},
      {u256 + ":pw@h", u255, ""},
      {"us:" + p300 + "@h", "us", p255},
      {":" + p300 + "@h", "", p255},
      {"@h", "", ""},
      {"u:@h", "u", ""},
      {"::@h", "", ":"},
      {"u::p@h", "u", ":p"},
      {":@h", "", ""},
      {u255 + "@h", u255, ""},
      {"a:b:c@h", "a", "b:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    conn_.has_login = false;
    conn_.protocol_flags = SCHEME_HTTP;
    set_target(c.host);
    char u[kCredentialSize];
    char p[kCredentialSize];
    ASSERT_EQ(Plix_take_url_credentials(data_, &conn_, conn_.target.name, u, p), PLIXE_OK);
    EXPECT_EQ(u, c.user);
    EXPECT_EQ(p, c.password);
    EXPECT_EQ(std::string(conn_.target.name), "h");
  }
}

struct CredentialCase {
  const char* host;
  unsigned flags;
  long netrc;
  const char* user;
  const char* password;
  const char* rest;
  bool has_login;
};

TEST_F(UrlFixture, Credentials) {
  static const CredentialCase kCases[] = {
      {"user:secret@host", SCHEME_HTTP, 0, "user", "secret", "host", true},
      {"us%3Aer:p%40ss@host", SCHEME_HTTP, 0, "us:er", "p@ss", "host", true},
      {":onlypass@host", SCHEME_FTP, 0, "", "onlypass", "host", true},
      {"onlyuser@host", SCHEME_FTP, 0, "onlyuser", "", "host", true},
      {"user:pw@host", SCHEME_HTTP, PLIX_NETRC_REQUIRED, "", "", "host", false},
      {"user:pw@host", SCHEME_DICT, 0, "", "", "user:pw@host", false},
      {"plainhost", SCHEME_HTTP, 0, "", "", "plainhost", false},
  };
  for (const CredentialCase& c : kCases) {
    SCOPED_TRACE(c.host);
    conn_.has_login = false;
    conn_.login_in_url = false;
    conn_.protocol_flags = c.flags;
    plix_easy_setopt(h_, PLIXOPT_NETRC, c.netrc);
    set_target(c.host);
    char u[kCredentialSize];
    char p[kCredentialSize];
    ASSERT_EQ(Plix_take_url_credentials(data_, &conn_, conn_.target.name, u, p),
              PLIXE_OK);
    EXPECT_STREQ(u, c.user);
    EXPECT_STREQ(p, c.password);
    EXPECT_STREQ(conn_.target.name, c.rest);
    EXPECT_EQ(conn_.has_login, c.has_login);
  }
}

TEST_F(UrlFixture, EncodedZeroByteInCredentialsIsABadUrl) {
  // "ad%00min" would log in as "ad" without a word said.
  for (const char* host : {"ad%00min:pw@host", "user:pw%00x@host",
                           ":%00@host"}) {
    SCOPED_TRACE(host);
    error_[0] = '\0';
    data_->errorbuf_written = false;
    conn_.protocol_flags = SCHEME_FTP;
    set_target(host);
    char u[kCredentialSize];
    char p[kCredentialSize];
    EXPECT_EQ(Plix_take_url_credentials(data_, &conn_, conn_.target.name, u, p),
              PLIXE_BAD_URL);
    EXPECT_STREQ(error_,
                 "The user name or password in the URL contains an encoded "
                 "zero byte");
  }
}

struct PortCase {
  const char* host;
  PLIXcode result;
  const char* name;
  unsigned port;
  bool literal;
};

TEST_F(UrlFixture, Ports) {
  static const PortCase kCases[] = {
      {"host:8080", PLIXE_OK, "host", 8080, false},
      {"host:65535", PLIXE_OK, "host", 65535, false},
      {"host:0", PLIXE_OK, "host", 0, false},
      {"host:65536", PLIXE_BAD_URL, "", 0, false},
      {"host:99999999999999999999", PLIXE_BAD_URL, "", 0, false},
      {"host:http", PLIXE_OK, "host:http", 80, false},   // not a number
      {"host:80x", PLIXE_OK, "host:80x", 80, false},      // trailing junk
      {"host:", PLIXE_OK, "host:", 80, false},
      {"[::1]:8080", PLIXE_OK, "::1", 8080, true},
      {"[::1]", PLIXE_OK, "::1", 80, true},
      {"[fe80::1]x", PLIXE_OK, "fe80::1", 80, true},
      {"[::1", PLIXE_OK, "[:", 1, false},                 // no bracket: last colon
      {"[::zz]:1", PLIXE_OK, "[::zz]", 1, false},         // not hex: no literal
  };
  for (const PortCase& c : kCases) {
    SCOPED_TRACE(c.host);
    conn_.remote_port = 80;
    conn_.ipv6_literal = false;
    set_target(c.host);
    error_[0] = '\0';
    data_->errorbuf_written = false;
    ASSERT_EQ(Plix_take_url_port(data_, &conn_, "/"), c.result);
    if (c.result != PLIXE_OK) {
      EXPECT_EQ(std::strncmp(error_, "Port number too large: ", 23), 0) << error_;
      continue;
    }
    EXPECT_STREQ(conn_.target.name, c.name);
    EXPECT_EQ(conn_.remote_port, c.port);
    EXPECT_EQ(conn_.ipv6_literal, c.literal);
  }
  error_[0] = '\0';
  data_->errorbuf_written = false;
  set_target("host:65536");
  Plix_take_url_port(data_, &conn_, "/");
  EXPECT_STREQ(error_, "Port number too large: 65536");
  // A number beyond 64 bits is reported at the largest value.
  error_[0] = '\0';
  data_->errorbuf_written = false;
  set_target("host:99999999999999999999");
  Plix_take_url_port(data_, &conn_, "/");
  EXPECT_STREQ(error_, "Port number too large: 18446744073709551615");
}

TEST_F(UrlFixture, PortOptionRebuildsTheUrlForAnHttpProxy) {
  plix_easy_setopt(h_, PLIXOPT_REMOTE_PORT, 8081L);
  data_->allow_port = true;
  conn_.via_http_proxy = true;
  conn_.protocol_flags = SCHEME_FTP;
  std::strcpy(conn_.scheme, "ftp");
  set_target("[::1]:21");
  ASSERT_EQ(Plix_take_url_port(data_, &conn_, "/dir/f"), PLIXE_OK);
  EXPECT_EQ(conn_.remote_port, 8081);
  EXPECT_STREQ(data_->url, "ftp://[::1]:8081//dir/f");
  // Not allowed any more after a redirect to another host.
  data_->allow_port = false;
  conn_.ipv6_literal = false;
  set_target("host:99");
  ASSERT_EQ(Plix_take_url_port(data_, &conn_, "/"), PLIXE_OK);
  EXPECT_EQ(conn_.remote_port, 99);
}

// ---- proxies ----

struct NoProxyCase {
  const char* host;
  const char* list;
  bool match;
};

TEST(NoProxy, Matching) {
  static const NoProxyCase kCases[] = {
      {"example.com", ".example.com, other.net", true},
      {"www.example.com", ".example.com, other.net", true},
      {"badexample.com", ".example.com", false},
      {"other.net", ".example.com, other.net", true},
      {"x.other.net", "example.com,,  other.net", true},
      {"EXAMPLE.COM:8080", "example.com", true},
      {"anything", "*", true},
      {"anything", "*.example", false},
      {"host", "", false},
      {"host", nullptr, false},
      {"ample.com", "example.com", false},
      {"com", "example.com", false},
  };
  for (const NoProxyCase& c : kCases)
    EXPECT_EQ(Plix_host_matches_no_proxy(c.host, c.list), c.match)
        << c.host << " / " << (c.list ? c.list : "(null)");
}

struct ProxyCase {
  const char* text;
  const char* name;
  long port;
  const char* user;
  const char* password;
};

TEST_F(UrlFixture, ProxyStrings) {
  static const ProxyCase kCases[] = {
      {"proxy.local", "proxy.local", 1080, nullptr, nullptr},
      {"http://proxy.local:3128", "proxy.local", 3128, nullptr, nullptr},
      {"proxy.local/ignored", "proxy.local", 1080, nullptr, nullptr},
      {"u:p%3Aw@[::1]", "::1", 1080, "u", "p:w"},
      {"socks5://a:b@10.0.0.1:1081", "10.0.0.1", 1081, "a", "b"},
      {"[::1]:9999", "::1", 9999, nullptr, nullptr},
  };
  for (const ProxyCase& c : kCases) {
    SCOPED_TRACE(c.text);
    conn_.connect_port = 80;
    conn_.has_proxy_login = false;
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    ASSERT_EQ(Plix_apply_proxy_string(data_, &conn_, text.data()), PLIXE_OK);
    EXPECT_STREQ(conn_.proxy.name, c.name);
    EXPECT_EQ(conn_.connect_port, c.port);
    if (c.user) {
      EXPECT_TRUE(conn_.has_proxy_login);
      EXPECT_STREQ(conn_.proxy_user, c.user);
      EXPECT_STREQ(conn_.proxy_password, c.password);
    }
  }
}

TEST_F(UrlFixture, EncodedZeroByteInAProxyLoginIsABadUrl) {
  // "ad%00min" would log in to the proxy as "ad" without a word said.
  for (const char* proxy : {"ad%00min:pw@proxy.local", "http://u:pw%00x@proxy.local:3128"}) {
    SCOPED_TRACE(proxy);
    error_[0] = '\0';
    data_->errorbuf_written = false;
    std::vector<char> text(proxy, proxy + std::strlen(proxy) + 1);
    EXPECT_EQ(Plix_apply_proxy_string(data_, &conn_, text.data()), PLIXE_BAD_URL);
    EXPECT_STREQ(error_, "The proxy user name or password contains an encoded zero byte");
  }
}

TEST_F(UrlFixture, ProxyFromEnvironment) {
  std::strcpy(conn_.scheme, "ftp");
  set_target("files.example");
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  unsetenv("ftp_proxy");
  unsetenv("all_proxy");
  unsetenv("ALL_PROXY");
  setenv("FTP_PROXY", "upper:1", 1);
  char* p = Plix_proxy_from_environment(&conn_);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "upper:1");
  plix_free(p);
  setenv("ftp_proxy", "lower:2", 1);
  p = Plix_proxy_from_environment(&conn_);
  EXPECT_STREQ(p, "lower:2");
  plix_free(p);
  setenv("no_proxy", ".example", 1);
  EXPECT_EQ(Plix_proxy_from_environment(&conn_), nullptr);
  unsetenv("no_proxy");
  unsetenv("ftp_proxy");
  unsetenv("FTP_PROXY");

  // HTTP_PROXY in capitals is never read; all_proxy is the fallback.
  std::strcpy(conn_.scheme, "http");
  unsetenv("http_proxy");
  setenv("HTTP_PROXY", "evil:1", 1);
  EXPECT_EQ(Plix_proxy_from_environment(&conn_), nullptr);
  setenv("ALL_PROXY", "all:3", 1);
  p = Plix_proxy_from_environment(&conn_);
  EXPECT_STREQ(p, "all:3");
  plix_free(p);
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");

  // An empty variable counts as unset: the next one is read.
  std::strcpy(conn_.scheme, "ftp");
  setenv("ftp_proxy", "", 1);
  setenv("FTP_PROXY", "upper:4", 1);
  setenv("no_proxy", "", 1);
  setenv("NO_PROXY", "other.test", 1);
  p = Plix_proxy_from_environment(&conn_);
  EXPECT_STREQ(p, "upper:4");
  plix_free(p);
  setenv("NO_PROXY", "files.example", 1);
  EXPECT_EQ(Plix_proxy_from_environment(&conn_), nullptr);
  for (const char* name : {"ftp_proxy", "FTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
}

TEST_F(UrlFixture, ProxyFromEnvironmentPrecedence) {
  // Each row sets some of the variables (nullptr: unset) and names the
  // proxy that must be chosen for https://files.example (nullptr: none).
  struct Case {
    const char* no_proxy;
    const char* NO_PROXY;
    const char* https_proxy;
    const char* HTTPS_PROXY;
    const char* all_proxy;
    const char* ALL_PROXY;
    const char* chosen;
  };
  static const Case kCases[] = {
      {nullptr, nullptr, "s:1", "S:2", "a:3", "A:4", "s:1"},
      {nullptr, nullptr, nullptr, "S:2", "a:3", "A:4", "S:2"},
      {nullptr, nullptr, "", "S:2", "a:3", "A:4", "S:2"},  // empty = unset
      {nullptr, nullptr, nullptr, nullptr, "a:3", "A:4", "a:3"},
      {nullptr, nullptr, nullptr, "", "", "A:4", "A:4"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"files.example", nullptr, "s:1", nullptr, "a:3", nullptr, nullptr},
      {nullptr, ".example", "s:1", nullptr, nullptr, nullptr, nullptr},
      // The small-letter no_proxy wins, even when it excludes nothing.
      {"other.host", ".example", "s:1", nullptr, nullptr, nullptr, "s:1"},
      // An empty no_proxy counts as unset: NO_PROXY applies.
      {"", "*", "s:1", nullptr, nullptr, nullptr, nullptr},
  };
  static const char* const kNames[] = {"no_proxy",    "NO_PROXY",  "https_proxy",
                                       "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  std::strcpy(conn_.scheme, "HTTPS");  // as written in the URL
  set_target("files.example");
  for (const Case& c : kCases) {
    const char* values[] = {c.no_proxy,    c.NO_PROXY,  c.https_proxy,
                            c.HTTPS_PROXY, c.all_proxy, c.ALL_PROXY};
    for (int i = 0; i < 6; ++i) {
      if (values[i])
        setenv(kNames[i], values[i], 1);
      else
        unsetenv(kNames[i]);
    }
    char* chosen = Plix_proxy_from_environment(&conn_);
    SCOPED_TRACE(c.chosen ? c.chosen : "none");
    if (c.chosen) {
      ASSERT_NE(chosen, nullptr);
      EXPECT_STREQ(chosen, c.chosen);
    } else {
      EXPECT_EQ(chosen, nullptr);
    }
    plix_free(chosen);
  }
  for (const char* name : kNames) unsetenv(name);
}

// ---- redirects ----

struct RelativeCase {
  const char* base;
  const char* relative;
  const char* expected;
};

TEST(Follow, RelativeResolution) {
  static const RelativeCase kCases[] = {
      {"http://h/a/b/c", "../x", "http://h/a/x"},
      {"http://h/a/b/c", "/x", "http://h/x"},
      {"http://h/a/b/c", "x", "http://h/a/b/x"},
      {"http://h/a/b/c", "./x", "http://h/a/b/x"},
      {"http://h/a/b/c", "../../x", "http://h/x"},
      {"http://h/a/b/c", "../../../../x", "http://h/x"},
      {"http://h/a/b?z", "?q=1", "http://h/a/b?q=1"},
      {"http://h/d/f", "x y?a b", "http://h/d/x%20y?a+b"},
      {"http://h?q=1", "/p", "http://h/p"},
      {"http://h", "x", "http://h/x"},
      {"http://h/a?b/c", "d", "http://h/d"},
  };
  for (const RelativeCase& c : kCases) {
    char* out = Plix_resolve_relative_url(c.base, c.relative);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.expected) << c.base << " + " << c.relative;
    Plix_cfree(out);
  }
}

TEST(Follow, AbsoluteTestAndSpaces) {
  EXPECT_TRUE(Plix_is_absolute_url("http://x"));
  EXPECT_TRUE(Plix_is_absolute_url("gopher://x/y"));
  EXPECT_FALSE(Plix_is_absolute_url("http://"));
  EXPECT_FALSE(Plix_is_absolute_url("/x://y"));
  EXPECT_FALSE(Plix_is_absolute_url("a?b://c"));
  EXPECT_FALSE(Plix_is_absolute_url("averyveryverylongscheme://x"));
  char* s = Plix_encode_url_spaces("http://h/a b?c d");
  EXPECT_STREQ(s, "http://h/a%20b?c+d");
  Plix_cfree(s);
}

TEST(Follow, RefererNeverCarriesCredentials) {
  static const RelativeCase kCases[] = {
      {"http://user:pw@h/p?q", "", "http://h/p?q"},
      {"http://user@h:8080/", "", "http://h:8080/"},
      {"http://a@b:c@h/", "", "http://h/"},
      {"http://h/p@q", "", "http://h/p@q"},
      {"http://h", "", "http://h"},
  };
  for (const RelativeCase& c : kCases) {
    char* r = Plix_referer_from(c.base);
    EXPECT_STREQ(r, c.expected) << c.base;
    Plix_cfree(r);
  }
}

TEST(Follow, RedirectLimitAndMethodSwitches) {
  PLIX* h = plix_easy_init();
  EasyHandle* data = easy_from(h);
  char error[256] = "";
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(h, PLIXOPT_URL, "http://h/a/b");
  plix_easy_setopt(h, PLIXOPT_MAXREDIRS, 2L);
  plix_easy_setopt(h, PLIXOPT_AUTOREFERER, 1L);
  plix_easy_setopt(h, PLIXOPT_VERBOSE, 0L);

  plix_easy_setopt(h, PLIXOPT_POSTFIELDS, "a=1");
  data->info.httpcode = 301;
  ASSERT_EQ(Plix_follow(data, plix::dup_text("c"), 3), PLIXE_OK);
  EXPECT_STREQ(data->url, "http://h/a/c");
  EXPECT_STREQ(data->referer, "http://h/a/b");
  EXPECT_EQ(data->set.httpreq, REQUEST_GET);  // 301 switched POST to GET

  plix_easy_setopt(h, PLIXOPT_POSTREDIR, 2L);
  plix_easy_setopt(h, PLIXOPT_POSTFIELDS, "a=1");
  data->info.httpcode = 302;
  ASSERT_EQ(Plix_follow(data, plix::dup_text("http://other/x"), 3), PLIXE_OK);
  EXPECT_EQ(data->set.httpreq, REQUEST_POST);  // kept with the 302 bit
  EXPECT_FALSE(data->allow_port);

  EXPECT_EQ(Plix_follow(data, plix::dup_text("y"), 3), PLIXE_REDIRECT_LIMIT);
  EXPECT_STREQ(error, "Maximum (2) redirects followed");

  // Recording only stores the target.
  ASSERT_EQ(Plix_follow(data, plix::dup_text("/rec"), 1), PLIXE_OK);
  const char* target = nullptr;
  plix_easy_getinfo(h, PLIXINFO_REDIRECT_URL, &target);
  EXPECT_STREQ(target, "http://other/rec");
  plix_easy_cleanup(h);
}

}  // namespace
