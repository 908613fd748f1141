// Locale-independent ASCII case folding and comparison, and the public
// comparisons that follow the C library.

#include "support/strequal.h"

#include <strings.h>

#include <cstdint>

#include "plix/plix.h"

bool Plix_raw_nequal(const char* a, const char* b, std::size_t n) {
  for (; n; --n, ++a, ++b) {
    const char ca = *a;
    const char cb = *b;
    if (ca == cb) {
      if (!ca) return true;  // both ended here
      continue;
    }
    // A difference, or one text ending before the other.
    if (Plix_raw_toupper(ca) != Plix_raw_toupper(cb)) return false;
  }
  return true;
}

// Both texts end at their NUL or differ before: no length bounds them.
bool Plix_raw_equal(const char* a, const char* b) { return Plix_raw_nequal(a, b, SIZE_MAX); }

void Plix_strntoupper(char* dest, const char* src, std::size_t n) {
  if (n == 0) return;
  do {
    *dest++ = Plix_raw_toupper(*src);
  } while (*src++ && --n);
}

extern "C" PLIX_EXTERN int plix_strequal(const char* a, const char* b) {
  return strcasecmp(a, b) == 0;
}

extern "C" PLIX_EXTERN int plix_strnequal(const char* a, const char* b,
                                          size_t n) {
  return strncasecmp(a, b, n) == 0;
}
