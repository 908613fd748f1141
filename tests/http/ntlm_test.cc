// NTLM: hashes and responses against published examples, the fixed type-1
// line, reading type-2 challenges (good, short, wrong, undecodable and
// oversized), the type-3 layout with the user / domain split and the size
// limit, the side's state over the exchange, the unfinished-upload rule
// while an exchange is under way, and allocation failures.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "auth_fixture.h"
#include "core/connect.h"
#include "core/url.h"
#include "http/http_auth.h"
#include "http/ntlm.h"
#include "support/base64.h"
#include "support/memory.h"

namespace {

using plixtest::AuthFixture;
using Bytes = std::vector<unsigned char>;

// The allocation walk below needs the counting functions in place before
// the library is first initialised, that is before the first test.
bool g_counting = false;
class CountingAllocator : public ::testing::Environment {
 public:
  // Keeps whether the install worked; AllocationFailuresLeakNothing asserts it before it starts
  // its walk.
  void SetUp() override { g_counting = plixtest::install_counting_allocator(); }
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kCountingEnvironment =
    ::testing::AddGlobalTestEnvironment(new CountingAllocator);

// The host side's form of the line; the type-1 test puts "Proxy-" in front for the other side.
constexpr char kType1Line[] = "Authorization: NTLM TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA=\r\n";
// The literal responses expected in the tests below were worked out for these eight bytes, so
// changing one breaks them.
const Bytes kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Two lower-case digits for each byte, so 0x0a gives "0a". Expected literals must be lower case
// too, since they are compared as strings.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Takes the digits in pairs; a last odd digit is dropped, so "abc" gives the single byte 0xab. A
// pair that does not start with a hex digit makes std::stoi throw.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string base64(const Bytes& bytes) {
  // Starts as null so that an encoder that stores nothing gives "" below. The encoder's block is
  // copied into the string and then freed here.
  char* text = nullptr;
  Plix_base64_encode(nullptr, reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                     &text);
  std::string out = text ? text : "";
  Plix_cfree(text);
  return out;
}

// Overwrites four bytes in place, lowest first: 0x00008201 becomes 01 82 00 00. There is no range
// check, so b must already reach at + 4.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Lowest byte first: 18 00 reads as 24. The caller must make sure that at + 1 lies inside the
// message.
unsigned le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// A type-2 message with the flags and challenge; `target` extra bytes make
// it longer than the 32 bytes that are read.
Bytes type2(std::uint32_t flags, const Bytes& challenge = kChallenge,
            std::size_t target = 0) {
  // Zero-filled, so what is not written below stays zero, such as the target length when there is
  // no target.
  Bytes m(32 + target, 0);
  // Eight bytes take in the literal's closing zero, which is part of the signature.
  std::memcpy(m.data(), "NTLMSSP", 8);
  put_le32(m, 8, 2);
  if (target) {
    // Length and allocated length are 16-bit fields, but just their low bytes are set, so target
    // must stay below 256. The text itself starts at offset 32, right after the part that is read.
    m[12] = m[14] = static_cast<unsigned char>(target);
    put_le32(m, 16, 32);
    for (std::size_t i = 32; i < m.size(); ++i) m[i] = 'T';
  }
  put_le32(m, 20, flags);
  std::memcpy(m.data() + 24, challenge.data(), 8);
  return m;
}

std::string local_host() {
  char host[1025] = "";
  // One byte less than the array is offered, because gethostname may leave a cut name without a
  // terminator; the last byte is then set to zero by hand.
  if (gethostname(host, 1024) != 0) return "";
  host[1024] = '\0';
  std::string name = host;
  // Cuts at the first dot, so "box.example.org" gives "box". Without a dot find returns npos and
  // the whole name is kept. The type-3 test expects this short form in the host field.
  return name.substr(0, name.find('.'));
}

TEST(NtlmHashes, KnownAnswers) {
  struct Case {
    const char* password;
    const char* lm;
    const char* nt;
  };
  // The empty password shows how LM works on two halves: both are seven zero bytes, so the same
  // eight-byte result appears twice.
  const Case cases[] = {
      {"SecREt01", "ffb99a489e5a092e6c94ed0020378c6a", "cdfe2430207e0329cd75ea68cb2ba2b5"},
      {"password", "e50ad92fe673450930a80f8c0a5b027b", "88323d4fbf6258dd0f1e22eb939a2da0"},
      {"", "aad3b435b51404eeaad3b435b51404ee", "31d6cfe0d16ae931b73c59d7e0c089c0"},
  };
  for (const Case& c : cases) {
    unsigned char lm[21], nt[21];
    // Filled with a value other than zero, so the checks of the last five bytes fail if the hash
    // functions leave them unwritten.
    std::memset(lm, 0xee, sizeof lm);
    std::memset(nt, 0xee, sizeof nt);
    ntlm_lm_hash(c.password, lm);
    ASSERT_EQ(ntlm_nt_hash(c.password, nt), PLIXE_OK);
    EXPECT_EQ(hex(lm, 16), c.lm) << c.password;
    EXPECT_EQ(hex(nt, 16), c.nt) << c.password;
    // The response splits the 21 bytes into three 7-byte DES keys. A hash fills 16 of them, so the
    // other five must be zero or the third key would be wrong.
    EXPECT_EQ(hex(lm + 16, 5), "0000000000");
    EXPECT_EQ(hex(nt + 16, 5), "0000000000");
  }
}

TEST(NtlmHashes, LmTakesFourteenUpperCasedCharactersNtTakesAll) {
  unsigned char a[21], b[21];
  // Seventeen characters against fourteen: the LM hash must drop "XYZ" and raise the rest to upper
  // case to match the second call.
  ntlm_lm_hash("abcdefghijklmnXYZ", a);
  ntlm_lm_hash("ABCDEFGHIJKLMN", b);
  EXPECT_EQ(hex(a, 21), hex(b, 21));
  // Both passwords are in lower case here, so the tail "XYZ" is the one thing that can make the
  // two hashes differ.
  ASSERT_EQ(ntlm_nt_hash("abcdefghijklmnXYZ", a), PLIXE_OK);
  ASSERT_EQ(ntlm_nt_hash("abcdefghijklmn", b), PLIXE_OK);
  EXPECT_NE(hex(a, 16), hex(b, 16));
}

TEST(NtlmResponses, PublishedExample) {
  unsigned char lm_hash[21], nt_hash[21], response[24];
  ntlm_lm_hash("SecREt01", lm_hash);
  ASSERT_EQ(ntlm_nt_hash("SecREt01", nt_hash), PLIXE_OK);
  ntlm_lm_response(lm_hash, kChallenge.data(), response);
  EXPECT_EQ(hex(response, 24), "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
  // The same function serves both responses: given the NT hash instead of the LM hash, it yields
  // the NT response.
  ntlm_lm_response(nt_hash, kChallenge.data(), response);
  EXPECT_EQ(hex(response, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
  const unsigned char le[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(read_le32(le), 0x12345678u);
}

class Ntlm : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    // Set after the base's SetUp because it needs the base's handle_. The library then writes its
    // messages into errors_, where the name length test reads them.
    plix_easy_setopt(handle_, PLIXOPT_ERRORBUFFER, errors_);
  }
  NtlmInput input(const std::string& text, bool proxy = false) {
    return Plix_input_ntlm(&conn_, proxy, text.c_str());
  }
  NtlmInput input_type2(const Bytes& message, bool proxy = false) {
    return input("NTLM " + base64(message) + "\r\n", proxy);
  }
  // The decoded message of the side's line ("" when no line).
  Bytes sent(bool proxy = false) {
    std::string line = proxy ? proxy_line() : host_line();
    const std::string head = std::string(proxy ? "Proxy-" : "") + "Authorization: NTLM ";
    // Must come before the checks below, because line.size() - 2 would wrap around for an empty
    // line.
    if (line.empty()) return {};
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    std::string text = line.substr(head.size(), line.size() - head.size() - 2);
    unsigned char* decoded = nullptr;
    std::size_t n = Plix_base64_decode(text.c_str(), &decoded);
    Bytes out(decoded, decoded + n);
    Plix_cfree(decoded);
    return out;
  }
  // Reads one security buffer of a type-3 message: length at +0, allocated length at +2, offset at
  // +4. For the login DOM\alice the buffer at 28 holds length 3 and offset 112, which gives "DOM".
  // The low two bytes of the offset are enough, as the messages are far below 64 KiB.
  std::string field(const Bytes& m, std::size_t secbuf) {
    std::size_t length = le16(m, secbuf);
    std::size_t offset = m[secbuf + 4] | (m[secbuf + 5] << 8);
    EXPECT_EQ(le16(m, secbuf + 2), length);
    // Checked before the copy, since iterators past the end would be undefined. The failure is
    // recorded and the test carries on with "".
    if (offset + length > m.size()) {
      ADD_FAILURE() << "buffer at " << secbuf << " beyond the message";
      return "";
    }
    return std::string(m.begin() + offset, m.begin() + offset + length);
  }
  char errors_[256] = "";
};

TEST_F(Ntlm, TypeOneLineIsFixedAndLeavesTheSideUndone) {
  login("u", "p");
  proxy_login("pu", "pp");
  for (bool proxy : {false, true}) {
    // Sending the type-1 line does not move the state, so a side that has not started and one that
    // has been asked to start both give the same line.
    for (int state : {NTLM_NONE, NTLM_TYPE1}) {
      conn_.ntlm.state = conn_.proxyntlm.state = state;
      AuthState& side = proxy ? data_->authproxy : data_->authhost;
      // Set beforehand so that the check below shows the call itself clearing it: another round
      // has to follow.
      side.done = true;
      ASSERT_EQ(Plix_output_ntlm(&conn_, proxy, line(proxy)), PLIXE_OK);
      EXPECT_EQ(proxy ? proxy_line() : host_line(),
                std::string(proxy ? "Proxy-" : "") + kType1Line);
      EXPECT_FALSE(side.done);
      EXPECT_EQ((proxy ? conn_.proxyntlm : conn_.ntlm).state, state);
    }
  }
}

TEST_F(Ntlm, ReadsTypeTwoMessages) {
  const Bytes good = type2(0x00008201);
  Bytes short_one(good.begin(), good.end() - 1);
  Bytes type3 = good;
  // Offset 8 holds the low byte of the message type, so this turns the 2 into a 3.
  type3[8] = 3;
  Bytes unsigned_one = good;
  // Byte 7 is the zero that closes the signature; the seven letters before it stay right.
  unsigned_one[7] = 'X';
  std::string cut = base64(good);
  // 32 bytes encode to 44 characters. With 39 left there are nine whole groups of four, which give
  // 27 bytes and so fall short of the 32 needed.
  cut.resize(cut.size() - 5);  // a truncated text: 27 bytes decode
  struct Case {
    const char* name;
    std::string text;
    NtlmInput result;
    int state;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"good", "NTLM " + base64(good), NTLM_RESULT_FINE, NTLM_TYPE2, 0x00008201},
      {"line end and spacing", "  ntlm   " + base64(good) + "\r\n", NTLM_RESULT_FINE,
       NTLM_TYPE2, 0x00008201},
      {"longer than read", "NTLM " + base64(type2(0x00088201, kChallenge, 200)),
       NTLM_RESULT_FINE, NTLM_TYPE2, 0x00088201},
      // Decoded but unusable: the state moves on with the flags cleared.
      {"31 bytes", "NTLM " + base64(short_one), NTLM_RESULT_BAD, NTLM_TYPE2, 0},
      {"message type 3", "NTLM " + base64(type3), NTLM_RESULT_BAD, NTLM_TYPE2, 0},
      {"no signature", "NTLM " + base64(unsigned_one), NTLM_RESULT_BAD, NTLM_TYPE2, 0},
      {"truncated Base64", "NTLM " + cut, NTLM_RESULT_BAD, NTLM_TYPE2, 0},
      // Not decodable at all: nothing changes.
      {"not Base64", "NTLM !!!", NTLM_RESULT_BAD, NTLM_TYPE1, 0xffffffffu},
  };
  for (const Case& c : cases) {
    for (bool proxy : {false, true}) {
      // The flags start with all bits set, so that flags cleared by the call (0) can be told from
      // flags it left alone (0xffffffff).
      conn_.ntlm = NtlmState{NTLM_TYPE1, 0xffffffffu, {}};
      conn_.proxyntlm = conn_.ntlm;
      EXPECT_EQ(input(c.text, proxy), c.result) << c.name;
      const NtlmState& side = proxy ? conn_.proxyntlm : conn_.ntlm;
      const NtlmState& other = proxy ? conn_.ntlm : conn_.proxyntlm;
      EXPECT_EQ(side.state, c.state) << c.name;
      EXPECT_EQ(side.flags, c.flags) << c.name;
      if (c.result == NTLM_RESULT_FINE) {
        EXPECT_EQ(hex(side.challenge, 8), "0123456789abcdef") << c.name;
      }
      EXPECT_EQ(other.state, NTLM_TYPE1) << c.name;  // the other side is untouched
    }
  }
}

TEST_F(Ntlm, BareChallengeStartsOnceAndThenMeansRefused) {
  EXPECT_EQ(input("NTLM\r\n"), NTLM_RESULT_FINE);
  EXPECT_EQ(conn_.ntlm.state, NTLM_TYPE1);
  // The side is already at type 1, so a second bare challenge means that the peer did not accept
  // the start of the exchange.
  EXPECT_EQ(input("NTLM"), NTLM_RESULT_BAD);
  // After the type-3 message a bare challenge means the login was refused. The state must stay
  // where it is, or the exchange would start over with the same login.
  conn_.ntlm.state = NTLM_TYPE3;
  EXPECT_EQ(input("NTLM \r\n"), NTLM_RESULT_BAD);
  EXPECT_EQ(conn_.ntlm.state, NTLM_TYPE3);
  // Another scheme's text leaves the state alone.
  EXPECT_EQ(input("Negotiate abc"), NTLM_RESULT_FINE);
  EXPECT_EQ(conn_.ntlm.state, NTLM_TYPE3);
}

TEST_F(Ntlm, TypeThreeLayoutAndNames) {
  struct Case {
    const char* login;
    const char* domain;
    const char* user;
  };
  const Case cases[] = {
      {"DOM\\alice", "DOM", "alice"},
      {"DOM/alice", "DOM", "alice"},
      {"alice", "", "alice"},
      {"a/b\\c", "a/b", "c"},  // a backslash is looked for first
      {"a\\b/c", "a", "b/c"},
  };
  const std::string host = local_host();
  for (const Case& c : cases) {
    // The previous case ended in NTLM_TYPE3, in which no line is sent, so every case has to start
    // afresh.
    conn_.ntlm = NtlmState{};
    login(c.login, "SecREt01");
    // Unicode, NTLM and always-sign offered: the type-3 clears Unicode.
    ASSERT_EQ(input_type2(type2(0x00008201)), NTLM_RESULT_FINE);
    ASSERT_EQ(Plix_output_ntlm(&conn_, false, line(false)), PLIXE_OK);
    const Bytes m = sent();
    // 64 bytes of header plus two responses of 24 bytes. ASSERT stops the test here, because the
    // reads below use fixed offsets.
    ASSERT_GE(m.size(), 112u) << c.login;
    // The explicit length keeps the closing zero, at which a plain string constructor would stop.
    EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(hex(m.data() + 8, 4), "03000000");
    EXPECT_EQ(hex(m.data() + 12, 8), "1800180040000000");  // LM: 24 at 64
    EXPECT_EQ(hex(m.data() + 20, 8), "1800180058000000");  // NT: 24 at 88
    EXPECT_EQ(hex(m.data() + 52, 8), "0000000000000000");  // no session key
    // The offered 0x00008201 without its lowest bit is 0x00008200, stored lowest byte first.
    EXPECT_EQ(hex(m.data() + 60, 4), "00820000");
    // The same password and challenge as in PublishedExample, so both responses must match it
    // whatever the domain and user are.
    EXPECT_EQ(hex(m.data() + 64, 24), "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
    EXPECT_EQ(hex(m.data() + 88, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
    EXPECT_EQ(m[32] | (m[33] << 8), 112);  // the domain comes first
    EXPECT_EQ(field(m, 28), c.domain);
    EXPECT_EQ(field(m, 36), c.user);
    EXPECT_EQ(field(m, 44), host);
    // One byte per character, as Unicode is off: DOM\alice gives 112 + 3 + 5 plus the host name.
    // The separator is not sent.
    EXPECT_EQ(m.size(), 112 + std::strlen(c.domain) + std::strlen(c.user) + host.size());
    EXPECT_EQ(conn_.ntlm.state, NTLM_TYPE3);
    EXPECT_TRUE(data_->authhost.done);

    // Authenticated: later requests carry no line and need no round.
    data_->authhost.done = false;
    ASSERT_EQ(Plix_output_ntlm(&conn_, false, line(false)), PLIXE_OK);
    EXPECT_EQ(http_->auth_line, nullptr);
    EXPECT_TRUE(data_->authhost.done);
  }
}

TEST_F(Ntlm, ProxySideUsesTheProxyCredentials) {
  // A wrong password on the host side, so that mixing up the two logins would show in the NT
  // response as well as in the names.
  login("host-user", "wrong");
  proxy_login("CORP\\puser", "SecREt01");
  ASSERT_EQ(input_type2(type2(0x00000201), true), NTLM_RESULT_FINE);
  ASSERT_EQ(Plix_output_ntlm(&conn_, true, line(true)), PLIXE_OK);
  const Bytes m = sent(true);
  ASSERT_GE(m.size(), 112u);
  EXPECT_EQ(field(m, 28), "CORP");
  EXPECT_EQ(field(m, 36), "puser");
  EXPECT_EQ(hex(m.data() + 88, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
  EXPECT_EQ(conn_.proxyntlm.state, NTLM_TYPE3);
  EXPECT_EQ(conn_.ntlm.state, NTLM_NONE);
  EXPECT_TRUE(data_->authproxy.done);
  EXPECT_EQ(http_->auth_line, nullptr);
}

TEST_F(Ntlm, Ntlm2SessionResponse) {
  // The published example, with the client challenge fixed.
  NtlmState state{NTLM_TYPE2, 0x00088205, {}};
  std::memcpy(state.challenge, kChallenge.data(), 8);
  const Bytes client = unhex("ffffff0011223344");
  unsigned char m[NTLM_BUFSIZE];
  std::size_t size = 0;
  ASSERT_EQ(ntlm_build_type3(data_, &state, "user", "SecREt01", "HOST", client.data(), m,
                             &size),
            PLIXE_OK);
  // The LM field carries the 8-byte client challenge padded with 16 zero bytes to its usual 24.
  EXPECT_EQ(hex(m + 64, 24), "ffffff0011223344" + std::string(32, '0'));
  // Here the NT response depends on both challenges, so it differs from the one in
  // PublishedExample although the password and the server's challenge are the same.
  EXPECT_EQ(hex(m + 88, 24), "10d550832d12b2ccb79d5ad1f4eed3df82aca4c3681dd455");
  EXPECT_EQ(hex(m + 60, 4), "04820800");

  // Through the line: a fresh random client challenge in the LM field
  // each time, followed by 16 zero bytes.
  login("user", "SecREt01");
  std::string previous;
  for (int round = 0; round < 2; ++round) {
    conn_.ntlm = NtlmState{};
    // Differs from the 0x00008201 of the layout test in the bit 0x00080000, which switches to this
    // kind of response.
    ASSERT_EQ(input_type2(type2(0x00088201)), NTLM_RESULT_FINE);
    ASSERT_EQ(Plix_output_ntlm(&conn_, false, line(false)), PLIXE_OK);
    // From here on this variable hides the fixture's line(), so the call above has to come first.
    const Bytes line = sent();
    ASSERT_GE(line.size(), 112u);
    EXPECT_EQ(hex(line.data() + 72, 16), std::string(32, '0'));
    std::string challenge = hex(line.data() + 64, 8);
    // The first round compares with an empty string and passes trivially; the second is the real
    // test.
    EXPECT_NE(challenge, previous);
    previous = challenge;
  }
}

TEST_F(Ntlm, NamesTooLongFailWithoutOverflow) {
  struct Case {
    std::size_t domain, user, host;
    bool fits;
  };
  // The limit is on the sum: 112 + 911 and 112 + 300 + 300 + 311 both make 1023 and fit, while one
  // more byte is refused.
  const Case cases[] = {
      {0, 911, 0, true},     // 1023 bytes
      {0, 912, 0, false},
      {300, 300, 311, true},
      {300, 300, 312, false},
      {0, 1, 70000, false},  // beyond a 16-bit length
  };
  for (const Case& c : cases) {
    // The backslash separates the names but takes no room in the message, so it is left out of the
    // expected size.
    std::string user = (c.domain ? std::string(c.domain, 'd') + "\\" : "") +
                       std::string(c.user, 'u');
    std::string host(c.host, 'h');
    NtlmState state{NTLM_TYPE2, 0x00000201, {}};
    std::vector<unsigned char> m(NTLM_BUFSIZE + 64, 0xa5);  // guard bytes after
    std::size_t size = 0;
    // The text and its flag are cleared together, so that a message from an earlier case cannot
    // satisfy the check of a later one.
    errors_[0] = '\0';
    data_->errorbuf_written = false;
    PLIXcode result = ntlm_build_type3(data_, &state, user.c_str(), "pw", host.c_str(),
                                       kChallenge.data(), m.data(), &size);
    if (c.fits) {
      EXPECT_EQ(result, PLIXE_OK) << user.size();
      EXPECT_EQ(size, 112 + c.domain + c.user + c.host);
    } else {
      EXPECT_EQ(result, PLIXE_NO_MEMORY) << user.size();
      EXPECT_STREQ(errors_, "user + domain + host name too big");
      EXPECT_EQ(size, 0u);
    }
    for (std::size_t i = NTLM_BUFSIZE; i < m.size(); ++i) ASSERT_EQ(m[i], 0xa5) << i;
  }

  // Through the line: the exchange does not advance.
  std::string long_user(2000, 'x');
  // Points into long_user without a copy, so the string must outlive the call below. 112 + 2000
  // bytes are well over the limit.
  conn_.login_user = long_user.data();
  conn_.login_password = password_;
  conn_.has_login = true;
  ASSERT_EQ(input_type2(type2(0x00000201)), NTLM_RESULT_FINE);
  EXPECT_EQ(Plix_output_ntlm(&conn_, false, line(false)), PLIXE_NO_MEMORY);
  EXPECT_EQ(conn_.ntlm.state, NTLM_TYPE2);
  EXPECT_FALSE(data_->authhost.done);
}

TEST_F(Ntlm, ClosingTheConnectionRestartsTheSidesThatUsedIt) {
  // Host side mid-exchange, proxy side untouched: only the host side is
  // reset to its wanted method and made to run again.
  for (int host_state : {NTLM_TYPE2, NTLM_TYPE3, NTLM_NONE}) {
    // Taken from the library's allocator because the block is handed over to Plix_disconnect; the
    // test does not touch it afterwards.
    auto* conn = static_cast<Connection*>(Plix_ccalloc(1, sizeof(Connection)));
    ASSERT_NE(conn, nullptr);
    conn->owner = data_;
    conn->handler = &Plix_handler_none;
    conn->connection_id = -1;
    // The zeroed block would otherwise name descriptor 0, which is a real one, and closing the
    // connection could close it.
    conn->sockets[0] = conn->sockets[1] = PLIX_SOCKET_BAD;
    conn->read_socket = conn->write_socket = PLIX_SOCKET_BAD;
    conn->ntlm.state = host_state;
    data_->authhost = AuthState{};
    // Two methods are wanted but one is picked, so going back to the wanted set is visible in
    // picked.
    data_->authhost.want = AUTH_NTLM | AUTH_BASIC;
    data_->authhost.picked = AUTH_NTLM;
    data_->authhost.done = true;
    data_->authproxy = data_->authhost;
    data_->authproblem = true;
    ASSERT_EQ(Plix_disconnect(conn), PLIXE_OK);
    const bool reset = host_state != NTLM_NONE;
    EXPECT_EQ(data_->authhost.picked, reset ? AUTH_NTLM | AUTH_BASIC : AUTH_NTLM);
    EXPECT_EQ(data_->authhost.done, !reset);
    EXPECT_EQ(data_->authproblem, !reset);
    EXPECT_EQ(data_->authproxy.picked, AUTH_NTLM);
    EXPECT_TRUE(data_->authproxy.done);
  }
}

TEST_F(Ntlm, UploadKeepsGoingWhileAnExchangeIsUnderWay) {
  // A 5000-byte POST answered by an NTLM challenge: a connection without
  // an exchange is closed rather than sent the rest; one in the middle of
  // an exchange must stay, so the rest is sent and rewound afterwards.
  static const std::string body(5000, 'b');
  data_->set.httpreq = REQUEST_POST;
  data_->set.postfields = body.c_str();
  // -1 leaves the length to be taken from the string itself.
  data_->set.postfieldsize = -1;
  data_->authhost.picked = AUTH_NTLM;
  http_->authneg = false;
  // Nothing has been sent yet, so the whole body is still outstanding when the decision is made.
  http_->writebytecount = 0;
  for (int state : {NTLM_NONE, NTLM_TYPE2}) {
    conn_.ntlm.state = state;
    conn_.close_after = false;
    conn_.rewind_after_send = false;
    ASSERT_EQ(Plix_http_perhapsrewind(&conn_), PLIXE_OK);
    EXPECT_EQ(conn_.close_after, state == NTLM_NONE) << state;
    EXPECT_EQ(conn_.rewind_after_send, state != NTLM_NONE) << state;
  }
  data_->set.postfields = nullptr;
  data_->set.httpreq = REQUEST_GET;
}

TEST_F(Ntlm, AllocationFailuresLeakNothing) {
  ASSERT_TRUE(g_counting);
  login("DOM\\user", "SecREt01");
  const std::string challenge = "NTLM " + base64(type2(0x00088201)) + "\r\n";
  // The lambda returns true when the whole exchange went through. It is run again and again, so it
  // has to start from the same state and leave nothing allocated behind.
  long allocations = plixtest::walk_allocation_failures([&] {
    conn_.ntlm = NtlmState{};
    bool ok = Plix_output_ntlm(&conn_, false, line(false)) == PLIXE_OK;  // type-1
    if (ok) {
      // A failed allocation is no refusal by the peer.
      const NtlmInput read = Plix_input_ntlm(&conn_, false, challenge.c_str());
      if (read != NTLM_RESULT_FINE) {
        EXPECT_EQ(read, NTLM_RESULT_NO_MEMORY);
      }
      ok = read == NTLM_RESULT_FINE;
    }
    if (ok) ok = Plix_output_ntlm(&conn_, false, line(false)) == PLIXE_OK;  // type-3
    // Freed whether the run succeeded or not, so that a line left over is not taken for a leak.
    // The null then keeps the next run from meeting a freed pointer.
    Plix_cfree(http_->auth_line);
    http_->auth_line = nullptr;
    return ok;
  });
  // Guards against a walk that passes because it hardly reached any allocation.
  EXPECT_GT(allocations, 3);
}

}  // namespace
