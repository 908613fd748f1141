// Readers of FTP reply texts and of the active-mode option.

#include "ftp/ftp_parse.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/memory.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number of at most 5 digits at p; false when none.
bool read_port_number(const char*& p, unsigned* value) {
  if (!is_digit(*p)) return false;
  unsigned long n = 0;
  int digits = 0;
  // Takes up to six digits, so that a six-digit number is seen as too large instead of being cut
  // to five. The value stays below 1000000 and cannot overflow.
  while (is_digit(*p) && digits < 6) {
    n = n * 10 + static_cast<unsigned long>(*p - '0');
    ++p;
    ++digits;
  }
  // A number out of range reads as 0 but still counts as read, so the caller goes on to look for a
  // range behind it.
  if (n > 65535) n = 0;
  *value = static_cast<unsigned>(n);
  return true;
}

}  // namespace

bool Plix_ftp_parse_epsv(const char* text, unsigned* port) {
  const char* open = std::strchr(text, '(');
  if (!open) return false;
  const char* p = open + 1;
  char delim = p[0];
  // The tests run from left to right and stop at the first mismatch, so nothing behind the end of
  // a short text is read. "(|||6446|)" gives port 6446.
  if (!delim || p[1] != delim || p[2] != delim) return false;
  p += 3;
  if (!is_digit(*p)) return false;
  unsigned long n = 0;
  while (is_digit(*p)) {
    n = n * 10 + static_cast<unsigned long>(*p - '0');
    // Checking after every digit keeps n small, however long the digit string is.
    if (n > 65535) return false;
    ++p;
  }
  if (*p != delim || n == 0) return false;
  *port = static_cast<unsigned>(n);
  return true;
}

bool Plix_ftp_parse_227(const char* text, int numbers[6]) {
  for (const char* p = text; *p; ++p) {
    int n[6];
    int consumed = 0;
    if (!is_digit(*p)) continue;
    // The closing %n is not counted in the result, so six means that all numbers were read. In
    // "227 Entering Passive Mode (192,0,2,1,19,137)" the tries at the reply code fail at its
    // blank, and the one at 192 succeeds.
    if (std::sscanf(p, "%d,%d,%d,%d,%d,%d%n", &n[0], &n[1], &n[2], &n[3],
                    &n[4], &n[5], &consumed) == 6) {
      bool in_range = true;
      for (int v : n) in_range = in_range && v >= 0 && v <= 255;
      // Gives up instead of trying the next position: "300,0,0,1,4,5" would otherwise be read from
      // its second digit as "00,0,0,1,4,5" and pass.
      if (!in_range) return false;
      std::memcpy(numbers, n, sizeof n);
      return true;
    }
  }
  return false;
}

char* Plix_ftp_parse_pwd(const char* text, bool* quoted) {
  *quoted = text[0] == '"';
  if (!*quoted) return nullptr;
  std::size_t length = std::strlen(text);
  // Unquoting never lengthens the text, so its own length plus the NUL is enough. The caller owns
  // the result; "/a""b" in quotes yields /a"b.
  auto* out = static_cast<char*>(Plix_cmalloc(length + 1));
  if (!out) return nullptr;
  char* put = out;
  // The line end is never part of the path.
  for (const char* p = text + 1; *p && *p != '\r' && *p != '\n'; ++p) {
    if (*p == '"') {
      if (p[1] == '"') {
        *put++ = '"';
        ++p;
        continue;
      }
      break;
    }
    *put++ = *p;
  }
  *put = '\0';
  return out;
}

plix_off_t Plix_ftp_size_from_150(const char* text) {
  const char* bytes = std::strstr(text, " bytes");
  if (!bytes) return -1;
  const char* p = bytes;
  while (p > text && is_digit(p[-1])) --p;
  // Requires at least one digit directly before " bytes" and an opening parenthesis directly
  // before the digits. "(1234 bytes)" passes, "about 1234 bytes" gives -1.
  if (p == bytes || p == text || p[-1] != '(') return -1;
  char* end = nullptr;
  long long size = std::strtoll(p, &end, 0);
  if (size < 0) return -1;
  return static_cast<plix_off_t>(size);
}

void Plix_ftp_parse_port_option(const char* option, FtpPortChoice* choice) {
  choice->address[0] = '\0';
  choice->low = choice->high = 0;
  // A null, empty or one-character option leaves the defaults set above: no address and any port.
  if (!option || std::strlen(option) <= 1) return;

  const char* port_part = nullptr;
  const std::size_t cap = sizeof choice->address - 1;
  auto copy_address = [&](const char* from, std::size_t length) {
    if (length > cap) length = cap;
    std::memcpy(choice->address, from, length);
    choice->address[length] = '\0';
  };

  if (option[0] == '[') {
    const char* close = std::strchr(option, ']');
    if (close) {
      copy_address(option + 1, static_cast<std::size_t>(close - option - 1));
      // The search starts at the bracket, so the colons inside an IPv6 address are not taken for
      // the port separator. "[::1]:5000-5010" gives "::1" and 5000 to 5010.
      port_part = std::strchr(close, ':');
    } else {
      copy_address(option + 1, std::strlen(option + 1));
    }
  } else if (option[0] == ':') {
    port_part = option;
  } else {
    const char* colon = std::strchr(option, ':');
    struct in6_addr v6;
    if (!colon) {
      copy_address(option, std::strlen(option));
    } else if (std::strlen(option) <= cap &&
               inet_pton(AF_INET6, option, &v6) == 1) {
      copy_address(option, std::strlen(option));
    } else {
      copy_address(option, static_cast<std::size_t>(colon - option));
      port_part = colon;
    }
  }

  if (port_part) {
    const char* p = port_part + 1;
    unsigned low = 0;
    unsigned high = 0;
    // A single port makes a range of one: ":5000" gives 5000 to 5000, and so does ":5000-", where
    // no number follows the dash.
    if (read_port_number(p, &low)) {
      high = low;
      if (*p == '-') {
        ++p;
        if (!read_port_number(p, &high)) high = low;
      }
    }
    // A reversed range falls back to any port. So does "5000-70000", whose upper end was read as
    // 0.
    if (high < low) low = high = 0;
    choice->low = low;
    choice->high = high;
  }
}
