// Percent-encoding (every byte but letters and digits) and its inverse.

#include "support/escape.h"

#include <climits>
#include <cstring>

#include "support/memory.h"

namespace {

// Returns the value of an ASCII hex digit, or -1.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for the bytes copied unchanged when escaping: ASCII letters and
// digits, whatever the process locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

extern "C" PLIX_EXTERN char* plix_easy_escape(PLIX* /*handle*/,
                                              const char* text, int length) {
  if (!text || length < 0) return nullptr;
  std::size_t in_length =
      length ? static_cast<std::size_t>(length) : std::strlen(text);

  // Starts at one byte per input byte and doubles when an escape would
  // not fit, so mostly-plain texts stay small.
  std::size_t capacity = in_length + 1;
  std::size_t needed = capacity;
  char* out = static_cast<char*>(Plix_cmalloc(capacity));
  if (!out) return nullptr;

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t put = 0;
  for (std::size_t i = 0; i < in_length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_unreserved(c)) {
      out[put++] = static_cast<char>(c);
      continue;
    }
    needed += 2;
    if (needed > capacity) {
      std::size_t grown = capacity;
      while (grown < needed) {
        if (grown > static_cast<std::size_t>(-1) / 2) {
          Plix_cfree(out);
          return nullptr;
        }
        grown *= 2;
      }
      char* bigger = static_cast<char*>(Plix_crealloc(out, grown));
      if (!bigger) {
        Plix_cfree(out);
        return nullptr;
      }
      out = bigger;
      capacity = grown;
    }
    out[put++] = '%';
    out[put++] = kHex[c >> 4];
    out[put++] = kHex[c & 0x0f];
  }
  out[put] = '\0';
  return out;
}

extern "C" PLIX_EXTERN char* plix_escape(const char* text, int length) {
  return plix_easy_escape(nullptr, text, length);
}

extern "C" PLIX_EXTERN char* plix_easy_unescape(PLIX* /*handle*/,
                                                const char* text, int length,
                                                int* out_length) {
  if (!text || length < 0) return nullptr;
  std::size_t in_length =
      length ? static_cast<std::size_t>(length) : std::strlen(text);
  // The decoded length is reported as an int; a decoded text is never
  // longer than its input.
  if (in_length > static_cast<std::size_t>(INT_MAX)) return nullptr;

  char* out = static_cast<char*>(Plix_cmalloc(in_length + 1));
  if (!out) return nullptr;

  std::size_t put = 0;
  for (std::size_t i = 0; i < in_length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < in_length) {
      int high = hex_value(static_cast<unsigned char>(text[i + 1]));
      int low = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        c = static_cast<unsigned char>(high << 4 | low);
        i += 2;
      }
    }
    out[put++] = static_cast<char>(c);
  }
  out[put] = '\0';
  if (out_length) *out_length = static_cast<int>(put);
  return out;
}

extern "C" PLIX_EXTERN char* plix_unescape(const char* text, int length) {
  return plix_easy_unescape(nullptr, text, length, nullptr);
}
