// The server-certificate examination: the host-name pattern rule, the
// host-name check against subjectAltName and the common name, name and date
// rendering, and the full examination with the chain report after a real
// handshake.

#include "tls/sslcert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "cert_factory.h"
#include "core/connection.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "tls/sslgen.h"

namespace {

using certtest::CertPtr;
using certtest::CertRecipe;
using certtest::FakeConnection;
using certtest::NameEntry;
using certtest::TlsPair;

// ---- the pattern rule -------------------------------------------------

struct HostCase {
  const char* pattern;
  const char* host;
  bool match;
};

TEST(CertHostcheck, Table) {
  const HostCase cases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"www.example.com", "example.com", false},
      {"www.example.com", "www.example.co", false},
      {"www.example.co", "www.example.com", false},
      // A wildcard stands for exactly one leftmost label.
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "WWW.Example.COM", true},
      {"*.example.com", "a.b.example.com", false},
      {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", false},
      {"*.example.com", "wwwexample.com", false},
      {"*.example.com", "www.example.com.evil.org", false},
      {"*.example.com", "www.example.community", false},
      // Only a whole leftmost label followed by two labels is a wildcard.
      {"*.com", "example.com", false},
      {"*", "example", false},
      {"*.", "example.", false},
      {"f*.example.com", "foo.example.com", false},
      {"*o.example.com", "foo.example.com", false},
      {"a.*.example.com", "a.b.example.com", false},
      {"*.*.example.com", "a.b.example.com", false},
      {"*example.com", "www.example.com", false},
      // The trailing dot of a fully qualified host name is ignored.
      {"www.example.com", "www.example.com.", true},
      {"*.example.com", "www.example.com.", true},
      {"www.example.com.", "www.example.com", true},
      // Never a wildcard for an address; exact addresses still compare.
      {"127.0.0.1", "127.0.0.1", true},
      {"*.0.0.1", "127.0.0.1", false},
      {"*.0.1", "10.0.1", false},
      {"*.2.3.4", "1.2.3.4.", false},
      {"::1", "::1", true},
      {"", "example.com", false},
      {"example.com", "", false},
      {"", "", false},
  };
  for (const HostCase& c : cases)
    EXPECT_EQ(Plix_cert_hostcheck(c.pattern, c.host), c.match)
        << "pattern '" << c.pattern << "' host '" << c.host << "'";
}

// ---- the host-name check ----------------------------------------------

CertRecipe san_recipe(std::vector<std::string> dns, std::vector<std::string> ip,
                  const std::string& common_name = "www.example.com") {
  CertRecipe recipe;
  recipe.subject = certtest::cn(common_name);
  // Set even when both lists are empty; the extension is then present but without entries.
  recipe.has_san = true;
  recipe.san_dns = std::move(dns);
  recipe.san_ip = std::move(ip);
  return recipe;
}

CertRecipe cn_recipe(std::vector<NameEntry> subject) {
  // has_san stays false, so the check has just the common name to go by.
  CertRecipe recipe;
  recipe.subject = std::move(subject);
  return recipe;
}

// UTF-16BE bytes of an ASCII text, for a BMPString.
std::string bmp(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    // Each character becomes a zero byte followed by itself: "ab" turns into 00 61 00 62. Embedded
    // zeros are kept, so the 25 bytes of zero_cn become 50.
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

struct VerifyHostCase {
  const char* what;
  CertRecipe recipe;
  const char* host;
  bool ipv6_literal;
  // The rows show how the levels differ for a certificate without SAN: a common name that does not
  // match fails with 2 but is merely reported with 1. A missing name or one with a zero byte fails
  // even with 1.
  long verifyhost;
  PLIXcode result;
  // An empty text here skips the log comparison, whereas an empty error below demands that the
  // error buffer is empty.
  std::string info;   // expected in the information texts ("" none)
  std::string error;  // expected error-buffer text ("" none)
};

TEST(VerifyHost, Table) {
  // The length is 15 for the host name, 1 for the zero byte and 9 for ".evil.org", 25 in all.
  // Without it the string would end at the zero and the rows would test an ordinary name.
  const std::string zero_cn("www.example.com\0.evil.org", 25);
  const std::vector<VerifyHostCase> cases = {
      {"SAN DNS wildcard", san_recipe({"other.example", "*.example.com"}, {}),
       "www.example.com", false, 2, PLIXE_OK,
       "\t subjectAltName: www.example.com matched\n", ""},
      {"SAN wildcard, two labels deeper",
       san_recipe({"*.example.com"}, {}), "a.b.example.com", false, 2,
       PLIXE_PEER_NOT_VERIFIED,
       "\t subjectAltName does not match a.b.example.com\n", ""},
      // The common name matches, but a present SAN decides, even with 1.
      {"SAN without match, verifyhost 1", san_recipe({"other.example"}, {}),
       "www.example.com", false, 1, PLIXE_PEER_NOT_VERIFIED,
       "\t subjectAltName does not match www.example.com\n", ""},
      {"SAN DNS with a zero byte",
       san_recipe({std::string("www.example.com\0.evil.org", 25)}, {}),
       "www.example.com", false, 2, PLIXE_PEER_NOT_VERIFIED,
       "\t subjectAltName does not match www.example.com\n", ""},
      {"SAN IPv4", san_recipe({"www.example.com"}, {"::1", "127.0.0.1"}),
       "127.0.0.1", false, 2, PLIXE_OK,
       "\t subjectAltName: 127.0.0.1 matched\n", ""},
      // An address host is compared with address entries only.
      {"SAN IPv4 as DNS text only", san_recipe({"127.0.0.1"}, {}),
       "127.0.0.1", false, 2, PLIXE_PEER_NOT_VERIFIED,
       "\t subjectAltName does not match 127.0.0.1\n", ""},
      {"SAN IPv4 other address", san_recipe({}, {"127.0.0.2"}), "127.0.0.1",
       false, 2, PLIXE_PEER_NOT_VERIFIED,
       "\t subjectAltName does not match 127.0.0.1\n", ""},
      {"SAN IPv6", san_recipe({}, {"127.0.0.1", "::1"}), "::1", true, 2,
       PLIXE_OK, "\t subjectAltName: ::1 matched\n", ""},
      // The 4 bytes of 0.0.0.1 are the tail of ::1, not the same address.
      {"SAN IPv6 against IPv4 entries", san_recipe({}, {"0.0.0.1", "::2"}),
       "::1", true, 2, PLIXE_PEER_NOT_VERIFIED,
       "\t subjectAltName does not match ::1\n", ""},
      {"last of two CNs matches",
       cn_recipe({{NID_commonName, "wrong.example"},
                {NID_commonName, "www.example.com"}}),
       "www.example.com", false, 2, PLIXE_OK,
       "\t common name: www.example.com (matched)\n", ""},
      {"first of two CNs is ignored",
       cn_recipe({{NID_commonName, "www.example.com"},
                {NID_commonName, "wrong.example"}}),
       "www.example.com", false, 2, PLIXE_PEER_NOT_VERIFIED, "",
       "SSL: certificate subject name 'wrong.example' does not match target "
       "host name 'www.example.com'"},
      {"CN mismatch, verifyhost 1", cn_recipe(certtest::cn("wrong.example")),
       "www.example.com", false, 1, PLIXE_OK,
       "\t common name: wrong.example (does not match 'www.example.com')\n",
       ""},
      {"CN wildcard", cn_recipe(certtest::cn("*.Example.com")),
       "www.example.com", false, 2, PLIXE_OK,
       "\t common name: *.Example.com (matched)\n", ""},
      {"CN as BMPString",
       cn_recipe({{NID_commonName, bmp("www.example.com"), V_ASN1_BMPSTRING}}),
       "www.example.com", false, 2, PLIXE_OK,
       "\t common name: www.example.com (matched)\n", ""},
      {"CN with a zero byte", cn_recipe({{NID_commonName, zero_cn}}),
       "www.example.com", false, 1, PLIXE_PEER_NOT_VERIFIED, "",
       "SSL: illegal cert name field"},
      {"BMPString CN with a zero byte",
       cn_recipe({{NID_commonName, bmp(zero_cn), V_ASN1_BMPSTRING}}),
       "www.example.com", false, 1, PLIXE_PEER_NOT_VERIFIED, "",
       "SSL: illegal cert name field"},
      {"no CN", cn_recipe({{NID_organizationName, "Example Org"}}),
       "www.example.com", false, 1, PLIXE_PEER_NOT_VERIFIED, "",
       "SSL: unable to obtain common name from peer certificate"},
      {"CN address", cn_recipe(certtest::cn("127.0.0.1")), "127.0.0.1", false,
       2, PLIXE_OK, "\t common name: 127.0.0.1 (matched)\n", ""},
      {"CN wildcard against an address", cn_recipe(certtest::cn("*.0.0.1")),
       "127.0.0.1", false, 2, PLIXE_PEER_NOT_VERIFIED, "",
       "SSL: certificate subject name '*.0.0.1' does not match target host "
       "name '127.0.0.1'"},
  };
  for (const VerifyHostCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The certificate is self-signed and goes straight to the host-name check, so neither a
    // handshake nor a trust decision affects the result.
    CertPtr cert = certtest::make_cert(c.recipe, certtest::ec_key());
    ASSERT_TRUE(cert);
    // A new connection for each row starts with an empty log and error buffer, so texts from an
    // earlier row cannot satisfy the checks.
    FakeConnection fake(c.host, c.ipv6_literal);
    fake.conn.ssl_config.verifyhost = c.verifyhost;
    EXPECT_EQ(Plix_ossl_verifyhost(&fake.conn, cert.get()), c.result);
    if (!c.info.empty()) {
      EXPECT_NE(fake.log.find(c.info), std::string::npos) << fake.log;
    }
    EXPECT_EQ(std::string(fake.error), c.error);
    // These are the rows where a SAN decided against the host. They leave the error buffer empty,
    // so the log is searched to make sure that no entry was announced as matched.
    if (c.result != PLIXE_OK && c.error.empty()) {
      EXPECT_EQ(fake.log.find("matched\n"), std::string::npos) << fake.log;
    }
  }
}

// ---- date rendering ---------------------------------------------------

struct DateCase {
  // Selects how the text is read: UTCTime has a two-digit year, GeneralizedTime a four-digit one.
  int type;
  const char* text;
  const char* rendered;  // null: the buffer stays unchanged
};

TEST(DateRender, Table) {
  // Two-digit years turn at 50: "49" is rendered as 2049 and "50" as 1950. Missing or incomplete
  // seconds become 00, and fractions are dropped. " GMT" appears just for a final Z; with "+0100"
  // the time is not converted and the text ends in a space. Month 0 or 13, a non-digit or too few
  // digits leave the buffer alone.
  const DateCase cases[] = {
      {V_ASN1_UTCTIME, "090102030405Z", "2009-01-02 03:04:05 GMT"},
      {V_ASN1_UTCTIME, "9901020304Z", "1999-01-02 03:04:00 GMT"},
      {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31 23:59:59 GMT"},
      {V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00 GMT"},
      {V_ASN1_UTCTIME, "09010203045Z", "2009-01-02 03:04:00 GMT"},
      {V_ASN1_UTCTIME, "0901020304", "2009-01-02 03:04:00 "},
      {V_ASN1_UTCTIME, "090102030405+0100", "2009-01-02 03:04:05 "},
      {V_ASN1_UTCTIME, "090102030", nullptr},
      {V_ASN1_UTCTIME, "", nullptr},
      {V_ASN1_UTCTIME, "0913020304Z", nullptr},
      {V_ASN1_UTCTIME, "0900020304Z", nullptr},
      {V_ASN1_UTCTIME, "09a1020304Z", nullptr},
      {V_ASN1_UTCTIME, "090102030 Z", nullptr},
      {V_ASN1_GENERALIZEDTIME, "20510304050607Z", "2051-03-04 05:06:07 GMT"},
      {V_ASN1_GENERALIZEDTIME, "205103040506Z", "2051-03-04 05:06:00 GMT"},
      {V_ASN1_GENERALIZEDTIME, "19991231235959Z", "1999-12-31 23:59:59 GMT"},
      {V_ASN1_GENERALIZEDTIME, "20510304050607.5Z",
       "2051-03-04 05:06:07 GMT"},
      {V_ASN1_GENERALIZEDTIME, "2051130405Z", nullptr},
      {V_ASN1_GENERALIZEDTIME, "205113040506Z", nullptr},
      {V_ASN1_GENERALIZEDTIME, "20510304Z", nullptr},
  };
  for (const DateCase& c : cases) {
    ASN1_STRING* t = ASN1_STRING_type_new(c.type);
    ASSERT_NE(t, nullptr);
    // ASN1_STRING_set stores the text without checking that it is a date, which is how malformed
    // values reach the renderer. The length -1 makes it use strlen.
    ASSERT_EQ(ASN1_STRING_set(t, c.text, -1), 1);
    // The marker text tells a buffer that was left alone from one that was set to an empty string.
    char buf[64] = "untouched";
    Plix_ossl_date_render(t, buf, sizeof buf);
    EXPECT_STREQ(buf, c.rendered ? c.rendered : "untouched") << c.text;
    ASN1_STRING_free(t);
  }
}

TEST(DateRender, CutsToTheBuffer) {
  ASN1_STRING* t = ASN1_STRING_type_new(V_ASN1_UTCTIME);
  ASSERT_EQ(ASN1_STRING_set(t, "090102030405Z", -1), 1);
  // One byte larger than the size passed below, so that the last byte can reveal a write past the
  // limit.
  char buf[12];
  std::memset(buf, 'x', sizeof buf);
  // A size of 11 leaves room for 10 characters and the terminator, which is just the date part of
  // the full text.
  Plix_ossl_date_render(t, buf, 11);
  EXPECT_STREQ(buf, "2009-01-02");
  EXPECT_EQ(buf[11], 'x');
  ASN1_STRING_free(t);
}

// ---- name rendering ---------------------------------------------------

TEST(NameRender, SeparatorsAndCut) {
  X509_NAME* name = X509_NAME_new();
  ASSERT_NE(name, nullptr);
  char buf[256] = "untouched";
  // A name without entries and a null name are both answered with false, which callers can tell
  // from a rendered name.
  EXPECT_FALSE(Plix_ossl_name_render(name, buf, sizeof buf));
  EXPECT_FALSE(Plix_ossl_name_render(nullptr, buf, sizeof buf));

  // Entries are rendered in the order they are added, so the calls here fix the order C, O, CN
  // expected below.
  X509_NAME_add_entry_by_NID(name, NID_countryName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("SE"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Example Org"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("www.example.com"),
                             -1, -1, 0);
  ASSERT_TRUE(Plix_ossl_name_render(name, buf, sizeof buf));
  EXPECT_STREQ(buf, "C=SE; O=Example Org; CN=www.example.com");

  // Nine bytes for a stated size of 8: the cut text takes 7 characters and a terminator, and the
  // ninth byte has to keep its 'x'.
  char small[9];
  std::memset(small, 'x', sizeof small);
  ASSERT_TRUE(Plix_ossl_name_render(name, small, 8));
  EXPECT_STREQ(small, "C=SE; O");
  EXPECT_EQ(small[8], 'x');

  // Control bytes of a crafted name are escaped, not passed on.
  X509_NAME* crafted = X509_NAME_new();
  // The length 5 keeps the zero byte and the c after it. The rendering writes a control byte as a
  // backslash and two hex digits, so the newline becomes \0A and the zero \00.
  const std::string bytes("a\nb\0c", 5);
  X509_NAME_add_entry_by_NID(crafted, NID_commonName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()), -1, 0);
  ASSERT_TRUE(Plix_ossl_name_render(crafted, buf, sizeof buf));
  EXPECT_STREQ(buf, "CN=a\\0Ab\\00c");
  X509_NAME_free(crafted);
  X509_NAME_free(name);
}

// ---- the full examination after a handshake ----------------------------

// A CA and a server certificate it signed for localhost / 127.0.0.1.
class ServerCertTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The static raw pointers take over the certificates through
  // release(), so the tests share them and must leave them unmodified; TearDownTestSuite() frees
  // them.
  static void SetUpTestSuite() {
    CertRecipe ca;
    ca.subject = {{NID_organizationName, "Plix Test"},
                  {NID_commonName, "Plix Test CA"}};
    ca.ca = true;
    // Eight bytes long, so the report shows it as separated bytes, while the leaf's short serial
    // number below is shown as one number.
    ca.serial_hex = "0102030405060708";
    ca_ = certtest::make_cert(ca, certtest::ec_key()).release();

    CertRecipe other;
    other.subject = certtest::cn("Other CA");
    other.ca = true;
    // This CA has a different name and key and did not sign the leaf, which makes it the wrong
    // issuer in the issuer check.
    other_ca_ = certtest::make_cert(other, certtest::second_ec_key()).release();

    CertRecipe leaf;
    leaf.subject = certtest::cn("localhost");
    leaf.has_san = true;
    leaf.san_dns = {"localhost"};
    leaf.san_ip = {"127.0.0.1"};
    leaf.serial_hex = "1234";
    // Month, day, hour, minute and second all differ, so a rendering that mixed up two fields
    // would show. The end date lies after 2049 and is therefore stored in the other ASN.1 time
    // form.
    leaf.not_before = "20240102030405Z";
    leaf.not_after = "20600101000000Z";
    leaf_ = certtest::make_cert(leaf, certtest::rsa_key(), ca_,
                                certtest::ec_key()).release();
  }
  static void TearDownTestSuite() {
    X509_free(ca_);
    X509_free(other_ca_);
    X509_free(leaf_);
  }

  // Examines the handshake's certificate with the given settings.
  PLIXcode examine(FakeConnection& fake, TlsPair& pair, bool verifypeer,
                   long verifyhost) {
    // A failed handshake is recorded, but the function goes on, because the ASSERT macros cannot
    // be used in a function that returns a value.
    EXPECT_TRUE(pair.ok()) << pair.error();
    fake.conn.ssl[0].handle = pair.client();
    // The examination starts from this state. The tests look for ssl_connect_done afterwards to
    // see whether it succeeded.
    fake.conn.ssl[0].connecting_state = ssl_connect_3;
    fake.conn.ssl_config.verifypeer = verifypeer;
    fake.conn.ssl_config.verifyhost = verifyhost;
    // The setting is stored in the handle as well as in the connection, so both agree with the
    // strict flag passed below.
    fake.data->ssl_config.verifypeer = verifypeer;
    return Plix_ossl_servercert(&fake.conn, 0, verifypeer != 0);
  }

  static X509* ca_;
  static X509* other_ca_;
  static X509* leaf_;
};

X509* ServerCertTest::ca_ = nullptr;
X509* ServerCertTest::other_ca_ = nullptr;
X509* ServerCertTest::leaf_ = nullptr;

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

TEST_F(ServerCertTest, TrustedChainVerifies) {
  // The CA is both sent in the chain and trusted by the client, so OpenSSL can verify the leaf
  // completely.
  TlsPair pair(leaf_, certtest::rsa_key(), {ca_}, ca_);
  FakeConnection fake("localhost");
  EXPECT_EQ(examine(fake, pair, true, 2), PLIXE_OK);
  // 0 is X509_V_OK, the value OpenSSL gives for a verified chain.
  EXPECT_EQ(fake.data->ssl_config.certverifyresult, 0);
  EXPECT_EQ(fake.conn.ssl[0].connecting_state, ssl_connect_done);
  // The examination must not leave its certificate behind in the connection, whether it succeeds
  // or fails; other tests check this after failures.
  EXPECT_EQ(fake.conn.ssl[0].server_cert, nullptr);
  EXPECT_STREQ(fake.error, "");
  const std::string expected =
      "Server certificate:\n"
      "\t subject: CN=localhost\n"
      "\t start date: 2024-01-02 03:04:05 GMT\n"
      "\t expire date: 2060-01-01 00:00:00 GMT\n"
      "\t subjectAltName: localhost matched\n"
      "\t issuer: O=Plix Test; CN=Plix Test CA\n"
      "\t SSL certificate verify ok.\n";
  // The whole log is compared, so a changed order of the lines or an additional line fails the
  // test.
  EXPECT_EQ(fake.log, expected);
  // No report unless asked for.
  EXPECT_EQ(fake.data->certs.num_of_certs, 0);
}

TEST_F(ServerCertTest, UntrustedChain) {
  // Without a trusted certificate the client cannot anchor the chain, although the handshake
  // itself still finishes.
  TlsPair pair(leaf_, certtest::rsa_key(), {ca_}, nullptr);
  // The expected code and its text are taken from OpenSSL, so the test does not depend on which of
  // its errors the library chooses for this chain.
  long expected = SSL_get_verify_result(pair.client());
  ASSERT_NE(expected, X509_V_OK);
  const std::string reason = X509_verify_cert_error_string(expected);

  {
    FakeConnection fake("localhost");
    EXPECT_EQ(examine(fake, pair, true, 2), PLIXE_PEER_NOT_VERIFIED);
    EXPECT_EQ(fake.data->ssl_config.certverifyresult, expected);
    EXPECT_EQ(std::string(fake.error),
              "SSL certificate verify result: " + reason + " (" +
                  std::to_string(expected) + ")");
    EXPECT_NE(fake.conn.ssl[0].connecting_state, ssl_connect_done);
    EXPECT_EQ(fake.conn.ssl[0].server_cert, nullptr);
  }
  {
    FakeConnection fake("localhost");
    // The same handshake examined leniently: the verify result is still stored and logged, but the
    // error buffer stays empty and the connection reaches its final state.
    EXPECT_EQ(examine(fake, pair, false, 2), PLIXE_OK);
    EXPECT_EQ(fake.data->ssl_config.certverifyresult, expected);
    EXPECT_STREQ(fake.error, "");
    EXPECT_TRUE(has(fake.log, "\t SSL certificate verify result: " + reason +
                                  " (" + std::to_string(expected) +
                                  "), continuing anyway.\n"))
        << fake.log;
    EXPECT_EQ(fake.conn.ssl[0].connecting_state, ssl_connect_done);
  }
}

TEST_F(ServerCertTest, ExpiredCertificateLenient) {
  CertRecipe recipe;
  recipe.subject = certtest::cn("localhost");
  recipe.not_before = "20100101000000Z";
  recipe.not_after = "20110101000000Z";
  CertPtr expired = certtest::make_cert(recipe, certtest::ec_key());
  ASSERT_TRUE(expired);
  // The certificate is its own trusted root, which leaves the expired date as the reason for the
  // failed verification. X509_V_ERR_CERT_HAS_EXPIRED is 10, the number expected in the log.
  TlsPair pair(expired.get(), certtest::ec_key(), {}, expired.get());
  FakeConnection fake("localhost");
  EXPECT_EQ(examine(fake, pair, false, 2), PLIXE_OK);
  EXPECT_EQ(fake.data->ssl_config.certverifyresult, X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_TRUE(has(fake.log, std::string("\t SSL certificate verify result: ") +
                                X509_verify_cert_error_string(
                                    X509_V_ERR_CERT_HAS_EXPIRED) +
                                " (10), continuing anyway.\n"))
      << fake.log;
  // The recipe has no SAN, so the host name is checked against the common name. The line also
  // shows that this check runs for an expired certificate.
  EXPECT_TRUE(has(fake.log, "\t common name: localhost (matched)\n"));
}

TEST_F(ServerCertTest, HostNameCheck) {
  TlsPair pair(leaf_, certtest::rsa_key(), {ca_}, ca_);
  {
    // The check reports and fails in lenient mode too.
    FakeConnection fake("other.example");
    EXPECT_EQ(examine(fake, pair, false, 2), PLIXE_PEER_NOT_VERIFIED);
    EXPECT_TRUE(has(fake.log, "\t subjectAltName does not match other.example\n"));
    // On success the issuer line follows the host-name result, so its absence shows that the
    // examination stopped at the mismatch.
    EXPECT_FALSE(has(fake.log, "\t issuer:"));
    EXPECT_EQ(fake.conn.ssl[0].server_cert, nullptr);
  }
  {
    FakeConnection fake("other.example");
    // With verifyhost 0 the name is not compared at all: the wrong host passes and the log has no
    // SAN line.
    EXPECT_EQ(examine(fake, pair, true, 0), PLIXE_OK);
    EXPECT_FALSE(has(fake.log, "subjectAltName"));
    EXPECT_TRUE(has(fake.log, "\t SSL certificate verify ok.\n"));
  }
  {
    // The leaf lists this address as an IP entry, so a host given as an address is matched as well
    // as the DNS name.
    FakeConnection fake("127.0.0.1");
    EXPECT_EQ(examine(fake, pair, true, 2), PLIXE_OK);
    EXPECT_TRUE(has(fake.log, "\t subjectAltName: 127.0.0.1 matched\n"));
  }
}

TEST_F(ServerCertTest, IssuerCheck) {
  certtest::ScratchDir dir;
  // Without a directory the files below could not be written, and the cases would fail for the
  // wrong reason.
  ASSERT_FALSE(dir.path().empty());
  const std::string good = dir.file("ca.pem", certtest::to_pem(ca_));
  const std::string wrong = dir.file("other.pem", certtest::to_pem(other_ca_));
  const std::string junk = dir.file("junk.pem", "not a certificate\n");
  // Just a path; the file is never created, so opening it has to fail.
  const std::string missing = dir.path() + "/missing.pem";
  struct Case {
    std::string file;
    PLIXcode result;
    std::string error;
  };
  const Case cases[] = {
      {good, PLIXE_OK, ""},
      {wrong, PLIXE_TLS_ISSUER_MISMATCH,
       "SSL: Certificate issuer check failed (" + wrong + ")\n"},
      {junk, PLIXE_TLS_ISSUER_MISMATCH,
       "SSL: Unable to read issuer cert (" + junk + ")\n"},
      {missing, PLIXE_TLS_ISSUER_MISMATCH,
       "SSL: Unable to open issuer cert (" + missing + ")\n"},
  };
  TlsPair pair(leaf_, certtest::rsa_key(), {ca_}, ca_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Lenient mode does not excuse a bad issuer file: the result code is the same in both modes,
    // and just the error text is left out.
    for (bool strict : {true, false}) {
      FakeConnection fake("localhost");
      // A separate copy gives the handle a writable pointer. It is destroyed before fake, whose
      // destructor therefore clears the pointer before closing the handle.
      std::string file = c.file;
      fake.data->ssl_config.issuercert = file.data();
      EXPECT_EQ(examine(fake, pair, strict, 2), c.result);
      EXPECT_EQ(std::string(fake.error), strict ? c.error : "");
      // The success line always names the good file here. For the other files the comparison
      // expects that line to be absent.
      EXPECT_EQ(has(fake.log, "\t SSL certificate issuer check ok (" + good +
                                  ")\n"),
                c.result == PLIXE_OK);
      // A failed issuer check ends the examination before the verify result is logged, even though
      // this chain is trusted.
      EXPECT_EQ(has(fake.log, "verify ok"), c.result == PLIXE_OK);
      EXPECT_EQ(fake.conn.ssl[0].server_cert, nullptr);
    }
  }
}

TEST_F(ServerCertTest, NoPeerCertificate) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // This SSL never performs a handshake, so it has no peer certificate to offer.
  SSL* ssl = SSL_new(ctx);
  for (bool strict : {true, false}) {
    FakeConnection fake("localhost");
    fake.conn.ssl[0].handle = ssl;
    fake.conn.ssl_config.verifyhost = 2;
    EXPECT_EQ(Plix_ossl_servercert(&fake.conn, 0, strict),
              PLIXE_PEER_NOT_VERIFIED);
    // The verify result must not stay at 0, which would read as a verified certificate.
    EXPECT_EQ(fake.data->ssl_config.certverifyresult, 1);
    // Both modes return the same failure; lenient mode just leaves the error buffer empty.
    EXPECT_EQ(std::string(fake.error),
              strict ? "SSL: couldn't get peer certificate!" : "");
    EXPECT_FALSE(has(fake.log, "Server certificate:"));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// ---- the chain report -------------------------------------------------

std::vector<std::string> entries(const plix_slist* list) {
  std::vector<std::string> out;
  // The texts are copied, so the returned vector remains usable after the report has been freed or
  // replaced.
  for (; list; list = list->next) out.push_back(list->data);
  return out;
}

std::string label_of(const std::string& entry) {
  // Cuts at the first colon: "Subject:CN=localhost" gives "Subject". An entry without a colon is
  // returned whole, because substr accepts npos as a length.
  return entry.substr(0, entry.find(':'));
}

// The value of the first entry with this label; "<none>" when absent.
std::string value_of(const std::vector<std::string>& list,
                     const std::string& label) {
  // Skipping the label and one colon keeps the colons inside the value: "rsa(e):01:00:01:" gives
  // "01:00:01:".
  for (const std::string& e : list)
    if (label_of(e) == label) return e.substr(label.size() + 1);
  return "<none>";
}

std::string hex_of(EVP_PKEY* key, const char* param) {
  // Starting from null makes OpenSSL allocate the number, which is then freed here once its bytes
  // are copied.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) return "<no number>";
  std::vector<unsigned char> bin(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bin.data());
  BN_free(bn);
  std::string out;
  // Room for two hex digits, the colon and the terminator. The exponent 65537 has the bytes 01 00
  // 01 and gives "01:00:01:", with a colon at the end too.
  char byte[4];
  for (unsigned char b : bin) {
    std::snprintf(byte, sizeof byte, "%02x:", b);
    out += byte;
  }
  return out;
}

TEST_F(ServerCertTest, ChainReport) {
  TlsPair pair(leaf_, certtest::rsa_key(), {ca_}, ca_);
  FakeConnection fake("localhost");
  // The report is made only on request; the test of the trusted chain leaves this off and expects
  // none.
  fake.data->ssl_config.certinfo = true;
  ASSERT_EQ(examine(fake, pair, true, 2), PLIXE_OK);
  ASSERT_EQ(fake.data->certs.num_of_certs, 2);

  // The report follows the order in which the server sent the certificates: the leaf is at index 0
  // and its CA at index 1.
  const std::vector<std::string> leaf = entries(fake.data->certs.certinfo[0]);
  ASSERT_FALSE(leaf.empty());
  EXPECT_EQ(leaf[0], "Subject:CN=localhost");
  std::vector<std::string> labels;
  for (const std::string& e : leaf) labels.push_back(label_of(e));
  const std::vector<std::string> expected_labels = {
      "Subject", "Issuer", "Version", "Serial Number", "Signature Algorithm",
      "Start date", "Expire date", "Public Key Algorithm", "RSA Public Key",
      "rsa(n)", "rsa(e)", "X509v3 Subject Key Identifier",
      "X509v3 Subject Alternative Name", "Signature", "Cert"};
  // Comparing the complete list checks the order too, and shows that no further entry appears,
  // such as Basic Constraints, which this leaf does not have.
  EXPECT_EQ(labels, expected_labels);
  EXPECT_EQ(value_of(leaf, "Issuer"), "O=Plix Test; CN=Plix Test CA");
  // The report gives the encoded version number, which is one less than the usual name; the log
  // below shows both, as 3 (0x2).
  EXPECT_EQ(value_of(leaf, "Version"), "2");
  // Short serial numbers are reported in hex. The log adds the decimal value: 0x1234 is 4660.
  EXPECT_EQ(value_of(leaf, "Serial Number"), "1234");
  EXPECT_EQ(value_of(leaf, "Signature Algorithm"), "ecdsa-with-SHA256");
  EXPECT_EQ(value_of(leaf, "Start date"), "2024-01-02 03:04:05 GMT");
  EXPECT_EQ(value_of(leaf, "Expire date"), "2060-01-01 00:00:00 GMT");
  EXPECT_EQ(value_of(leaf, "Public Key Algorithm"), "rsaEncryption");
  EXPECT_EQ(value_of(leaf, "RSA Public Key"), "2048");
  EXPECT_EQ(value_of(leaf, "rsa(n)"),
            hex_of(certtest::rsa_key(), OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(value_of(leaf, "rsa(e)"), "01:00:01:");
  EXPECT_EQ(value_of(leaf, "X509v3 Subject Alternative Name"),
            "DNS:localhost,IPAddress:127.0.0.1");
  // An ECDSA signature differs from run to run, so just its form is checked: at least eight pairs
  // of hex digits, each followed by a colon.
  EXPECT_TRUE(std::regex_match(value_of(leaf, "Signature"),
                               std::regex("([0-9a-f]{2}:){8,}")));
  // The last entry holds the entire certificate as PEM, line breaks included, so it must equal the
  // text made directly from the leaf.
  EXPECT_EQ(value_of(leaf, "Cert"), certtest::to_pem(leaf_));

  const std::vector<std::string> ca = entries(fake.data->certs.certinfo[1]);
  ASSERT_FALSE(ca.empty());
  EXPECT_EQ(ca[0], "Subject:O=Plix Test; CN=Plix Test CA");
  EXPECT_EQ(value_of(ca, "Serial Number"), "01:02:03:04:05:06:07:08");
  EXPECT_EQ(value_of(ca, "Public Key Algorithm"), "id-ecPublicKey");
  EXPECT_EQ(value_of(ca, "X509v3 Basic Constraints"), "CA:TRUE");
  // The CA has an EC key, so the RSA entry must be missing, not empty.
  EXPECT_EQ(value_of(ca, "RSA Public Key"), "<none>");

  EXPECT_TRUE(has(fake.log, "--- Certificate chain\n"
                            " 0 Subject: CN=localhost\n"
                            "   Issuer: O=Plix Test; CN=Plix Test CA\n"
                            "   Version: 3 (0x2)\n"
                            "   Serial Number: 4660 (0x1234)\n"))
      << fake.log;
  EXPECT_TRUE(has(fake.log, "   RSA Public Key (2048 bits)\n"));
  EXPECT_TRUE(has(fake.log, "   rsa(e): 01:00:01:\n"));
  EXPECT_TRUE(has(fake.log, "X509v3 Basic Constraints: (critical)\n"
                            "  CA:TRUE\n"));
  EXPECT_TRUE(has(fake.log, " 1 Subject: O=Plix Test; CN=Plix Test CA\n"));
  EXPECT_TRUE(has(fake.log, "   Serial Number: 01:02:03:04:05:06:07:08\n"));

  // A second report replaces the first.
  ASSERT_EQ(Plix_ossl_certchain(&fake.conn, pair.client()), PLIXE_OK);
  // Still 2 and not 4: the new report takes the place of the old one and is not appended to it.
  EXPECT_EQ(fake.data->certs.num_of_certs, 2);
  Plix_ssl_free_certinfo(fake.data);
  // Freeing resets both the count and the pointer, so the connection's destructor can free the
  // report a second time without harm.
  EXPECT_EQ(fake.data->certs.num_of_certs, 0);
  EXPECT_EQ(fake.data->certs.certinfo, nullptr);
}

// DSA and DH public keys give their public numbers; small negative serials
// keep their sign. The extra certificates ride along in the chain.
TEST_F(ServerCertTest, ChainReportKeyNumbers) {
  CertRecipe dsa;
  dsa.subject = certtest::cn("dsa");
  // Together with the flag below this is the serial number -42, shown as "-2a" in the report and
  // as "-42 (-0x2a)" in the log.
  dsa.serial_hex = "2a";
  dsa.negative_serial = true;
  CertPtr dsa_cert =
      certtest::make_cert(dsa, certtest::dsa_key(), ca_, certtest::ec_key());
  CertRecipe dh;
  dh.subject = certtest::cn("dh");
  CertPtr dh_cert =
      certtest::make_cert(dh, certtest::dh_key(), ca_, certtest::ec_key());
  ASSERT_TRUE(dsa_cert && dh_cert);
  // The server sends these certificates after its own without checking that they belong to the
  // chain. This gives the leaf index 0, the CA 1, the DSA certificate 2 and the DH certificate 3.
  TlsPair pair(leaf_, certtest::rsa_key(), {ca_, dsa_cert.get(), dh_cert.get()},
               ca_);
  FakeConnection fake("localhost");
  fake.conn.ssl[0].handle = pair.client();
  ASSERT_TRUE(pair.ok()) << pair.error();
  // The report is requested directly, without the examination, so it is made even though the
  // certinfo option is not set.
  ASSERT_EQ(Plix_ossl_certchain(&fake.conn, pair.client()), PLIXE_OK);
  ASSERT_EQ(fake.data->certs.num_of_certs, 4);

  const std::vector<std::string> d = entries(fake.data->certs.certinfo[2]);
  EXPECT_EQ(d.at(0), "Subject:CN=dsa");
  EXPECT_EQ(value_of(d, "Serial Number"), "-2a");
  EXPECT_EQ(value_of(d, "dsa(p)"),
            hex_of(certtest::dsa_key(), OSSL_PKEY_PARAM_FFC_P));
  EXPECT_EQ(value_of(d, "dsa(q)"),
            hex_of(certtest::dsa_key(), OSSL_PKEY_PARAM_FFC_Q));
  EXPECT_EQ(value_of(d, "dsa(g)"),
            hex_of(certtest::dsa_key(), OSSL_PKEY_PARAM_FFC_G));
  EXPECT_EQ(value_of(d, "dsa(pub_key)"),
            hex_of(certtest::dsa_key(), OSSL_PKEY_PARAM_PUB_KEY));
  EXPECT_TRUE(has(fake.log, "   Serial Number: -42 (-0x2a)\n")) << fake.log;

  const std::vector<std::string> h = entries(fake.data->certs.certinfo[3]);
  EXPECT_EQ(h.at(0), "Subject:CN=dh");
  EXPECT_EQ(value_of(h, "dh(p)"),
            hex_of(certtest::dh_key(), OSSL_PKEY_PARAM_FFC_P));
  // The named group ffdhe2048 uses the generator 2, which is a single byte in this form.
  EXPECT_EQ(value_of(h, "dh(g)"), "02:");
  EXPECT_EQ(value_of(h, "dh(pub_key)"),
            hex_of(certtest::dh_key(), OSSL_PKEY_PARAM_PUB_KEY));

  // Private numbers never appear.
  for (int i = 0; i < 4; ++i)
    for (const std::string& e : entries(fake.data->certs.certinfo[i])) {
      // Searches the whole entry, label and value, for the private key's name. The list below
      // names the private RSA numbers, which the leaf's key does have.
      EXPECT_EQ(e.find("priv_key"), std::string::npos) << e;
      for (const char* label : {"rsa(d)", "rsa(p)", "rsa(q)", "rsa(dmp1)",
                                "rsa(dmq1)", "rsa(iqmp)"})
        EXPECT_NE(label_of(e), label);
    }
}

TEST_F(ServerCertTest, NoChainLeavesTheReport) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // A client that never connected has received no chain.
  SSL* ssl = SSL_new(ctx);
  TlsPair pair(leaf_, certtest::rsa_key(), {ca_}, ca_);
  FakeConnection fake("localhost");
  ASSERT_EQ(Plix_ossl_certchain(&fake.conn, pair.client()), PLIXE_OK);
  ASSERT_EQ(fake.data->certs.num_of_certs, 2);
  // A connection without a chain counts as success and leaves the two certificates of the earlier
  // report in place.
  EXPECT_EQ(Plix_ossl_certchain(&fake.conn, ssl), PLIXE_OK);
  EXPECT_EQ(fake.data->certs.num_of_certs, 2);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// ---- reading over TLS ------------------------------------------------------

// A read tells data, nothing yet, the stream's end (with or without a close
// notification) and a broken stream apart. OpenSSL reports a fatal alert
// from the peer with a result of 0, like a close notification.
TEST_F(ServerCertTest, ReceiveTellsTheEndFromABrokenStream) {
  enum class Peer { kData, kNothing, kCloseNotify, kTcpClose, kFatalAlert };
  struct Case {
    const char* what;
    Peer peer;
    // The result tells the cases apart: a positive count is data, -1 means try again later, 0 is
    // the end of the stream and -2 a broken one.
    ssize_t expected;
    const char* error_prefix;  // empty: no error text
  };
  const Case cases[] = {
      {"data", Peer::kData, 5, ""},
      {"nothing yet", Peer::kNothing, -1, ""},
      {"close notify", Peer::kCloseNotify, 0, ""},
      {"TCP close without close notify", Peer::kTcpClose, 0, ""},
      {"fatal alert", Peer::kFatalAlert, -2, "SSL read: "},
  };
  // An alert sent back to a closed peer must not end the test (a transfer
  // ignores SIGPIPE the same way).
  std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    // Each case gets its own handshake, because most of them end or damage the connection.
    TlsPair pair(leaf_, certtest::rsa_key(), {ca_}, ca_);
    ASSERT_TRUE(pair.ok()) << pair.error();
    FakeConnection fake("localhost");
    fake.conn.ssl[0].handle = pair.client();
    switch (c.peer) {
      case Peer::kData:
        ASSERT_EQ(SSL_write(pair.server(), "hello", 5), 5);
        break;
      case Peer::kNothing:
        break;
      case Peer::kCloseNotify:
        // The first call sends the close notification without waiting for the client's, so it
        // cannot block here and its result is not needed.
        SSL_shutdown(pair.server());
        break;
      case Peer::kTcpClose:
        // The client then sees the end of the socket's data with no TLS message before it, and the
        // read has to treat this as an ordinary end.
        pair.close_server_socket();
        break;
      case Peer::kFatalAlert: {
        // A record the server cannot decrypt: it answers with a fatal alert.
        unsigned char junk[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
        // Written straight to the client's socket, past its SSL object, so the server receives
        // bytes that were never encrypted with the session's keys.
        ASSERT_EQ(write(pair.client_fd(), junk, sizeof junk),
                  static_cast<ssize_t>(sizeof junk));
        char sink[16];
        // This read makes the server take in the junk, reject it and send its alert. Without it
        // the client would find nothing to read.
        ASSERT_LE(SSL_read(pair.server(), sink, sizeof sink), 0);
        break;
      }
    }
    char buf[64];
    ssize_t got = Plix_ssl_recv(&fake.conn, 0, buf, sizeof buf);
    EXPECT_EQ(got, c.expected) << c.what;
    if (got == 5) {
      EXPECT_EQ(std::string(buf, 5), "hello");
    }
    const std::string error = fake.error;
    // Just the broken stream gives an error text. The comparison stops after the prefix because
    // the rest comes from OpenSSL.
    if (c.error_prefix[0]) {
      EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.what << ": " << error;
    }
    else
      EXPECT_EQ(error, "") << c.what;
    if (c.peer == Peer::kFatalAlert) {
      // Nor is sending on the broken stream taken for a send that would
      // block, to be tried again.
      EXPECT_EQ(Plix_ssl_send(&fake.conn, 0, "x", 1), -1);
    }
    // The SSL belongs to pair, so the connection drops its pointer before fake is destroyed.
    fake.conn.ssl[0].handle = nullptr;
  }
}

}  // namespace
