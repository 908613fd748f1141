// The free-form date parser. Each run of letters or digits is classified
// by what it can still be (weekday, month, zone; time, numeric zone,
// compact date, day, year) instead of being matched against fixed layouts.

#include "support/parsedate.h"

#include <cstddef>
#include <cstdint>

#include "plix/plix.h"
#include "support/strequal.h"

const char* const Plix_month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const Plix_wkday[7] = {"Mon", "Tue", "Wed", "Thu",
                                   "Fri", "Sat", "Sun"};

namespace {

const char* const kWeekdayLong[7] = {"Monday",   "Tuesday", "Wednesday",
                                     "Thursday", "Friday",  "Saturday",
                                     "Sunday"};

struct TimeZone {
  const char* name;
  int minutes;  // added to the local time to reach UTC
};

// Searched in this order; the first match wins.
constexpr TimeZone kZones[] = {
    {"GMT", 0},     {"UTC", 0},     {"WET", 0},     {"BST", -60},
    {"WAT", 60},    {"AST", 240},   {"ADT", 180},   {"EST", 300},
    {"EDT", 240},   {"CST", 360},   {"CDT", 300},   {"MST", 420},
    {"MDT", 360},   {"PST", 480},   {"PDT", 420},   {"YST", 540},
    {"YDT", 480},   {"HST", 600},   {"HDT", 540},   {"CAT", 600},
    {"AHST", 600},  {"NT", 660},    {"IDLW", 720},  {"CET", -60},
    {"MET", -60},   {"MEWT", -60},  {"MEST", -120}, {"CEST", -120},
    {"MESZ", -120}, {"FWT", -60},   {"FST", -120},  {"EET", -120},
    {"WAST", -420}, {"WADT", -480}, {"CCT", -480},  {"JST", -540},
    {"EAST", -600}, {"EADT", -660}, {"GST", -600},  {"NZT", -720},
    {"NZST", -720}, {"NZDT", -780}, {"IDLE", -720},
};
static_assert(sizeof kZones / sizeof kZones[0] == 43);

// Days before each month in a common year.
constexpr int kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                      181, 212, 243, 273, 304, 334};

constexpr int kMaxTokens = 6;
constexpr std::size_t kMaxWord = 31;
// Numbers are accumulated up to this value and saturate there; every
// classification of a number looks at far smaller values, and a saturated
// year is simply "after 2037".
constexpr std::int64_t kNumberCap = 1000000000000LL;
constexpr int kUnset = -1;
constexpr std::int64_t kTimeMax = kPlixDateMax;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Expect { kDayOfMonth, kYear };

struct DateParts {
  int weekday = kUnset;
  int month = kUnset;  // 0-11
  int day = kUnset;
  std::int64_t year = kUnset;
  int hour = kUnset;
  int minute = kUnset;
  int second = kUnset;
  bool zone_set = false;
  std::int64_t zone_seconds = 0;  // added to the local time to reach UTC
  Expect expect = Expect::kDayOfMonth;
};

int find_weekday(const char* word, std::size_t length) {
  const char* const* table = length < 4 ? Plix_wkday : kWeekdayLong;
  for (int i = 0; i < 7; ++i)
    if (Plix_raw_equal(word, table[i])) return i;
  return kUnset;
}

int find_month(const char* word) {
  for (int i = 0; i < 12; ++i)
    if (Plix_raw_equal(word, Plix_month[i])) return i;
  return kUnset;
}

bool find_zone(const char* word, std::int64_t* seconds) {
  for (const TimeZone& zone : kZones) {
    if (Plix_raw_equal(word, zone.name)) {
      *seconds = static_cast<std::int64_t>(zone.minutes) * 60;
      return true;
    }
  }
  return false;
}

// Classifies the word at text; returns its length, or 0 when it is none
// of the items still unset.
std::size_t take_word(const char* text, DateParts* parts) {
  char word[kMaxWord + 1];
  std::size_t length = 0;
  while (length < kMaxWord && is_letter(text[length])) {
    word[length] = text[length];
    ++length;
  }
  word[length] = '\0';

  if (parts->weekday == kUnset) {
    parts->weekday = find_weekday(word, length);
    if (parts->weekday != kUnset) return length;
  }
  if (parts->month == kUnset) {
    parts->month = find_month(word);
    if (parts->month != kUnset) return length;
  }
  if (!parts->zone_set && find_zone(word, &parts->zone_seconds)) {
    parts->zone_set = true;
    return length;
  }
  return 0;
}

// True when text starts with exactly "DD:DD:DD". The checks stop at the
// first mismatch, so a terminating NUL is never passed.
bool is_clock(const char* text) {
  return is_digit(text[0]) && is_digit(text[1]) && text[2] == ':' &&
         is_digit(text[3]) && is_digit(text[4]) && text[5] == ':' &&
         is_digit(text[6]) && is_digit(text[7]);
}

int two_digits(const char* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// Classifies the number at text + pos; returns the characters it spans,
// or 0 when no rule takes it.
std::size_t take_number(const char* text, std::size_t pos, DateParts* parts) {
  const char* start = text + pos;
  if (parts->hour == kUnset && is_clock(start)) {
    parts->hour = two_digits(start);
    parts->minute = two_digits(start + 3);
    parts->second = two_digits(start + 6);
    return 8;
  }

  std::int64_t value = 0;
  std::size_t span = 0;
  while (is_digit(start[span])) {
    if (value < kNumberCap) value = value * 10 + (start[span] - '0');
    if (value > kNumberCap) value = kNumberCap;
    ++span;
  }

  if (!parts->zone_set && span == 4 && value <= 1400 && pos > 0 &&
      (start[-1] == '+' || start[-1] == '-')) {
    std::int64_t offset = (value / 100) * 3600 + (value % 100) * 60;
    // "+0100" is one hour ahead of UTC: one hour is taken off.
    parts->zone_seconds = start[-1] == '+' ? -offset : offset;
    parts->zone_set = true;
    return span;
  }
  if (span == 8 && parts->year == kUnset && parts->month == kUnset &&
      parts->day == kUnset) {
    // A month outside 01-12 or a day outside 01-31 is not a date.
    int month = static_cast<int>((value % 10000) / 100) - 1;
    int day = static_cast<int>(value % 100);
    if (month < 0 || month > 11 || day < 1 || day > 31) return 0;
    parts->year = value / 10000;
    parts->month = month;
    parts->day = day;
    return span;
  }
  if (parts->expect == Expect::kDayOfMonth && parts->day == kUnset) {
    parts->expect = Expect::kYear;
    if (value >= 1 && value <= 31) {
      parts->day = static_cast<int>(value);
      return span;
    }
  }
  if (parts->expect == Expect::kYear && parts->year == kUnset) {
    if (value < 1900) value += value < 71 ? 2000 : 1900;
    parts->year = value;
    if (parts->day == kUnset) parts->expect = Expect::kDayOfMonth;
    return span;
  }
  return 0;
}

}  // namespace

std::time_t Plix_parsedate(const char* text) {
  DateParts parts;
  std::size_t pos = 0;
  for (int tokens = 0; tokens < kMaxTokens; ++tokens) {
    while (text[pos] && !is_letter(text[pos]) && !is_digit(text[pos])) ++pos;
    if (!text[pos]) break;
    std::size_t span = is_letter(text[pos]) ? take_word(text + pos, &parts)
                                            : take_number(text, pos, &parts);
    if (span == 0) return -1;
    pos += span;
  }

  if (parts.hour == kUnset) parts.hour = parts.minute = parts.second = 0;
  if (parts.day == kUnset || parts.month == kUnset || parts.year == kUnset)
    return -1;
  if (parts.year > 2037) return static_cast<std::time_t>(kTimeMax);
  if (parts.year < 1970) return -1;

  std::int64_t year = parts.year;
  std::int64_t leap_year = parts.month <= 1 ? year - 1 : year;
  std::int64_t days = year * 365 + leap_year / 4 - leap_year / 100 +
                      leap_year / 400 + kDaysBeforeMonth[parts.month] +
                      parts.day - 719528;
  std::int64_t seconds =
      ((days * 24 + parts.hour) * 60 + parts.minute) * 60 + parts.second;

  if (parts.zone_set) {
    if (parts.zone_seconds > 0 && seconds > kTimeMax - parts.zone_seconds)
      return -1;
    seconds += parts.zone_seconds;
  }
  return static_cast<std::time_t>(seconds);
}

extern "C" PLIX_EXTERN time_t plix_getdate(const char* text, const time_t* now) {
  (void)now;  // dates are absolute; relative forms are not accepted
  if (!text) return -1;
  return Plix_parsedate(text);
}
