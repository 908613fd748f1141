// ASCII case handling: locale independence and the comparison rules.

#include "support/strequal.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "plix/plix.h"

namespace {

// Works by ASCII arithmetic alone, so the reference result cannot change with the locale: 'b' (98)
// gives 98 - 97 + 65 = 66, 'B', while byte 0xe4 passes through unchanged.
char expected_upper(int c) {
  return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// Runs body under each locale the machine has among a few whose case
// rules differ from ASCII (Turkish dotted i, Latin-1 letters above 0x7f).
template <class F>
void in_each_locale(F body) {
  // Copied into a string because the setlocale calls below may overwrite the storage the returned
  // pointer refers to.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* kLocales[] = {"C",          "C.UTF-8",          "C.utf8",
                            "tr_TR.UTF-8", "tr_TR.ISO-8859-9", "de_DE.ISO-8859-1",
                            "en_US.ISO-8859-1"};
  int used = 0;
  for (const char* name : kLocales) {
    // A null result means the machine lacks this locale; the current one then stays in force and
    // the name is skipped.
    if (!std::setlocale(LC_ALL, name)) continue;
    ++used;
    SCOPED_TRACE(name);
    body();
  }
  std::setlocale(LC_ALL, saved.c_str());
  // The "C" locale exists everywhere, so a count of zero would mean that body never ran and the
  // test proved nothing.
  EXPECT_GE(used, 1);
}

TEST(RawToupper, EveryByteValueWhateverTheLocale) {
  in_each_locale([] {
    for (int c = 0; c < 256; ++c) {
      char in = static_cast<char>(c);
      ASSERT_EQ(Plix_raw_toupper(in), expected_upper(c)) << "byte " << c;
    }
  });
}

struct EqualCase {
  const char* a;
  const char* b;
  bool equal;
};

TEST(RawEqual, Table) {
  const EqualCase kCases[] = {
      {"abc", "ABC", true},
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"", "a", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"abc", "abd", false},
      {"a\xe4", "A\xe4", true},
      {"\xe4", "\xc4", false},  // Latin-1 a/A umlaut: not ASCII letters
      {"i", "I", true},
      {"\xfd", "I", false},      // no Turkish folding
      {"[", "{", false},         // differ by the case bit, yet not letters
  };
  in_each_locale([&] {
    for (const EqualCase& c : kCases) {
      EXPECT_EQ(Plix_raw_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
      // The swapped call checks that the comparison is symmetric, so a row with a shorter first
      // string also covers the longer-first case.
      EXPECT_EQ(Plix_raw_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
  });
}

struct NequalCase {
  const char* a;
  const char* b;
  // Upper limit on the characters compared. Strings that end earlier together are equal, as "ab"
  // and "ab" with 10; "abcX" and "ABCY" are equal for 3 and differ for 4.
  std::size_t n;
  bool equal;
};

TEST(RawNequal, Table) {
  const NequalCase kCases[] = {
      {"Content-Length: 42", "content-length:", 15, true},
      {"abc", "abcd", 10, false},
      {"ab", "ab", 10, true},
      {"abcX", "ABCY", 3, true},
      {"abcX", "ABCY", 4, false},
      {"abc", "abd", 3, false},
      {"abc", "xyz", 0, true},
      {"", "", 5, true},
      {"", "a", 1, false},
      {"abc", "ab", 2, true},
      {"abc", "ab", 3, false},
      {"\xe4x", "\xc4x", 2, false},
  };
  for (const NequalCase& c : kCases) {
    EXPECT_EQ(Plix_raw_nequal(c.a, c.b, c.n), c.equal)
        << c.a << " vs " << c.b << " n=" << c.n;
    EXPECT_EQ(Plix_raw_nequal(c.b, c.a, c.n), c.equal)
        << c.b << " vs " << c.a << " n=" << c.n;
  }
}

TEST(Strntoupper, CopiesAtMostNAndStopsAfterTheZero) {
  struct Case {
    const char* src;
    std::size_t n;
    std::string dest;  // the 8 bytes of the destination afterwards
  };
  // Rows with a zero byte pass the length 8 to std::string, which would otherwise stop at the zero
  // and lose the dots after it.
  const Case kCases[] = {
      {"abc", 8, std::string("ABC\0....", 8)},
      {"abcdef", 3, "ABC....."},
      {"aB-z\xe4", 8, std::string("AB-Z\xe4\0..", 8)},
      {"abc", 0, "........"},
      {"", 8, std::string("\0.......", 8)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.src);
    char dest[8];
    // The dots show which bytes were written. "abc" with n = 8 leaves four dots after its
    // terminator, so there is no zero padding as strncpy does; "abcdef" with n = 3 gets no
    // terminator at all.
    std::fill(dest, dest + 8, '.');
    Plix_strntoupper(dest, c.src, c.n);
    EXPECT_EQ(std::string(dest, 8), c.dest);
  }
}

TEST(PublicStrequal, FollowsTheCLibrary) {
  EXPECT_EQ(plix_strequal("Hello", "hELLO"), 1);
  EXPECT_EQ(plix_strequal("Hello", "Help"), 0);
  EXPECT_EQ(plix_strequal("", ""), 1);
  EXPECT_EQ(plix_strnequal("abcX", "ABCY", 3), 1);
  EXPECT_EQ(plix_strnequal("abcX", "ABCY", 4), 0);
  EXPECT_EQ(plix_strnequal("ab", "AB", 10), 1);
}

}  // namespace
