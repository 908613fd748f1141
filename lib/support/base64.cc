// Base64 encoding and decoding.

#include "support/base64.h"

#include <cstdint>
#include <cstring>

#include "support/memory.h"

namespace {

// Converts bytes to Base64 text and back, three bytes to four characters at a time. Encoding
// indexes this table with 6-bit values, and sextet is its inverse, so the two must agree on order.
// Decoding first measures the text up to the padding, then turns each group into 24 bits through
// decode_quantum and splits those into bytes.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of an alphabet character, or -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Folds four characters into 24 bits, most significant first. '=' shifts
// in zero bits; anything outside the alphabet is dropped without a shift.
std::uint32_t decode_quantum(const char* group) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(group[i]);
    int value = sextet(c);
    if (value >= 0)
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    else if (c == '=')
      bits <<= 6;
  }
  return bits;
}

}  // namespace

std::size_t Plix_base64_encode(EasyHandle* /*data*/, const char* input,
                               std::size_t length, char** out) {
  *out = nullptr;
  if (length == 0) length = std::strlen(input);
  // length * 4 / 3 + 4 must not wrap.
  if (length > (static_cast<std::size_t>(-1) - 4) / 4) return 0;

  // Four characters per started group plus the terminator always fit: length 1 gives 5 bytes,
  // length 4 gives 9.
  char* text = static_cast<char*>(Plix_cmalloc(length * 4 / 3 + 4));
  if (!text) return 0;

  const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
  char* put = text;
  while (length > 0) {
    // Zeroed so that the bits missing from a short last group encode as zero.
    unsigned char group[3] = {0, 0, 0};
    std::size_t taken = length < 3 ? length : 3;
    for (std::size_t i = 0; i < taken; ++i) group[i] = in[i];
    in += taken;
    length -= taken;

    // For example, the two bytes "Ma" (0x4d 0x61) give the indexes 19, 22 and 4, so the text is
    // "TWE=".
    put[0] = kAlphabet[group[0] >> 2];
    put[1] = kAlphabet[((group[0] & 0x03) << 4) | (group[1] >> 4)];
    put[2] = taken > 1 ? kAlphabet[((group[1] & 0x0f) << 2) | (group[2] >> 6)]
                       : '=';
    put[3] = taken > 2 ? kAlphabet[group[2] & 0x3f] : '=';
    put += 4;
  }
  *put = '\0';
  *out = text;
  return static_cast<std::size_t>(put - text);
}

std::size_t Plix_base64_decode(const char* text, unsigned char** out) {
  *out = nullptr;

  std::size_t length = 0;
  while (text[length] && text[length] != '=') ++length;
  std::size_t padding = 0;
  if (text[length] == '=') {
    padding = 1;
    // Reading one past the first '=' stays inside the text, since at worst it is the terminator.
    if (text[length + 1] == '=') padding = 2;
  }

  // Only whole groups count; the characters read below all lie within the
  // length + padding characters just measured.
  std::size_t quantums = (length + padding) / 4;
  if (quantums == 0) return 0;

  // "TWE=" has length 3 and padding 1, hence one group and 3 - 1 = 2 bytes.
  std::size_t size = quantums * 3 - padding;
  unsigned char* bytes = static_cast<unsigned char*>(Plix_cmalloc(size + 4));
  if (!bytes) return 0;

  unsigned char* put = bytes;
  const char* group = text;
  // Stops before the last group, which is handled apart because padding may shorten it.
  for (std::size_t i = 0; i + 1 < quantums; ++i, group += 4) {
    std::uint32_t bits = decode_quantum(group);
    *put++ = static_cast<unsigned char>(bits >> 16);
    *put++ = static_cast<unsigned char>(bits >> 8);
    *put++ = static_cast<unsigned char>(bits);
  }
  std::uint32_t bits = decode_quantum(group);
  const unsigned char last[3] = {static_cast<unsigned char>(bits >> 16),
                                 static_cast<unsigned char>(bits >> 8),
                                 static_cast<unsigned char>(bits)};
  // With "TWE=" the bits are 0x4d6100, and the padding drops the final zero byte.
  for (std::size_t i = 0; i < 3 - padding; ++i) *put++ = last[i];
  *put = 0;

  *out = bytes;
  return size;
}
