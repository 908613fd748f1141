// The formatter's own rules: the edge cases of each conversion, the places
// where it deliberately differs from C, the bounded-buffer rules, %n,
// positional arguments and the limits at which formatting stops.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "plix/mprintf.h"
#include "plix/plix.h"

namespace {

constexpr char kSentinel = 0x5a;

// Formats into a sentinel-filled buffer, checks that the result counts the
// text and that nothing past the NUL was written, and returns the text.
template <class... A>
std::string fmt(const char* format, A... args) {
  char buf[1024];
  std::memset(buf, kSentinel, sizeof buf);
  int n = plix_msnprintf(buf, sizeof buf - 8, format, args...);
  std::size_t len = std::strlen(buf);
  EXPECT_EQ(static_cast<std::size_t>(n), len) << format;
  for (std::size_t i = len + 1; i < sizeof buf; ++i) {
    if (buf[i] != kSentinel) {
      ADD_FAILURE() << format << ": byte " << i << " written past the NUL";
      break;
    }
  }
  return std::string(buf, len);
}

struct Row {
  const char* format;
  std::string got;
  const char* expected;
};

#define ROW(expected, format, ...) \
  { format, fmt(format __VA_OPT__(, ) __VA_ARGS__), expected }

const char* const kNull = nullptr;
void* const kNullPtr = nullptr;

TEST(Mprintf, ConversionTable) {
  const Row rows[] = {
      // Strings. A null string reads "(nil)" unless the precision is 0-4.
      ROW("(nil)", "%s", kNull),
      ROW("", "%.3s", kNull),
      ROW("", "%.4s", kNull),
      ROW("(nil)", "%.5s", kNull),
      ROW("  (nil)", "%7s", kNull),
      ROW("(nil)  |", "%-7s|", kNull),
      ROW("     |", "%5.3s|", kNull),
      ROW("(nil)", "%#s", kNull),
      ROW("(nil)", "%S", kNull),
      ROW("abc", "%s", "abc"),
      ROW("ab", "%.2s", "abc"),
      ROW("  abc", "%5s", "abc"),
      ROW("abc  |", "%-5s|", "abc"),
      // %S and %#s quote; the quotes stand outside the padding.
      ROW("\"abc\"", "%S", "abc"),
      ROW("\"abc\"", "%#s", "abc"),
      ROW("\"   ab\"", "%5S", "ab"),
      ROW("\"ab   \"", "%-5S", "ab"),
      ROW("\"ab\"", "%.2S", "abc"),
      ROW("\"\"", "%S", ""),
      // Pointers.
      ROW("(nil)", "%p", kNullPtr),
      ROW("  (nil)", "%7p", kNullPtr),
      ROW("(nil)  |", "%-7p|", kNullPtr),
      ROW("0x1234", "%p", reinterpret_cast<void*>(0x1234)),
      ROW("    0x1234", "%10p", reinterpret_cast<void*>(0x1234)),
      ROW("0x1234    |", "%-10p|", reinterpret_cast<void*>(0x1234)),
      // Bases and the alternate forms.
      ROW("010", "%#o", 8),
      ROW("0", "%#o", 0),
      ROW("0", "%#.0o", 0),
      ROW("010", "%#.3o", 8),
      ROW("0xff", "%#x", 255),
      ROW("0XFF", "%#X", 255),
      ROW("FF", "%X", 255),
      ROW("0", "%#x", 0),
      ROW("0x0000ff", "%#08x", 255),
      ROW("ffffffff", "%x", -1),
      ROW("4294967295", "%u", -1),
      ROW("37777777777", "%o", -1),
      // Decimal: precision, sign, padding.
      ROW("", "%.0d", 0),
      ROW("    |", "%4.0d|", 0),
      ROW("0", "%d", 0),
      ROW("+5", "%+d", 5),
      ROW(" 5", "% d", 5),
      ROW("+5", "%+ d", 5),
      ROW("-0042", "%05d", -42),
      ROW("42   |", "%-5d|", 42),
      ROW("42   |", "%-05d|", 42),
      ROW("42   |", "%0-5d|", 42),
      ROW("+0000005", "%+08d", 5),
      ROW("     005", "%08.3d", 5),  // as in C: a precision cancels the 0
      ROW("-2147483648", "%d", INT_MIN),
      ROW("5", "%+u", 5u),  // + and space apply to signed conversions only
      ROW("00000000000000000000000000000000000000007", "%.41d", 7),
      // Length modifiers: O, q and ll fetch 64 bits; l and z the
      // platform's long and size_t; h an int printed as a short.
      ROW("-9223372036854775808", "%Od", INT64_MIN),
      ROW("-9223372036854775808", "%qd", INT64_MIN),
      ROW("-9223372036854775808", "%lld", INT64_MIN),
      ROW("9223372036854775807", "%Od", INT64_MAX),
      ROW("18446744073709551615", "%llu", UINT64_MAX),
      ROW("ffffffffffffffff", "%Ox", UINT64_MAX),
      ROW("9223372036854775807", "%ld", LONG_MAX),
      ROW("18446744073709551615", "%zu", SIZE_MAX),
      ROW("-1", "%zd", static_cast<long>(-1)),
      ROW("4464", "%hd", 70000),
      ROW("65535", "%hu", -1),
      ROW("300", "%hhd", 300),  // a second h is still a short, not a char
      // Characters: the low byte, padded with spaces only.
      ROW("A", "%c", 'A'),
      ROW("A", "%c", 0x141),
      ROW("  A", "%3c", 'A'),
      ROW("  A", "%03c", 'A'),
      ROW("A  |", "%-3c|", 'A'),
      // Floats go through the platform's formatter, but never zero-padded.
      ROW("  2.5", "%05.1f", 2.5),
      ROW("2.5   |", "%-06.1f|", 2.5),
      ROW("  -inf", "%06f", -1.0 / 0.0),
      ROW("+1.23e+04", "%+.2e", 12345.678),
      ROW("1E-10", "%G", 1e-10),
      ROW("1.500000", "%lf", 1.5),
      ROW("-0.0", "%.1f", -0.0),
      ROW("1", "%.300g", 1.0),  // a big precision is fine if the text fits
      ROW("0.5", "%.*g", INT_MAX, 0.5),
      ROW("inf", "%.*f", INT_MAX, 1.0 / 0.0),
      // Literal percent, unrecognised conversions (they take an argument
      // and print nothing), a format ending inside a conversion.
      ROW("100%", "100%%"),
      ROW("ab", "a%yb", 99),
      ROW("7", "%y%d", 99, 7),
      ROW("abc", "abc%"),
      ROW("abc", "abc%-5"),
      // `*` widths and precisions; a negative width left-aligns as in C,
      // a negative precision counts as none.
      ROW("    42|", "%*d|", 6, 42),
      ROW("42    |", "%*d|", -6, 42),
      ROW("42    |", "%0*d|", -6, 42),
      ROW("7", "%.*d", -1, 7),
      ROW("   007", "%*.*d", 6, 3, 7),
      ROW("3.14  |", "%*.*f|", -6, 2, 3.14159),
      // Positional arguments, also for `*`.
      ROW("b a", "%2$s %1$s", "a", "b"),
      ROW("    42|", "%1$*2$d|", 42, 6),
      ROW("3.14", "%2$.*1$f", 2, 3.14159),
      ROW("    0042", "%3$*1$.*2$d", 8, 4, 42),
      ROW("255 ff 377", "%1$d %1$x %1$o", 255),
      ROW("x=1 y=2.5 z=s", "x=%1$d y=%2$.1f z=%3$s", 1, 2.5, "s"),
      // Mixed forms: the running index counts positional conversions too.
      ROW("2 2", "%2$d %d", 1, 2),
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expected) << "format " << r.format;
}

// Where formatting stops: an argument index past the table of 128, or a
// float whose text would not fit the 256-byte work area. The text before the
// conversion is kept and nothing is written past it.
TEST(Mprintf, StopsAtConversionsBeyondTheLimits) {
  const Row rows[] = {
      ROW("ab", "ab%129$dcd", 1),
      ROW("ab", "ab%0$dcd", 1),
      ROW("ab", "ab%*129$dcd", 1),
      ROW("ab", "ab%.300fcd", 1.0),
      ROW("x", "x%300fy", 1.0),
      ROW("x", "x%256fy", 1.0),
      ROW("[", "[%f]", 1e300),
      ROW("[", "[%-*f]", -300, 1.0),
      ROW("[", "[%.*e]", INT_MAX, 1.0),
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expected) << "format " << r.format;
  // The widest float that fits: 255 characters.
  EXPECT_EQ(fmt("%255f|", 1.0), std::string(247, ' ') + "1.000000|");
}

#define ONES10 1, 1, 1, 1, 1, 1, 1, 1, 1, 1
#define ONES130 ONES10, ONES10, ONES10, ONES10, ONES10, ONES10, ONES10, \
                ONES10, ONES10, ONES10, ONES10, ONES10, ONES10

std::string repeat(const char* s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Mprintf, AtMost128Arguments) {
  // 128 conversions are formatted; the 129th stops the text.
  std::string format = repeat("%d", 128) + "|%d tail";
  EXPECT_EQ(fmt(format.c_str(), ONES130), repeat("1", 128) + "|");
  // A `*` counts: here the value would be the 129th argument.
  format = repeat("%d", 127) + "|%*d tail";
  EXPECT_EQ(fmt(format.c_str(), ONES130), repeat("1", 127) + "|");
  // Index 128 itself is in range, positional or not.
  EXPECT_EQ(fmt("%128$d", ONES130), "1");
  // Repeating an argument does not use up the table.
  format = repeat("%1$d", 200);
  EXPECT_EQ(fmt(format.c_str(), 1), repeat("1", 200));
}

TEST(Mprintf, BoundedBuffer) {
  struct Case {
    std::size_t size;
    const char* format;
    const char* stored;
    int result;
  };
  // The result counts the characters the buffer took before it filled; a
  // full buffer gives its last byte to the NUL.
  const Case cases[] = {
      {5, "abcdefgh", "abcd", 5},
      {8, "abcdefgh", "abcdefg", 8},
      {9, "abcdefgh", "abcdefgh", 8},
      {1, "abcdefgh", "", 1},
      {6, "%s world", "hello", 6},
      {4, "%.0s%05d", "000", 4},
      {3, "", "", 0},
  };
  for (const Case& c : cases) {
    char buf[32];
    std::memset(buf, kSentinel, sizeof buf);
    int n = plix_msnprintf(buf, c.size, c.format, "hello", 42);
    EXPECT_EQ(n, c.result) << c.format << " size " << c.size;
    EXPECT_STREQ(buf, c.stored) << c.format << " size " << c.size;
    for (std::size_t i = c.size; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], kSentinel) << c.format << " size " << c.size;
  }
  // Size 0 stores nothing at all, not even the NUL.
  char buf[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  EXPECT_EQ(plix_msnprintf(buf, 0, "abc"), 0);
  EXPECT_EQ(buf[0], kSentinel);
  EXPECT_EQ(plix_msnprintf(nullptr, 0, "abc%d", 1), 0);
}

TEST(Mprintf, CountStores) {
  char buf[64];
  int n_int = -1;
  long n_long = -1;
  long long n_ll = -1;
  struct {
    short value;
    short next;
  } n_short = {-1, 77};
  plix_msnprintf(buf, sizeof buf, "abc%nde%ln%-5d%lln|%hn", &n_int, &n_long,
                 1, &n_ll, &n_short.value);
  EXPECT_STREQ(buf, "abcde1    |");
  EXPECT_EQ(n_int, 3);
  EXPECT_EQ(n_long, 5);
  EXPECT_EQ(n_ll, 10);
  EXPECT_EQ(n_short.value, 11);
  EXPECT_EQ(n_short.next, 77);  // a short store writes 16 bits only

  // Once the buffer refused a character formatting has ended: a later %n
  // is not reached.
  int late = -1;
  plix_msnprintf(buf, 4, "abcdef%n", &late);
  EXPECT_EQ(late, -1);
}

TEST(Mprintf, FrontEnds) {
  char buf[64];
  std::memset(buf, kSentinel, sizeof buf);
  EXPECT_EQ(plix_msprintf(buf, "%s=%d", "x", 5), 3);
  EXPECT_STREQ(buf, "x=5");
  EXPECT_EQ(buf[4], kSentinel);

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plix_mfprintf(f, "%S|%04x", "q", 0xab), 8);
  std::rewind(f);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "\"q\"|00ab");
  std::fclose(f);

  testing::internal::CaptureStdout();
  int n = plix_mprintf("out %lld\n", 1234567890123LL);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "out 1234567890123\n");
  EXPECT_EQ(n, 18);

  // The allocating front end: a text that grows past its first buffers, a
  // text cut by a limit, and a conversion that produces nothing.
  std::string big = std::string(1000, 'z');
  char* text = plix_maprintf("%s|%d", big.c_str(), 7);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), big + "|7");
  plix_free(text);
  text = plix_maprintf("ab%.300fcd", 1.0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "ab");
  plix_free(text);
  text = plix_maprintf("%.0d", 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  plix_free(text);
}

}  // namespace
