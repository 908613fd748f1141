// The date parser: a table of layouts, zones, ranges and rejects; a round
// trip of random times through the three HTTP layouts; every valid input
// cut at every length (run under ASan to catch reads past the end); and a
// seeded stream of random texts that must never crash or leave the range.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "plix/plix.h"
#include "support/parsedate.h"

namespace {

constexpr time_t kMax = 2147483647;
// 1994-11-06 08:49:37 UTC, the example date of RFC 7231 section 7.1.1.1.
constexpr time_t kExample = 784111777;
constexpr time_t kExampleMidnight = 784080000;
constexpr time_t kHour = 3600;

struct DateCase {
  const char* text;
  time_t expected;
};

// Expected values computed independently with Python's calendar.timegm.
const DateCase kCases[] = {
    // The three layouts HTTP allows.
    {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
    {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
    {"Sun Nov  6 08:49:37 1994", kExample},
    // Looser forms, case-insensitive names.
    {"06 Nov 1994 08:49:37", kExample},
    {"SUNDAY 06 NOV 1994 08:49:37 utc", kExample},
    {"sun, 6 nov 1994 08:49:37 gmt", kExample},
    {"1994 Nov 6 08:49:37", kExample},
    {"Nov 6 1994", kExampleMidnight},
    {"19941106", kExampleMidnight},
    {"19941106 08:49:37", kExample},
    {"Sun, 06 Nov 1994 08:49:37 GMT and more words", kExample},  // 6 tokens
    {"Sun,\xa0" "06\xa0Nov\xe2\x80\x89" "1994", kExampleMidnight},  // 8-bit gaps
    // Zones from the table: first, last, with 4 letters, east and west.
    {"06 Nov 1994 08:49:37 PST", kExample + 8 * kHour},
    {"06 Nov 1994 08:49:37 cest", kExample - 2 * kHour},
    {"06 Nov 1994 08:49:37 NZDT", kExample - 13 * kHour},
    {"06 Nov 1994 08:49:37 IDLE", kExample - 12 * kHour},
    {"06 Nov 1994 08:49:37 IDLW", kExample + 12 * kHour},
    {"06 Nov 1994 08:49:37 NT", kExample + 11 * kHour},
    // Numeric offsets: + is east of UTC, so it is taken off.
    {"06 Nov 1994 08:49:37 +0100", kExample - kHour},
    {"06 Nov 1994 08:49:37 -0130", kExample + kHour + 30 * 60},
    {"06 Nov 1994 08:49:37 +1400", kExample - 14 * kHour},
    {"06 Nov 1994 08:49:37 -0000", kExample},
    {"Thu, 01 Jan 1970 00:00:00 +0100", -kHour},  // the sum is returned
    // Calendar edges.
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"29 Feb 2000 12:00:00", 951825600},
    {"1 Mar 2000", 951868800},
    {"29 Feb 2004", 1078012800},
    {"31 Dec 1996 23:59:59", 852076799},
    {"31 Dec 2037 23:59:59", 2145916799},
    // Two-digit years: below 71 is 20xx, from 71 on 19xx.
    {"06 Nov 71", 58233600},
    {"06 Nov 00", 973468800},
    {"06 Nov 70", kMax},
    {"06 Nov 69", kMax},
    // Beyond the 32-bit range, and before the epoch.
    {"06 Nov 2040", kMax},
    {"19 Jan 2038 03:14:08", kMax},
    {"06 Nov 99999999999999999999999999999999999999", kMax},
    {"99991231", kMax},
    {"06 Nov 1969", -1},
    {"31 Dec 1969 23:59:59", -1},
    {"19691231", -1},
    // Something required is missing.
    {"", -1},
    {"   ,,, ", -1},
    {"Nov 1994", -1},
    {"06 1994", -1},
    {"Sun 06 Nov", -1},
    {"08:49:37", -1},
    // Words that are none of the items still open.
    {"Foo 06 Nov 1994", -1},
    {"06 Nov 1994 08:49:37 XYZ", -1},
    {"Sund 06 Nov 1994", -1},            // short names need fewer than 4 letters
    {"Sun Mon 06 Nov 1994", -1},         // weekday already seen
    {"06 Nov Dec 1994", -1},             // month already seen
    {"06 Nov 1994 GMT PST", -1},         // zone already seen
    {"06 Nov 1994 08:49:37 GMT UTC", -1},  // sixth token still counts
    {"Novemberrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr 6 1994", -1},
    // Numbers that no rule takes.
    {"06 Nov 1994 08:49:37 +1401", -1},  // out of the offset range
    {"06 Nov 1994 08:49:37 +100", -1},   // offsets have 4 digits
    {"32 Nov 1994", -1},                 // becomes 2032, then 1994 is extra
    {"0 Nov 1994", -1},
    {"06 Nov 1994 08:49:37 08:49:37", -1},  // one time only
    {"Nov 6 8:49:37 1994", -1},          // the time needs two-digit fields
    {"06 Nov 1994 7", -1},
    // Compact dates with an impossible month or day.
    {"19941306", -1},
    {"19940006", -1},
    {"19941100", -1},
    {"19941132", -1},
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DateTable : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTable, Parses) {
  const DateCase& c = GetParam();
  time_t now = 123456789;
  EXPECT_EQ(plix_getdate(c.text, &now), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(plix_getdate(c.text, nullptr), c.expected) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(Cases, DateTable, ::testing::ValuesIn(kCases));

TEST(ParseDate, NullTextIsNotADate) { EXPECT_EQ(plix_getdate(nullptr, nullptr), -1); }

TEST(ParseDate, NameTables) {
  EXPECT_STREQ(Plix_month[0], "Jan");
  EXPECT_STREQ(Plix_month[11], "Dec");
  EXPECT_STREQ(Plix_wkday[0], "Mon");
  EXPECT_STREQ(Plix_wkday[6], "Sun");
}

// Formats t in the three HTTP layouts with the shared name tables, the way
// the modules that write dates do, and parses each back. Times stay before
// 2038: later years all give kMax.
TEST(ParseDate, RoundTripsRandomTimes) {
  std::mt19937 rng(20240607);
  std::uniform_int_distribution<long long> any_time(0, 2145916799);
  for (int i = 0; i < 20000; ++i) {
    time_t t = static_cast<time_t>(any_time(rng));
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    const char* wday = Plix_wkday[(tm.tm_wday + 6) % 7];
    const char* mon = Plix_month[tm.tm_mon];
    char text[3][64];
    std::snprintf(text[0], sizeof text[0], "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  wday, tm.tm_mday, mon, tm.tm_year + 1900, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    std::snprintf(text[1], sizeof text[1], "%s, %02d-%s-%04d %02d:%02d:%02d GMT",
                  wday, tm.tm_mday, mon, tm.tm_year + 1900, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    std::snprintf(text[2], sizeof text[2], "%s %s %2d %02d:%02d:%02d %04d", wday,
                  mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
    for (const char* s : text) ASSERT_EQ(plix_getdate(s, nullptr), t) << s;
  }
}

// Each prefix sits in a heap block of exactly its size, so a read past the
// terminating NUL is reported by ASan.
TEST(ParseDate, NeverReadsPastTheEnd) {
  for (const DateCase& c : kCases) {
    std::size_t full = std::strlen(c.text);
    for (std::size_t n = 0; n <= full; ++n) {
      std::unique_ptr<char[]> copy(new char[n + 1]);
      std::memcpy(copy.get(), c.text, n);
      copy[n] = '\0';
      time_t got = plix_getdate(copy.get(), nullptr);
      if (n == full) {
        EXPECT_EQ(got, c.expected) << c.text;
      }
    }
  }
}

// Random texts drawn mostly from the characters dates are made of. Any
// result must be -1 or within the 32-bit range shifted by at most one
// offset (a date at the epoch moved west by the largest numeric offset).
TEST(ParseDate, RandomTextsStayInRange) {
  static const char kAlphabet[] =
      "0123456789012345678901234567890123456789::::++--  ,,"
      "JanFebNovDecSunMonGMTPSTNZDTIDLEcestxyzQ\xff\x80";
  std::mt19937 rng(8675309);
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> len(0, 48);
  std::uniform_int_distribution<int> coin(0, 9);
  std::string text;
  for (int i = 0; i < 300000; ++i) {
    text.clear();
    int n = len(rng);
    for (int k = 0; k < n; ++k)
      text.push_back(coin(rng) == 0 ? static_cast<char>(byte(rng))
                                    : kAlphabet[pick(rng)]);
    time_t got = plix_getdate(text.c_str(), nullptr);
    ASSERT_TRUE(got == -1 || (got >= -(14 * kHour + 99 * 60) && got <= kMax))
        << got << " for \"" << text << '"';
  }
}

}  // namespace
