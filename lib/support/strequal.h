#ifndef PLIX_LIB_SUPPORT_STREQUAL_H
#define PLIX_LIB_SUPPORT_STREQUAL_H
// ASCII case handling for protocol keywords and header names. Only a..z
// and A..Z are folded, so the results never depend on the process locale.
// Used throughout the library wherever a keyword or header name is
// matched. The public plix_strequal and plix_strnequal (plix/plix.h) use
// the C library's comparison instead. Pure functions: safe from any thread.

#include <cstddef>

// Returns the ASCII upper case of c; every other byte value is unchanged.
// Inline: the comparisons below call it for every character.
inline char Plix_raw_toupper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when a and b are equal ignoring ASCII case, ending together.
bool Plix_raw_equal(const char* a, const char* b);

// True when the first n characters of a and b are equal ignoring ASCII
// case, or when both texts end at the same place before n.
bool Plix_raw_nequal(const char* a, const char* b, std::size_t n);

// Copies at most n characters of src to dest upper-cased, stopping after
// the terminating zero; dest is not terminated when src is n or longer.
void Plix_strntoupper(char* dest, const char* src, std::size_t n);

#endif  // PLIX_LIB_SUPPORT_STREQUAL_H
