// Percent-encoding and decoding through the public functions.

#include "support/escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Owns a text returned by the library.
struct Text {
  char* p;
  explicit Text(char* text) : p(text) {}
  ~Text() { plix_free(p); }
  // A copy would free the same pointer twice.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
};

struct EscapeCase {
  // A std::string rather than a C string, so that a case can hold a zero byte, as "a\0b" with
  // length 3 does.
  std::string input;
  int length;  // 0: measured
  const char* expected;
};

TEST(Escape, Table) {
  const EscapeCase kCases[] = {
      {" ", 0, "%20"},
      {"~", 0, "%7E"},
      {"-._", 0, "%2D%2E%5F"},
      {"azAZ09", 0, "azAZ09"},
      {"", 0, ""},
      {"a b/c?d=e&f", 0, "a%20b%2Fc%3Fd%3De%26f"},
      {"\xff\x80", 0, "%FF%80"},
      {"abc", 1, "a"},
      {std::string("a\0b", 3), 3, "a%00b"},
  };
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.input);
    Text out(plix_escape(c.input.data(), c.length));
    ASSERT_NE(out.p, nullptr);
    EXPECT_STREQ(out.p, c.expected);
    // The variant that takes a handle must give the same text when the handle is null.
    Text with_handle(plix_easy_escape(nullptr, c.input.data(), c.length));
    ASSERT_NE(with_handle.p, nullptr);
    EXPECT_STREQ(with_handle.p, c.expected);
  }
}

// A negative length or a null input gives a null result, not an empty text.
TEST(Escape, BadInput) {
  EXPECT_EQ(plix_escape("abc", -1), nullptr);
  EXPECT_EQ(plix_easy_escape(nullptr, "abc", -5), nullptr);
  EXPECT_EQ(plix_escape(nullptr, 3), nullptr);
}

// Inputs long enough to make the buffer double several times, all escaped
// or mixed, checked against an independently built expectation.
TEST(Escape, LongInputsGrowTheBuffer) {
  for (int n : {1, 2, 3, 7, 1000, 10000}) {
    SCOPED_TRACE(n);
    std::string all_escaped(static_cast<std::size_t>(n), ' ');
    std::string expected;
    for (int i = 0; i < n; ++i) expected += "%20";
    Text out(plix_escape(all_escaped.c_str(), n));
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(std::string(out.p), expected);

    std::string mixed;
    expected.clear();
    for (int i = 0; i < n; ++i) {
      // Every third character, from the first on, is escaped: n = 7 gives "/xx/xx/", which becomes
      // "%2Fxx%2Fxx%2F", 13 characters.
      mixed += (i % 3 == 0) ? '/' : 'x';
      expected += (i % 3 == 0) ? "%2F" : "x";
    }
    Text out2(plix_escape(mixed.c_str(), 0));
    ASSERT_NE(out2.p, nullptr);
    EXPECT_EQ(std::string(out2.p), expected);
  }
}

struct UnescapeCase {
  std::string input;
  int length;  // 0: measured
  std::string expected;
};

// A percent sign without two hex digits after it stays as it is, and scanning goes on at the next
// character: "%%41" keeps the first sign and decodes "%41" to "A". A plus sign is not turned into
// a space.
TEST(Unescape, Table) {
  const UnescapeCase kCases[] = {
      {"%4a", 0, "J"},
      {"%4A", 0, "J"},
      {"%zz", 0, "%zz"},
      {"a+b", 0, "a+b"},
      {"%20x%7e", 0, " x~"},
      {"%00", 0, std::string("\0", 1)},
      {"a%00b", 0, std::string("a\0b", 3)},
      {"x%4", 0, "x%4"},
      {"%", 0, "%"},
      {"%4g", 0, "%4g"},
      {"%g4", 0, "%g4"},
      {"%%41", 0, "%A"},
      {"%ff%FF", 0, "\xff\xff"},
      {"plain", 0, "plain"},
      {"", 0, ""},
      // The given length ends inside the escape: the digit after it is not
      // looked at.
      {"%41", 2, "%4"},
      {"%41%42", 3, "A"},
  };
  for (const UnescapeCase& c : kCases) {
    SCOPED_TRACE(c.input);
    int out_length = -1;
    Text out(plix_easy_unescape(nullptr, c.input.c_str(), c.length,
                                &out_length));
    ASSERT_NE(out.p, nullptr);
    ASSERT_EQ(out_length, static_cast<int>(c.expected.size()));
    // Built from the reported length, because a decoded "%00" would end a C string early.
    EXPECT_EQ(std::string(out.p, static_cast<std::size_t>(out_length)),
              c.expected);
    EXPECT_EQ(out.p[out_length], '\0');
    // This variant reports no length, so the expected size sets how many bytes are compared.
    Text plain(plix_unescape(c.input.c_str(), c.length));
    ASSERT_NE(plain.p, nullptr);
    EXPECT_EQ(std::string(plain.p, c.expected.size()), c.expected);
  }
}

TEST(Unescape, BadInputLeavesOutLengthAlone) {
  int out_length = 77;
  EXPECT_EQ(plix_easy_unescape(nullptr, "%41", -1, &out_length), nullptr);
  // The preset 77 shows that the failed call did not write the length.
  EXPECT_EQ(out_length, 77);
  EXPECT_EQ(plix_unescape("%41", -3), nullptr);
  EXPECT_EQ(plix_unescape(nullptr, 0), nullptr);
}

TEST(EscapeUnescape, EveryByteValueRoundTrips) {
  std::string all;
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
    // Only ASCII letters and digits pass unchanged; even "-", ".", "_" and "~" are escaped.
    bool plain = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') ||
                 (i >= '0' && i <= '9');
    // Room for the percent sign, two hex digits and the terminator.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", i);
    expected += plain ? std::string(1, static_cast<char>(i)) : hex;
  }
  // The length must be given: byte 0 comes first, so a measured length would be 0.
  Text escaped(plix_escape(all.data(), static_cast<int>(all.size())));
  ASSERT_NE(escaped.p, nullptr);
  EXPECT_EQ(std::string(escaped.p), expected);

  int out_length = 0;
  // Length 0 works here, since byte 0 was escaped as "%00" and the text holds no zero byte before
  // its end.
  Text back(plix_easy_unescape(nullptr, escaped.p, 0, &out_length));
  ASSERT_NE(back.p, nullptr);
  // Must stop the test on a mismatch, because the next line reads 256 bytes from the buffer.
  ASSERT_EQ(out_length, 256);
  EXPECT_EQ(std::string(back.p, 256), all);
}

}  // namespace
