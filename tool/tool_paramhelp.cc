// Argument converters of the option parser.

#include "tool_paramhelp.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_config.h"
#include "tool_msgs.h"
#include "tool_text.h"

namespace {

// Values of ToolConfig::time_condition.
constexpr long kTimeCondNone = 0;
constexpr long kTimeCondIfModifiedSince = 1;
constexpr long kTimeCondIfUnmodifiedSince = 2;
constexpr long kTimeCondLastModified = 3;

// Anything that is no hexadecimal digit, the terminating NUL included, gives 99. That is above
// every base in use, so a test of the form digit_value(c) < base also stops at the end of the
// text.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Skips blanks and one sign, picks the base from the prefix and gathers digits until one does not
// fit that base. *end then points at the first unread character, which parse_rate takes as the
// unit. On overflow it returns false and leaves *value alone.
bool read_offset_prefix(const char *text, plix_off_t *value,
                        const char **end) {
  const char *p = text;
  while (ascii_space(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  int base = 10;
  // The prefix counts only when a hexadecimal digit follows. A bare "0x" is read as octal 0, with
  // *end at the "x".
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    // The leading 0 is not skipped, so a plain "0" still counts as having a digit. "010" gives 8.
    base = 8;
  }

  // The magnitude may reach 2^63 for a negative value.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(LLONG_MAX) + 1ULL
               : static_cast<unsigned long long>(LLONG_MAX);
  unsigned long long magnitude = 0;
  const char *digits = p;
  bool overflow = false;
  for (; digit_value(*p) < base; p++) {
    unsigned long long d = static_cast<unsigned long long>(digit_value(*p));
    // Tested before multiplying, so magnitude itself cannot wrap. For 9223372036854775808 the last
    // step compares 922337203685477580 with (limit - 8) / 10: that is 922337203685477579 for a
    // positive number, an overflow, but 922337203685477580 for a negative one, which fits. The
    // loop runs on after an overflow so that *end passes all the digits.
    if (magnitude > (limit - d) / static_cast<unsigned long long>(base))
      overflow = true;
    else
      magnitude = magnitude * static_cast<unsigned long long>(base) + d;
  }
  if (p == digits) {  // no digits: nothing was read
    *value = 0;
    *end = text;
    return true;
  }
  *end = p;
  if (overflow) return false;
  // 2^63 has no positive counterpart in the signed type, so it cannot be negated after the cast
  // and is mapped to LLONG_MIN directly.
  if (negative)
    *value = magnitude == limit ? LLONG_MIN
                                : -static_cast<plix_off_t>(magnitude);
  else
    *value = static_cast<plix_off_t>(magnitude);
  return true;
}

// The first character must be a digit, which refuses the signs and blanks strtol would accept.
// Text after the number is ignored: "12abc" gives 12.
OptionError parse_number(const char *text, long *value) {
  if (!text || !ascii_digit(text[0])) return OPTERR_BAD_NUMBER;
  errno = 0;
  long number = strtol(text, nullptr, 10);
  if (errno == ERANGE) return OPTERR_BAD_NUMBER;
  *value = number;
  return OPTERR_OK;
}

// Without a point the whole seconds go through parse_number and *milliseconds is set to 0. With
// one, both outputs describe the same time: "1.25" gives 1 and 1250.
OptionError parse_seconds(const char *text, long *seconds, long *milliseconds) {
  if (!text || !ascii_digit(text[0])) return OPTERR_BAD_NUMBER;
  const char *point = text;
  while (ascii_digit(*point)) ++point;
  if (*point != '.') {
    OptionError error = parse_number(text, seconds);
    if (error == OPTERR_OK) *milliseconds = 0;
    return error;
  }
  const long long kMost = LONG_MAX;
  long long ms = 0;
  for (const char *p = text; p < point; ++p) {
    ms = ms * 10 + (*p - '0');
    if (ms > kMost / 1000) break;
  }
  if (ms > kMost / 1000) {
    ms = kMost;
  } else {
    ms *= 1000;
    int scale = 100;
    // scale goes 100, 10, 1, 0, so digits after the third decimal are dropped, not rounded.
    for (const char *p = point + 1; ascii_digit(*p) && scale; ++p, scale /= 10)
      ms += (*p - '0') * scale;
    if (ms > kMost) ms = kMost;
  }
  *seconds = static_cast<long>(ms / 1000);
  *milliseconds = static_cast<long>(ms);
  return OPTERR_OK;
}

// Text without digits is accepted as 0, and whatever follows the number is ignored.
OptionError parse_offset(const char *text, plix_off_t *value) {
  const char *end = nullptr;
  plix_off_t number = 0;
  if (!read_offset_prefix(text, &number, &end)) return OPTERR_BAD_NUMBER;
  *value = number;
  return OPTERR_OK;
}

// "2M" gives 2 * 1048576 = 2097152. In a hexadecimal number a "B" is taken as a digit, not as the
// unit: "0x1B" is 27.
OptionError parse_rate(ToolConfig *config, const char *text,
                       plix_off_t *value) {
  const char *unit = nullptr;
  plix_off_t number = 0;
  if (!read_offset_prefix(text, &number, &unit)) return OPTERR_BAD_NUMBER;

  plix_off_t multiplier = 1;
  if (unit[0] && unit[1]) {
    multiplier = 0;  // more than one character
  } else {
    switch (unit[0]) {
      case '\0':
      case 'B':
      case 'b':
        break;
      case 'G':
      case 'g':
        multiplier = 1073741824;
        break;
      case 'M':
      case 'm':
        multiplier = 1048576;
        break;
      case 'K':
      case 'k':
        multiplier = 1024;
        break;
      default:
        multiplier = 0;
        break;
    }
  }
  if (!multiplier) {
    warn(config, "unsupported rate unit. Use G, M, K or B!\n");
    return OPTERR_BAD_USE;
  }
  plix_off_t product = 0;
  // A number that fits by itself can still overflow once its unit is applied.
  if (__builtin_mul_overflow(number, multiplier, &product))
    return OPTERR_BAD_NUMBER;
  *value = product;
  return OPTERR_OK;
}

OptionError parse_local_port(ToolConfig *config, const char *text) {
  // Read as "%d - %d" reads, but a number that does not fit an int is
  // refused instead of converted to whatever the conversion gives.
  long numbers[2] = {0, 0};
  int found = 0;
  const char *p = text;
  for (; found < 2; found++) {
    if (found == 1) {
      while (ascii_space(*p)) p++;
      // Without a dash the text counts as a single port, and the rest is ignored.
      if (*p != '-') break;
      p++;
    }
    char *end = nullptr;
    errno = 0;
    const long number = strtol(p, &end, 10);
    // No number after the dash leaves found at 1, so "4000-" is read like "4000".
    if (end == p) break;
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
      return OPTERR_BAD_USE;
    numbers[found] = number;
    p = end;
  }
  if (found < 1) return OPTERR_BAD_USE;
  const long first = numbers[0];
  const long last = numbers[1];
  long range = 1;
  if (found == 2) {
    range = last - first;
    if (range < 1) {
      warn(config, "bad range input\n");
      return OPTERR_BAD_USE;
    }
  }
  config->local_port = first;
  config->local_port_range = range;
  return OPTERR_OK;
}

// A lone number such as "500" is stored as "500-". Other text is stored unchanged, even when it
// draws the warning about characters.
OptionError store_range(ToolConfig *config, const char *text) {
  if (ascii_digit(text[0]) && !strchr(text, '-')) {
    warn(config,
         "A specified range MUST include at least one dash (-). "
         "Appending one for you!\n");
    // A value too large for 64 bits is kept at the largest one.
    long long start = strtoll(text, nullptr, 10);
    char buffer[32];
    plix_msnprintf(buffer, sizeof(buffer), "%Od-",
                   static_cast<plix_off_t>(start));
    return set_string(&config->range, buffer) ? OPTERR_OK : OPTERR_NO_MEMORY;
  }
  for (const char *p = text; *p; p++) {
    if (!ascii_digit(*p) && *p != '-' && *p != ',') {
      warn(config,
           "Invalid character is found in given range. A specified range "
           "MUST have only digits in 'start'-'stop'. The server's response "
           "to this request is uncertain.\n");
      break;
    }
  }
  return set_string(&config->range, text) ? OPTERR_OK : OPTERR_NO_MEMORY;
}

// An optional first character selects the condition and is stripped before the rest is tried as a
// date, then as a file name. There is no error result: on failure the condition is switched off
// and time_value keeps its old value.
void set_time_condition(ToolConfig *config, const char *text, time_t now) {
  long condition = kTimeCondIfModifiedSince;
  switch (text[0]) {
    case '+':
      text++;
      break;
    case '-':
      condition = kTimeCondIfUnmodifiedSince;
      text++;
      break;
    case '=':
      condition = kTimeCondLastModified;
      text++;
      break;
  }
  time_t when = plix_getdate(text, &now);
  if (when == static_cast<time_t>(-1)) {
    // Not a date: perhaps a file whose time stamp is meant.
    struct stat st;
    if (stat(text, &st) == 0) {
      when = st.st_mtime;
    } else {
      config->time_condition = kTimeCondNone;
      warn(config,
           "Illegal date format for -z/--timecond (and not a file name). "
           "Disabling time condition. See plix_getdate(3) for valid date "
           "syntax.\n");
      return;
    }
  }
  config->time_condition = condition;
  config->time_value = static_cast<long>(when);
}

// An unknown name only draws a warning and gives the same value as "multicwd".
long ftp_method_value(ToolConfig *config, const char *text) {
  if (ascii_equal(text, "multicwd")) return 1;
  if (ascii_equal(text, "nocwd")) return 2;
  if (ascii_equal(text, "singlecwd")) return 3;
  warn(config, "unrecognized ftp file method '%s', using default\n", text);
  return 1;
}

// As with ftp_method_value, an unknown name is not an error: it falls back to the value of
// "passive".
long ftp_ccc_mode_value(ToolConfig *config, const char *text) {
  if (ascii_equal(text, "passive")) return 1;
  if (ascii_equal(text, "active")) return 2;
  warn(config, "unrecognized ftp CCC method '%s', using default\n", text);
  return 1;
}
