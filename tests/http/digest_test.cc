// Digest challenge parsing and response lines, checked against the worked
// example of RFC 2617 section 3.5 and against each other.

#include <gtest/gtest.h>

#include <string>

#include "auth_fixture.h"
#include "http/digest.h"
#include "http/http_auth.h"
#include "support/memory.h"

namespace {

using plixtest::AuthFixture;

// It offers two qop values; the parser settles on auth, which the worked example and the first
// table row both rely on.
constexpr char kRfcChallenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// Lower-case digits with the high half of each byte first. The case matters, because a test below
// hashes this text again.
std::string hex(const unsigned char d[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// The value of one name="value" (or name=value) field of a line.
std::string field(const std::string& line, const std::string& name) {
  // The leading blank keeps a search for nonce from stopping inside cnonce.
  std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "<absent>";
  // Skips the name plus two characters, the blank and the equals sign: for nc that is four, which
  // lands on the first character of the value.
  at += name.size() + 2;
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  // A bare value such as 00000001 ends at the comma, or at the line end when it is the last field.
  return line.substr(at, line.find_first_of(",\r", at) - at);
}

class Digest : public AuthFixture {
 protected:
  // The false selects the host side; the proxy side is addressed with true and keeps its own
  // state.
  DigestInput input(const char* challenge) {
    return Plix_input_digest(&conn_, false, challenge);
  }
  // The line is built into auth_line, and host_line() then hands it to the test as a string.
  std::string output(const char* method, const char* path) {
    EXPECT_EQ(Plix_output_digest(&conn_, false, method, path, &http_->auth_line),
              PLIXE_OK);
    return host_line();
  }
  // The cnonce is hashed into the response, so a fixed one is needed before a response can be
  // compared with a known value.
  void fix_cnonce(const char* cnonce) { data_->digest.cnonce = plix::dup_text(cnonce); }
  static std::string text(const char* t) { return t ? t : "<null>"; }
};

TEST(DigestMd5, KnownDigests) {
  unsigned char d[16];
  Plix_md5it(d, "");
  EXPECT_EQ(hex(d), "d41d8cd98f00b204e9800998ecf8427e");
  Plix_md5it(d, "The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(hex(d), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST_F(Digest, RfcWorkedExample) {
  login("Mufasa", "Circle Of Life");
  ASSERT_EQ(input(kRfcChallenge), DIGEST_FINE);
  fix_cnonce("0a4f113b");
  EXPECT_EQ(output("GET", "/dir/index.html"),
            "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "cnonce=\"0a4f113b\", nc=00000001, qop=\"auth\", "
            "response=\"6629fae49393a05397450978507c4ef1\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");
  EXPECT_TRUE(data_->authhost.done);
  // The next line counts on; the cnonce is kept.
  std::string second = output("GET", "/dir/index.html");
  // The count is part of the hashed text, so the response changes with it although nonce and
  // cnonce stay the same.
  EXPECT_EQ(field(second, "nc"), "00000002");
  EXPECT_EQ(field(second, "cnonce"), "0a4f113b");
  EXPECT_NE(field(second, "response"), "6629fae49393a05397450978507c4ef1");
}

// An algo of 1 stands for MD5-sess, and 0 for MD5 or no algorithm given. It is compared just for
// accepted challenges. A null qop means that none was offered or none of those offered is
// supported.
struct ChallengeCase {
  const char* challenge;
  DigestInput result;
  const char* nonce;
  const char* realm;
  const char* qop;
  const char* opaque;
  int algo;
};

// Rejected rows are checked too, as the fields read before the rejection are kept: a challenge
// with a realm but no nonce is bad, yet its realm is stored. In the quoted realm the backslashes
// stay in the stored value.
TEST_F(Digest, ChallengeTable) {
  const ChallengeCase cases[] = {
      {kRfcChallenge, DIGEST_FINE, "dcd98b7102dd2f0e8b11d0f600bfb0c093",
       "testrealm@host.com", "auth", "5ccc069c403ebaf9f0171e9517f40e41", 0},
      {"Digest nonce=\"n\", qop=\"auth-int\"", DIGEST_FINE, "n", nullptr, "auth-int",
       nullptr, 0},
      {"Digest nonce=\"n\", qop=\"auth-conf\"", DIGEST_FINE, "n", nullptr, nullptr,
       nullptr, 0},
      {"  dIgEsT   realm=\"a, b\",nonce=xyz,  algorithm=MD5-sess", DIGEST_FINE, "xyz",
       "a, b", nullptr, nullptr, 1},
      {"Digest nonce=abc, realm=r, algorithm=\"MD5\"", DIGEST_FINE, "abc", "r",
       nullptr, nullptr, 0},
      {"Digest realm=\"say \\\"hi\\\", ok\", nonce=\"n\"", DIGEST_FINE, "n",
       "say \\\"hi\\\", ok", nullptr, nullptr, 0},
      {"Digest nonce=\"n\", domain=\"/a /b\", charset=UTF-8, realm=\"r\"\r\n",
       DIGEST_FINE, "n", "r", nullptr, nullptr, 0},
      {"Digest nonce=\"n\", algorithm=SHA", DIGEST_BAD_ALGORITHM, "n", nullptr,
       nullptr, nullptr, 0},
      {"Digest realm=\"r\"", DIGEST_BAD, nullptr, "r", nullptr, nullptr, 0},
      {"Digest", DIGEST_BAD, nullptr, nullptr, nullptr, nullptr, 0},
      {"Digest realm", DIGEST_BAD, nullptr, nullptr, nullptr, nullptr, 0},
      {"Digest nonce=\"unterminated", DIGEST_FINE, "unterminated", nullptr, nullptr,
       nullptr, 0},
      {"Digest ===,,,=\"", DIGEST_BAD, nullptr, nullptr, nullptr, nullptr, 0},
      {"Basic realm=\"r\"", DIGEST_NONE, nullptr, nullptr, nullptr, nullptr, 0},
  };
  for (const ChallengeCase& c : cases) {
    // A nonce left from the row before would make the next challenge count as a refusal, because
    // these rows carry no stale field.
    Plix_digest_cleanup_one(&data_->digest);  // no nonce known before
    SCOPED_TRACE(c.challenge);
    EXPECT_EQ(input(c.challenge), c.result);
    if (c.result == DIGEST_NONE) continue;
    const DigestState& d = data_->digest;
    EXPECT_EQ(text(d.nonce), text(c.nonce));
    EXPECT_EQ(text(d.realm), text(c.realm));
    EXPECT_EQ(text(d.qop), text(c.qop));
    EXPECT_EQ(text(d.opaque), text(c.opaque));
    if (c.result == DIGEST_FINE) {
      EXPECT_EQ(d.algo, c.algo);
    }
  }
}

TEST_F(Digest, OversizedAndGarbageInputIsBounded) {
  std::string long_value = "Digest nonce=\"" + std::string(5000, 'n') + "\", " +
                           std::string(600, 'k') + "=v, realm=r";
  EXPECT_EQ(input(long_value.c_str()), DIGEST_FINE);
  // Of the 5000 characters 1023 are kept, and the challenge is still accepted with the shortened
  // nonce.
  EXPECT_EQ(std::string(data_->digest.nonce).size(), 1023u);
  // A fixed start value gives the same strings on each run, so a failure can be repeated.
  unsigned seed = 7;
  for (int round = 0; round < 2000; ++round) {
    std::string s = "Digest ";
    for (int i = 0; i < 40; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The literal has nine characters, and index 9 picks its closing null byte. Strings that
      // receive one end there when passed on through c_str, so short inputs are covered as well.
      s += "=\",\\ \r\nab"[(seed >> 16) % 10];
    }
    Plix_digest_cleanup_one(&data_->digest);
    DigestInput r = input(s.c_str());
    // Every string starts with the word Digest, so DIGEST_NONE would be wrong here.
    EXPECT_TRUE(r == DIGEST_BAD || r == DIGEST_FINE || r == DIGEST_BAD_ALGORITHM) << s;
  }
}

TEST_F(Digest, SecondChallengeNeedsStale) {
  ASSERT_EQ(input("Digest realm=\"r\", nonce=\"one\", qop=\"auth\""), DIGEST_FINE);
  login("u", "p");
  output("GET", "/");
  // The state holds the count for the next line: 1 was sent, so it is now 2.
  EXPECT_EQ(data_->digest.nc, 2u);
  // A fresh nonce without stale: the credentials were refused.
  EXPECT_EQ(input("Digest realm=\"r\", nonce=\"two\", qop=\"auth\""), DIGEST_BAD);
  ASSERT_EQ(input("Digest realm=\"r\", nonce=\"three\", qop=\"auth\", stale=TRUE"),
            DIGEST_FINE);
  EXPECT_TRUE(data_->digest.stale);
  // The accepted stale challenge starts the count again at 1 for the new nonce.
  EXPECT_EQ(field(output("GET", "/"), "nc"), "00000001");
}

TEST_F(Digest, AuthIntKeepsTheCountAndNoQopGivesTheShortForm) {
  login("u", "p");
  ASSERT_EQ(input("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""), DIGEST_FINE);
  EXPECT_EQ(field(output("PUT", "/x"), "nc"), "00000001");
  // With auth-int the count does not move on after a line, unlike with auth.
  EXPECT_EQ(field(output("PUT", "/x"), "nc"), "00000001");

  // Refused because a nonce is already known and stale is absent. After the cleanup the same text
  // is accepted.
  ASSERT_EQ(input("Digest realm=\"r\", nonce=\"n\", algorithm=MD5"), DIGEST_BAD);
  Plix_digest_cleanup_one(&data_->digest);
  ASSERT_EQ(input("Digest realm=\"r\", nonce=\"n\", algorithm=MD5"), DIGEST_FINE);
  std::string line = output("GET", "/x");
  unsigned char d[16];
  // Without qop the response is the hash of three parts joined by colons: the hash of user, realm
  // and password, the nonce, and the hash of method and path. It is worked out here by hand, and
  // the line carries no cnonce, nc or qop.
  Plix_md5it(d, "u:r:p");
  std::string ha1 = hex(d);
  Plix_md5it(d, "GET:/x");
  std::string a3 = ha1 + ":n:" + hex(d);
  Plix_md5it(d, a3.c_str());
  EXPECT_EQ(line, "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", "
                  "uri=\"/x\", response=\"" + hex(d) + "\", algorithm=\"MD5\"\r\n");
}

TEST_F(Digest, OldBrowserStyleHashesThePathWithoutItsQuery) {
  login("u", "p");
  const char* challenge = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"";
  ASSERT_EQ(input(challenge), DIGEST_FINE);
  fix_cnonce("c");
  std::string plain = output("GET", "/a");
  // A known nonce needs stale to be accepted again, and this also resets the count. Both lines
  // therefore use nc 1 and the same cnonce, leaving the path as the only thing that could make the
  // responses differ.
  ASSERT_EQ(input("Digest realm=\"r\", nonce=\"n\", qop=\"auth\", stale=true"),
            DIGEST_FINE);
  fix_cnonce("c");
  data_->authhost.iestyle = true;
  std::string ie = output("GET", "/a?b=c");
  // The uri field still shows the full path with its query; just the hash leaves the query out.
  EXPECT_EQ(field(ie, "uri"), "/a?b=c");
  EXPECT_EQ(field(ie, "response"), field(plain, "response"));
}

TEST_F(Digest, MissingPiecesAndProxySide) {
  // No nonce yet: no line, and the side waits for a challenge.
  login("u", "p");
  // A missing nonce is no error: the call returns PLIXE_OK but produces no line.
  EXPECT_EQ(output("GET", "/"), "");
  EXPECT_FALSE(data_->authhost.done);

  // No realm: the absent text is hashed and sent as "(nil)".
  ASSERT_EQ(input("Digest nonce=\"n\""), DIGEST_FINE);
  EXPECT_EQ(field(output("GET", "/"), "realm"), "(nil)");

  proxy_login("pu", "pp");
  // Accepted without stale although the host side already has a nonce, since each side tracks its
  // own.
  ASSERT_EQ(Plix_input_digest(&conn_, true, "Digest realm=\"pr\", nonce=\"pn\""),
            DIGEST_FINE);
  ASSERT_EQ(Plix_output_digest(&conn_, true, "GET", "/", &http_->proxy_auth_line),
            PLIXE_OK);
  std::string line = proxy_line();
  EXPECT_EQ(line.rfind("Proxy-Authorization: Digest username=\"pu\", realm=\"pr\"", 0),
            0u) << line;
  EXPECT_TRUE(data_->authproxy.done);
}

}  // namespace
