#ifndef PLIX_TOOL_TEXT_H
#define PLIX_TOOL_TEXT_H
// ASCII text helpers of the plix program: case-insensitive comparison and
// character classes that do not depend on the process locale (the program
// calls setlocale, so the C library's versions would). Header only.

#include <cstddef>

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the first n characters of a and b are equal ignoring ASCII case;
// a shorter text only equals a text that ends at the same place.
inline bool ascii_nequal(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

inline bool ascii_equal(const char *a, const char *b) {
  for (;; a++, b++) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
    if (!*a) return true;
  }
}

// White space as the C locale defines it.
inline bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

#endif  // PLIX_TOOL_TEXT_H
