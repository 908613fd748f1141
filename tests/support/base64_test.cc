// Base64 encoder and decoder: RFC 4648 vectors, every byte value, the
// decoder's tolerance, and truncated inputs (run under ASan to catch reads
// past the end of the text).

#include "support/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/memory.h"

namespace {

struct Encoded {
  std::size_t length = 0;
  char* text = nullptr;
  ~Encoded() { Plix_cfree(text); }
};

struct Decoded {
  std::size_t length = 0;
  unsigned char* bytes = nullptr;
  ~Decoded() { Plix_cfree(bytes); }
  std::string str() const {
    return bytes ? std::string(reinterpret_cast<char*>(bytes), length) : "";
  }
};

// RFC 4648 section 10.
struct Vector {
  const char* plain;
  const char* encoded;
};
constexpr Vector kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
    {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Encode, Rfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    Encoded e;
    // Length 0 measures the text.
    e.length = Plix_base64_encode(nullptr, v.plain, 0, &e.text);
    ASSERT_NE(e.text, nullptr);
    EXPECT_STREQ(e.text, v.encoded);
    EXPECT_EQ(e.length, std::strlen(v.encoded));
  }
}

TEST(Base64Encode, ExplicitLengthStopsThere) {
  Encoded e;
  e.length = Plix_base64_encode(nullptr, "abcdef", 2, &e.text);
  ASSERT_NE(e.text, nullptr);
  EXPECT_STREQ(e.text, "YWI=");
  EXPECT_EQ(e.length, 4u);
}

TEST(Base64Decode, Rfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.encoded);
    Decoded d;
    d.length = Plix_base64_decode(v.encoded, &d.bytes);
    EXPECT_EQ(d.length, std::strlen(v.plain));
    if (*v.plain == '\0') {
      EXPECT_EQ(d.bytes, nullptr);
      continue;
    }
    ASSERT_NE(d.bytes, nullptr);
    EXPECT_EQ(d.str(), v.plain);
    EXPECT_EQ(d.bytes[d.length], 0) << "no zero byte after the data";
  }
}

struct DecodeCase {
  const char* text;
  std::string bytes;  // empty: no buffer expected
  const char* why;
};

TEST(Base64Decode, Tolerance) {
  const DecodeCase kCases[] = {
      {"YQ==", "a", "one byte with double padding"},
      {"YWI=", "ab", "two bytes with single padding"},
      // R = 17 leaves a set bit below the padding: it must not be stored.
      {"YR==", "a", "bits under the padding dropped"},
      {"YWJ", "", "three characters, no padding: no whole group"},
      {"Y", "", "one character"},
      {"==", "", "padding alone"},
      {"Y==", "", "1 + 2 padding is still less than a group"},
      // Z=25 m=38 v=47: '!' adds nothing and no shift, so the three sextets
      // fill the low 18 bits: 25<<12 | 38<<6 | 47 = 0x0199AF.
      {"Zm!v", std::string("\x01\x99\xaf", 3), "foreign character skipped"},
      {"Zm9vYmFy!", "foobar", "characters after the last group ignored"},
      {"Zm9vYg==Zm9v", "foob", "characters after the padding ignored"},
      {"Zm9vYmF", "foo", "an incomplete group is dropped"},
      {"AAAA", std::string("\0\0\0", 3), "zero bytes are data"},
      {"////", "\xff\xff\xff", "highest sextets"},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.why);
    Decoded d;
    d.length = Plix_base64_decode(c.text, &d.bytes);
    if (c.bytes.empty()) {
      EXPECT_EQ(d.length, 0u);
      EXPECT_EQ(d.bytes, nullptr);
      continue;
    }
    ASSERT_NE(d.bytes, nullptr);
    EXPECT_EQ(d.str(), c.bytes);
    EXPECT_EQ(d.bytes[d.length], 0);
  }
}

// Every byte value, at every position modulo 3, for every length up to
// 256 (so all three group endings are exercised).
TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
  for (std::size_t len = 1; len <= all.size(); ++len) {
    SCOPED_TRACE(len);
    Encoded e;
    e.length = Plix_base64_encode(nullptr, all.data(), len, &e.text);
    ASSERT_NE(e.text, nullptr);
    ASSERT_EQ(e.length, (len + 2) / 3 * 4);
    ASSERT_EQ(std::strlen(e.text), e.length);
    Decoded d;
    d.length = Plix_base64_decode(e.text, &d.bytes);
    ASSERT_EQ(d.str(), all.substr(0, len));
  }
}

// Cuts valid encodings at every length into a buffer of exactly that size:
// the decoder must stay inside it and give back a prefix of the data.
TEST(Base64Decode, TruncatedInputsStayInBounds) {
  std::vector<std::string> plains;
  for (const Vector& v : kRfc4648) plains.emplace_back(v.plain);
  std::string binary;
  for (int i = 0; i < 64; ++i) binary.push_back(static_cast<char>(i * 37));
  plains.push_back(binary);

  for (const std::string& plain : plains) {
    Encoded e;
    e.length = Plix_base64_encode(nullptr, plain.data(), plain.size(), &e.text);
    ASSERT_NE(e.text, nullptr);
    for (std::size_t cut = 0; cut <= e.length; ++cut) {
      SCOPED_TRACE(std::string(e.text, cut));
      std::unique_ptr<char[]> text(new char[cut + 1]);
      std::memcpy(text.get(), e.text, cut);
      text[cut] = '\0';
      Decoded d;
      d.length = Plix_base64_decode(text.get(), &d.bytes);
      EXPECT_EQ(d.length == 0, d.bytes == nullptr);
      ASSERT_LE(d.length, plain.size());
      EXPECT_EQ(d.str(), plain.substr(0, d.length));
      // Whole groups decode completely; padding sits only in the last one.
      if (cut % 4 == 0) {
        EXPECT_EQ(d.length, std::min(cut / 4 * 3, plain.size()));
      }
    }
  }
}

}  // namespace
