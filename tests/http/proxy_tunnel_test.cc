// The tunnel through an HTTP proxy, against a scripted proxy on loopback
// that answers the CONNECT requests and then plays the target server:
// the exact request bytes, authentication rounds with Basic, Digest and
// NTLM (the reply bodies skipped by length and by chunks), refusals, a
// proxy that closes during authentication, and the time limit.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/scripted_peer.h"
#include "plix/multi.h"
#include "plix/plix.h"

namespace {

using plixtest::kPause;
using plixtest::PeerScript;
using plixtest::PeerStep;
using plixtest::ScriptedPeer;

// Drives real transfers of a URL through a proxy that replays fixed replies, then checks both what
// the client reported and the requests the proxy recorded. Most cases build a ScriptedPeer, pass
// it to run() with a lambda for their own options, and compare the returned Outcome with
// proxy.received(). Recorded requests are in order: one entry per CONNECT round, then the GET that
// went through the tunnel, so the entry count also proves how many rounds took place. The helpers
// in between take Digest and NTLM authorization lines apart so that single fields can be checked.
// The multi interface case sets up its own handle, because run() blocks until the transfer ends.
constexpr char kTarget[] = "http://localhost:8080/x";
constexpr char kTargetReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Serves as both the body and the header callback, so the user pointer must be a std::string in
// both roles. Returning the full byte count reports the whole piece as taken.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Holds its own copies of everything a case checks, so it stays valid after run() has released the
// handle.
struct Outcome {
  PLIXcode result = PLIXE_OK;
  std::string body;
  std::string headers;
  std::string error;
  long connect_code = 0;
};

// One transfer of url through the scripted proxy with tunnelling on;
// setup sets the options of the case.
template <class Setup>
Outcome run(const ScriptedPeer& proxy, const char* url, Setup setup) {
  Outcome out;
  PLIX* h = plix_easy_init();
  // The handle writes its message into this local array, so the text has to be copied into the
  // Outcome before run() returns. Starting it empty lets a case compare the error with "" after a
  // success.
  char error[256] = "";
  std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
  plix_easy_setopt(h, PLIXOPT_URL, url);
  plix_easy_setopt(h, PLIXOPT_PROXY, proxy_address.c_str());
  plix_easy_setopt(h, PLIXOPT_HTTPPROXYTUNNEL, 1L);
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &out.body);
  plix_easy_setopt(h, PLIXOPT_HEADER_CALLBACK, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEHEADER, &out.headers);
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  // Runs after the common options so that a case can override them; SilentProxyTimesOut replaces
  // the 10 second limit with 1 second this way.
  setup(h);
  out.result = plix_easy_perform(h);
  // The CONNECT status is read from the handle, so this must come before the cleanup. It is
  // separate from the target's status: a refusal leaves 403 here although no target ever answered.
  plix_easy_getinfo(h, PLIXINFO_HTTP_CONNECT, &out.connect_code);
  out.error = error;
  plix_easy_cleanup(h);
  return out;
}

// For cases that need nothing beyond the options run() sets itself.
void no_options(PLIX*) {}

// A proxy connection that establishes the tunnel at once and then serves
// the target's response.
PeerScript tunnel_then_target() {
  // One connection with two steps: the first answers the CONNECT, the second answers the GET sent
  // through the tunnel. A test that uses it therefore expects two recorded requests on that
  // connection.
  return {{{0, kEstablished}, {0, kTargetReply}}};
}

// Gives lowercase hex, 32 digits for the 16 bytes of an MD5. The case matters, because Digest
// hashes the hex text of the inner digests again, and uppercase digits would change the final
// response.
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The value of name="value" (or name=value) in a Digest line.
std::string digest_param(const std::string& line, const std::string& name) {
  // The leading space makes the name match as a whole: " nonce=" is not found inside "cnonce=",
  // whose n follows a c. The first parameter matches too, because a space follows the word Digest.
  std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  // Steps over the space, the name and the equals sign; for "nc" that is 2 + 2 = 4 characters,
  // which lands on the first digit of 00000001.
  at += name.size() + 2;
  if (line[at] == '"') {
    ++at;
    return line.substr(at, line.find('"', at) - at);
  }
  // An unquoted value ends at a comma or at the CR of the line. When neither follows, the huge
  // count that results is cut by substr to the rest of the line.
  return line.substr(at, line.find_first_of(",\r", at) - at);
}

// One row of the request table. A null user agent or login leaves that option unset, so its line
// must be missing from the expected bytes, which are compared whole and therefore also fix the
// order of the lines.
struct RequestCase {
  const char* what;
  const char* url;
  long proxy_type;
  const char* user_agent;      // null: none
  const char* proxy_login;     // null: none
  std::vector<const char*> headers;
  const char* expected;
};

TEST(ProxyTunnel, ConnectRequestBytes) {
  // The replacement row also shows two entries that send nothing: "Accept:" has no value and
  // "NoColon" has no colon. The IPv6 row keeps the brackets in both the request line and the Host
  // line, since the port follows a colon.
  const RequestCase cases[] = {
      {"HTTP/1.1 proxy", kTarget, PLIXPROXY_HTTP, "plixtest/1", nullptr, {},
       "CONNECT localhost:8080 HTTP/1.1\r\nHost: localhost:8080\r\n"
       "User-Agent: plixtest/1\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {"HTTP/1.0 proxy type", kTarget, PLIXPROXY_HTTP_1_0, nullptr, nullptr, {},
       "CONNECT localhost:8080 HTTP/1.0\r\nHost: localhost:8080\r\n"
       "Proxy-Connection: Keep-Alive\r\n\r\n"},
      {"credentials", kTarget, PLIXPROXY_HTTP, "plixtest/1", "user:pw", {},
       "CONNECT localhost:8080 HTTP/1.1\r\nHost: localhost:8080\r\n"
       "Proxy-Authorization: Basic dXNlcjpwdw==\r\nUser-Agent: plixtest/1\r\n"
       "Proxy-Connection: Keep-Alive\r\n\r\n"},
      {"application headers replace built-in lines", kTarget, PLIXPROXY_HTTP, "plixtest/1",
       nullptr,
       {"Host: elsewhere:1", "User-Agent: mine/2", "Proxy-Connection: close",
        "X-Extra: yes", "Accept:", "NoColon"},
       "CONNECT localhost:8080 HTTP/1.1\r\nHost: elsewhere:1\r\nUser-Agent: mine/2\r\n"
       "Proxy-Connection: close\r\nX-Extra: yes\r\n\r\n"},
      {"IPv6 literal target", "http://[::1]:8080/x", PLIXPROXY_HTTP, nullptr, nullptr, {},
       "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n"
       "Proxy-Connection: Keep-Alive\r\n\r\n"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer proxy({tunnel_then_target()});
    ASSERT_TRUE(proxy.ok());
    plix_slist* headers = nullptr;
    // The append may return a new head, so the result is stored each time. An empty list leaves
    // the pointer null, and that is what the option then gets.
    for (const char* line : c.headers) headers = plix_slist_append(headers, line);
    Outcome out = run(proxy, c.url, [&](PLIX* h) {
      plix_easy_setopt(h, PLIXOPT_PROXYTYPE, c.proxy_type);
      if (c.user_agent) plix_easy_setopt(h, PLIXOPT_USERAGENT, c.user_agent);
      // No authentication method is chosen here, and with that default the credentials go out on
      // the first CONNECT. Cases that set PLIXAUTH_ANY see a first CONNECT without them.
      if (c.proxy_login) plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, c.proxy_login);
      plix_easy_setopt(h, PLIXOPT_HTTPHEADER, headers);
    });
    // The list is released only after run() has returned, because the transfer reads the header
    // lines while it composes its requests.
    plix_slist_free_all(headers);
    EXPECT_EQ(out.result, PLIXE_OK) << out.error;
    EXPECT_EQ(out.body, "ok");
    EXPECT_EQ(out.connect_code, 200);
    std::vector<std::string> got = proxy.received();
    // An ASSERT rather than an EXPECT, since the lines below index the vector and would read past
    // its end if a request were missing.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], c.expected);
    // Through the tunnel the target gets a request for its path, without
    // the proxy's credentials.
    EXPECT_EQ(got[1].rfind("GET /x HTTP/1.1\r\n", 0), 0u) << got[1];
    EXPECT_EQ(got[1].find("Proxy-Authorization"), std::string::npos) << got[1];
  }
}

TEST(ProxyTunnel, BasicRoundSkipsLengthBodySplitOverReads) {
  // The 407 body arrives partly with the headers and partly later: it is
  // skipped exactly, so the next reply starts with its status line.
  ScriptedPeer proxy({{{{0,
                         "HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic realm=\"p\"\r\n"
                         "Content-Length: 10\r\n\r\n01234" +
                             std::string(kPause) + "56789"},
                        {0, kEstablished},
                        {0, kTargetReply}}}});
  ASSERT_TRUE(proxy.ok());
  Outcome out = run(proxy, kTarget, [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, "user:pw");
    plix_easy_setopt(h, PLIXOPT_PROXYAUTH, PLIXAUTH_ANY);
  });
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, "ok");
  // A single accept shows that the second CONNECT reused the connection, which is possible only if
  // all 10 body bytes were consumed: 01234 with the headers and 56789 after the pause.
  EXPECT_EQ(proxy.accepts(), 1);
  std::vector<std::string> got = proxy.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].find("Proxy-Authorization"), std::string::npos);
  EXPECT_NE(got[1].find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"),
            std::string::npos)
      << got[1];
  // The search is for the prefix "Proxy-", so it rules out both the credentials and the
  // Proxy-Connection line in the request the target sees.
  EXPECT_EQ(got[2].find("Proxy-"), std::string::npos);
  // The proxy's header lines reached the header callback.
  EXPECT_NE(out.headers.find("HTTP/1.1 407"), std::string::npos);
}

TEST(ProxyTunnel, RepliesCutAnywhere) {
  // Lines, the empty line (between its CR and LF) and the body cut over
  // several reads.
  const std::string p = plixtest::kPause;
  // The first cut leaves "HTTP/1.1 40" in one read and the 7 in the next, so a status taken from
  // an unfinished line would not be 407. The 3 body bytes arrive as "a" and then "bc".
  ScriptedPeer proxy({{{{0, "HTTP/1.1 40" + p + "7 Who\r\nProxy-Authen" + p +
                                "ticate: Basic realm=\"p\"\r\nContent-Length: 3\r\n\r" + p +
                                "\na" + p + "bc"},
                        {0, "HTTP/1.1 200 OK\r" + p + "\n\r" + p + "\n"},
                        {0, kTargetReply}}}});
  ASSERT_TRUE(proxy.ok());
  Outcome out = run(proxy, kTarget, [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, "user:pw");
    plix_easy_setopt(h, PLIXOPT_PROXYAUTH, PLIXAUTH_ANY);
  });
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, "ok");
  EXPECT_EQ(out.connect_code, 200);
  std::vector<std::string> got = proxy.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].find("Proxy-Authorization: Basic"), std::string::npos);
}

TEST(ProxyTunnel, DigestRoundSkipsChunkedBody) {
  // The pause separates the data chunk from the closing zero chunk. Stopping after "hello" would
  // leave "0\r\n\r\n" in front of the next reply, where a status line is expected.
  ScriptedPeer proxy({{{{0,
                         "HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"abc123\", "
                         "qop=\"auth\", opaque=\"op\"\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" +
                             std::string(kPause) + "0\r\n\r\n"},
                        {0, kEstablished},
                        {0, kTargetReply}}}});
  ASSERT_TRUE(proxy.ok());
  Outcome out = run(proxy, kTarget, [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, "user:pw");
    plix_easy_setopt(h, PLIXOPT_PROXYAUTH, PLIXAUTH_DIGEST);
  });
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, "ok");  // "hello" was the 407's, not data
  std::vector<std::string> got = proxy.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].find("Proxy-Authorization"), std::string::npos);
  const std::string& req = got[1];
  std::size_t at = req.find("\r\nProxy-Authorization: Digest ");
  ASSERT_NE(at, std::string::npos) << req;
  // The text starts at at + 2 but the count is measured from at, so the line keeps its own CRLF.
  // That CR is what ends an unquoted value in digest_param when it comes last.
  std::string line = req.substr(at + 2, req.find("\r\n", at + 2) - at);
  EXPECT_EQ(digest_param(line, "username"), "user");
  EXPECT_EQ(digest_param(line, "realm"), "proxy");
  EXPECT_EQ(digest_param(line, "nonce"), "abc123");
  // For CONNECT the digest uri is the host and port, not the path of the URL. The same string has
  // to appear in the hash of method and uri below, or the response would not match.
  EXPECT_EQ(digest_param(line, "uri"), "localhost:8080");
  EXPECT_EQ(digest_param(line, "nc"), "00000001");
  EXPECT_EQ(digest_param(line, "qop"), "auth");
  EXPECT_EQ(digest_param(line, "opaque"), "op");
  const std::string cnonce = digest_param(line, "cnonce");
  // The client picks the cnonce, so its value cannot be fixed in advance. The test only requires
  // one and puts it into its own calculation of the response.
  ASSERT_FALSE(cnonce.empty());
  // RFC 2617, 3.2.2.1: the request digest for qop "auth".
  const std::string expected =
      md5_hex(md5_hex("user:proxy:pw") + ":abc123:00000001:" + cnonce + ":auth:" +
              md5_hex("CONNECT:localhost:8080"));
  EXPECT_EQ(digest_param(line, "response"), expected) << line;
}

std::string base64(const std::string& bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL that the encoder
  // writes. The 32-byte type-2 message needs 4 * 11 + 1 = 45, and the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(const std::string& text) {
  // The decoder writes three whole bytes for every four characters, padding included, so the
  // buffer has to hold more than the final text. For "cHc=" it reports 3 bytes, and the one
  // padding character brings that down to 2.
  std::string out(3 * text.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t size = static_cast<std::size_t>(n);
  // The decoder counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// NTLM messages contain zero and unprintable bytes; comparing them as hex keeps a failed
// expectation readable.
std::string hex_of(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The casts to unsigned char stop a byte of 0x80 or more from being sign-extended into the upper
// bits. The caller must make sure that at + 1 lies inside the message.
unsigned le16_at(const std::string& m, std::size_t at) {
  return static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
}

// The bytes a type-3 security buffer at `at` points to.
std::string ntlm_field(const std::string& m, std::size_t at) {
  // The length stands in the first two bytes and the offset starts four bytes in. A 24-byte
  // response has 18 00 here, which le16_at reads as 24.
  const std::size_t length = le16_at(m, at);
  const std::size_t offset = le16_at(m, at + 4);
  // The marker text equals no expected value, so a field that points outside the message fails its
  // comparison instead of making substr throw or return a shortened piece.
  if (offset + length > m.size()) return "<beyond the message>";
  return m.substr(offset, length);
}

// The decoded NTLM message of the request's Proxy-Authorization line, or
// "" when it has none.
std::string proxy_ntlm_message(const std::string& request) {
  const std::string head = "\r\nProxy-Authorization: NTLM ";
  std::size_t at = request.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return unbase64(request.substr(at, request.find("\r\n", at) - at));
}

TEST(ProxyTunnel, NtlmExchangeOnTheFirstRequest) {
  // A fresh handle has no HTTP request yet: the CONNECT requests carry the
  // type-1 and type-3 messages themselves, on one connection to the proxy.
  // The type-2 message asks for NTLMv1 (OEM, NTLM, Unicode) with the
  // challenge of the published example, so the responses are known.
  const std::string type2 = std::string("NTLMSSP\0", 8) + std::string("\x02\0\0\0", 4) +
                            std::string(8, '\0') + std::string("\x01\x82\0\0", 4) +
                            "\x01\x23\x45\x67\x89\xab\xcd\xef";
  // The four body bytes "nope" have to be skipped on the same connection, otherwise they would
  // stand in front of the reply to the type-3 message.
  const std::string challenge_407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: NTLM " + base64(type2) + "\r\n"
      "Content-Length: 4\r\n\r\nnope";
  const std::string offer_407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"p\"\r\nProxy-Authenticate: NTLM\r\n"
      "Content-Length: 0\r\n\r\n";
  // The expected type-1 message is 32 bytes: signature, type, flags and 16 zero bytes for two
  // empty security buffers. The explicit lengths keep the NULs, which a plain literal conversion
  // would cut at.
  const std::string type1 = std::string("NTLMSSP\0", 8) + std::string("\x01\0\0\0", 4) +
                            std::string("\x06\x82\x08\0", 4) + std::string(16, '\0');
  struct Case {
    const char* what;
    long auth;
    bool offer_first;  // the first CONNECT goes without a line
  };
  const Case cases[] = {
      {"NTLM alone wanted: the type-1 goes at once", PLIXAUTH_NTLM, false},
      {"any method: NTLM is picked over Basic", PLIXAUTH_ANY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every step answers one request, so the script has 3 steps when NTLM goes at once and 4 when
    // the proxy first offers its methods. The later check compares the number of requests with
    // this size.
    PeerScript script;
    if (c.offer_first) script.steps.push_back({0, offer_407});
    script.steps.push_back({0, challenge_407});
    script.steps.push_back({0, kEstablished});
    script.steps.push_back({0, kTargetReply});
    ScriptedPeer proxy({script});
    ASSERT_TRUE(proxy.ok());
    Outcome out = run(proxy, kTarget, [&](PLIX* h) {
      plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, "CORP\\puser:SecREt01");
      plix_easy_setopt(h, PLIXOPT_PROXYAUTH, c.auth);
    });
    EXPECT_EQ(out.result, PLIXE_OK) << out.error;
    EXPECT_EQ(out.body, "ok");
    EXPECT_EQ(out.connect_code, 200);
    EXPECT_EQ(proxy.accepts(), 1);  // the exchange is bound to one connection
    std::vector<std::string> got = proxy.received();
    ASSERT_EQ(got.size(), script.steps.size());
    // Walks through the recorded requests: the optional bare CONNECT, the type-1, the type-3 and
    // finally the GET. Advancing it only when a request was expected lets both rows share the
    // checks.
    std::size_t round = 0;
    if (c.offer_first) {
      EXPECT_EQ(got[round].find("Proxy-Authorization"), std::string::npos) << got[round];
      ++round;
    }
    EXPECT_EQ(got[round].rfind("CONNECT localhost:8080 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(hex_of(proxy_ntlm_message(got[round])), hex_of(type1)) << got[round];
    ++round;
    const std::string& answer = got[round];
    EXPECT_EQ(answer.rfind("CONNECT localhost:8080 HTTP/1.1\r\n", 0), 0u);
    const std::string m = proxy_ntlm_message(answer);
    // The header fields read below reach up to byte 63, so this check must stop the test before
    // le16_at or substr goes past a short message.
    ASSERT_GE(m.size(), 112u) << answer;
    EXPECT_EQ(m.substr(0, 12), std::string("NTLMSSP\0\x03\0\0\0", 12));
    // The type-2 flags were the bytes 01 82 00 00; the answer has the same ones except for the
    // lowest bit, because both OEM and Unicode were offered and the strings are sent as OEM.
    EXPECT_EQ(hex_of(m.substr(60, 4)), "00820000");  // Unicode cleared
    EXPECT_EQ(hex_of(ntlm_field(m, 12)), "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
    EXPECT_EQ(hex_of(ntlm_field(m, 20)), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
    // The login "CORP\puser" is split at the backslash: the part before it travels as the domain
    // and the rest as the user name, each in a buffer of its own.
    EXPECT_EQ(ntlm_field(m, 28), "CORP");
    EXPECT_EQ(ntlm_field(m, 36), "puser");
    ++round;
    // Authenticated: the request through the tunnel goes without the line.
    EXPECT_EQ(got[round].rfind("GET /x HTTP/1.1\r\n", 0), 0u) << got[round];
    EXPECT_EQ(got[round].find("Proxy-"), std::string::npos) << got[round];
  }
}

TEST(ProxyTunnel, RefusalsFail) {
  struct Case {
    const char* reply;
    bool credentials;
    long code;
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true, 403},
      // No credentials: nothing can answer the challenge.
      {"HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
       false, 407},
      // Credentials that were already sent and are refused again.
      {"HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
       true, 407},
      {"HTTP/1.0 502 Bad Gateway\r\n\r\n", false, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The script has a single step, so a client that tried another round would find no further
    // reply. Together with the accept count of 1 this shows that a refusal ends the transfer.
    ScriptedPeer proxy({{{{0, c.reply}}}});
    ASSERT_TRUE(proxy.ok());
    Outcome out = run(proxy, kTarget, [&](PLIX* h) {
      if (c.credentials) plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, "user:pw");
    });
    EXPECT_EQ(out.result, PLIXE_RECEIVE_FAILED);
    EXPECT_EQ(out.error,
              "Received HTTP code " + std::to_string(c.code) + " from proxy after CONNECT");
    EXPECT_EQ(out.connect_code, c.code);
    // The refusal belongs to the proxy, so nothing of it may reach the application as the body of
    // the URL.
    EXPECT_EQ(out.body, "");
    EXPECT_EQ(proxy.accepts(), 1);
  }
}

TEST(ProxyTunnel, ProxyClosingDuringAuthenticationMeansANewConnection) {
  const char* const first_replies[] = {
      // No length: the proxy closes after the reply.
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
      // Announced close with an empty body.
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"p\"\r\nProxy-Connection: close\r\n"
      "Content-Length: 0\r\n\r\n",
  };
  for (const char* first : first_replies) {
    SCOPED_TRACE(first);
    // The two scripts stand for two connections in turn: the first delivers only the 407, the
    // second takes the CONNECT with credentials and then serves the target.
    ScriptedPeer proxy({{{{0, first}}}, tunnel_then_target()});
    ASSERT_TRUE(proxy.ok());
    Outcome out = run(proxy, kTarget, [](PLIX* h) {
      plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, "user:pw");
      plix_easy_setopt(h, PLIXOPT_PROXYAUTH, PLIXAUTH_ANY);
    });
    EXPECT_EQ(out.result, PLIXE_OK) << out.error;
    EXPECT_EQ(out.error, "");  // the first round's failure text is gone
    EXPECT_EQ(out.body, "ok");
    EXPECT_EQ(proxy.accepts(), 2);
    std::vector<std::string> got = proxy.received();
    // Three requests over two connections: the bare CONNECT on the first, then the CONNECT with
    // credentials and the GET on the second. The credentials must survive the reconnect.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].find("Proxy-Authorization"), std::string::npos);
    EXPECT_NE(got[1].find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos);
  }
}

TEST(ProxyTunnel, ProxyClosingWithoutAnswerAborts) {
  // An empty reply followed by the close. No status line ever arrives, so the message differs from
  // the one for a refusal, which names a code.
  ScriptedPeer proxy({{{{0, ""}}}});
  ASSERT_TRUE(proxy.ok());
  Outcome out = run(proxy, kTarget, no_options);
  EXPECT_EQ(out.result, PLIXE_RECEIVE_FAILED);
  EXPECT_EQ(out.error, "Proxy CONNECT aborted");
}

TEST(ProxyTunnel, SilentProxyTimesOut) {
  // The second member is what separates this from the closing proxy above: the same empty step
  // without it ends in "Proxy CONNECT aborted", with no mention of a timeout.
  PeerScript silent{{{0, ""}}, true};
  ScriptedPeer proxy({silent});
  ASSERT_TRUE(proxy.ok());
  auto start = std::chrono::steady_clock::now();
  Outcome out = run(proxy, kTarget, [](PLIX* h) { plix_easy_setopt(h, PLIXOPT_TIMEOUT, 1L); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.result, PLIXE_RECEIVE_FAILED);
  EXPECT_EQ(out.error, "Proxy CONNECT aborted due to timeout");
  // The bound leaves slack over the 1 second limit yet stays below the 10 seconds run() sets, so
  // it also fails if the override had no effect.
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(ProxyTunnel, ServerSpeakingFirstKeepsItsBytes) {
  // A target that talks first (as FTP does) may have its first bytes
  // arrive together with the proxy's 200: they belong to the tunnel.
  ScriptedPeer proxy({{{{0, std::string(kEstablished) + "HTTP/1.1 200 OK\r\n"},
                        {0, "Content-Length: 2\r\n\r\nok"}}}});
  ASSERT_TRUE(proxy.ok());
  // If the status line read together with the proxy's 200 were dropped, the target's response
  // would begin at "Content-Length: 2" and the transfer could not end with the body "ok".
  Outcome out = run(proxy, kTarget, no_options);
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, "ok");
}

TEST(ProxyTunnel, MultiInterfaceDoesNotWaitForTheProxy) {
  // The proxy answers only after three pauses: every call before that
  // returns at once, and the transfer completes afterwards.
  const std::string p = plixtest::kPause;
  ScriptedPeer proxy({{{{0, p + p + p + kEstablished}, {0, kTargetReply}}}});
  ASSERT_TRUE(proxy.ok());
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  std::string body;
  PLIX* h = plix_easy_init();
  plix_easy_setopt(h, PLIXOPT_URL, kTarget);
  plix_easy_setopt(h, PLIXOPT_PROXY, address.c_str());
  plix_easy_setopt(h, PLIXOPT_HTTPPROXYTUNNEL, 1L);
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body);
  PLIXM* multi = plix_multi_init();
  plix_multi_add_handle(multi, h);
  int running = 1;
  int calls = 0;
  auto longest = std::chrono::steady_clock::duration::zero();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps a stalled transfer from hanging the test. In that case no completion
  // message is expected, and the ASSERT on msg below reports it.
  while (running && std::chrono::steady_clock::now() < deadline) {
    auto start = std::chrono::steady_clock::now();
    plix_multi_perform(multi, &running);
    auto took = std::chrono::steady_clock::now() - start;
    // The slowest single call is kept, not the average, because one call that waits for the proxy
    // would vanish among many quick ones.
    if (took > longest) longest = took;
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int left = 0;
  plix_msg* msg = plix_multi_info_read(multi, &left);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->data.result, PLIXE_OK);
  EXPECT_EQ(body, "ok");
  // With 5 ms of sleep after each call, more than 10 calls means the loop ran for at least 55 ms.
  EXPECT_GT(calls, 10);  // it kept coming back while the proxy said nothing
  EXPECT_LT(longest, std::chrono::milliseconds(100));
  // The handle leaves the multi before either is released, and msg is read before that, since it
  // belongs to the multi.
  plix_multi_remove_handle(multi, h);
  plix_multi_cleanup(multi);
  plix_easy_cleanup(h);
}

}  // namespace
