/*
 * Turns a string into its gzip, zlib, raw deflate, Brotli or Zstandard form in one call, with the
 * whole input in memory and the output buffer sized beforehand from the library's own bound. The
 * three zlib forms share one routine and differ only in the window argument. Each codec exists
 * only under its PLIX_HAVE macro, so callers need the same guards. A separate generator, free of
 * any codec, supplies repeatable text to encode.
 */
#ifndef PLIX_TESTS_HTTP_CODEC_FIXTURES_H
#define PLIX_TESTS_HTTP_CODEC_FIXTURES_H
// Encoders for content-decoding tests: the same libraries the decoders use,
// in their compressing direction, so that fixtures are made at run time
// from chosen plain texts.

#include <string>

#ifdef PLIX_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef PLIX_HAVE_BROTLI
#include <brotli/encode.h>
#endif
#ifdef PLIX_HAVE_ZSTD
#include <zstd.h>
#endif

namespace plixtest {

#ifdef PLIX_HAVE_ZLIB
// window_bits: 31 gzip, 15 zlib wrapper, -15 raw deflate.
inline std::string deflate_with(const std::string& in, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cut to the bytes really written; leftover zero padding would reach a decoder as trailing data.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
inline std::string gzip(const std::string& in) { return deflate_with(in, 31); }
inline std::string zlib_deflate(const std::string& in) { return deflate_with(in, 15); }
inline std::string raw_deflate(const std::string& in) { return deflate_with(in, -15); }
#endif

#ifdef PLIX_HAVE_BROTLI
inline std::string brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  // size goes in as the buffer's capacity and comes back as the compressed length.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}
#endif

#ifdef PLIX_HAVE_ZSTD
inline std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}
#endif

// Text that compresses, but not to nothing: numbered lines of words.
inline std::string sample_text(std::size_t size) {
  static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta",
                                       "echo",  "fox",   "golf",    "hotel"};
  std::string out;
  // The fixed seed gives the same text on every run, so a failing cut or length can be reproduced.
  unsigned seed = 7;
  for (unsigned line = 0; out.size() < size; ++line) {
    out += std::to_string(line) + ":";
    for (int w = 0; w < 9; ++w) {
      seed = seed * 1103515245u + 12345u;
      out += ' ';
      // Takes bits 16 to 18, because the low bits of such a generator repeat after a few steps.
      out += kWords[(seed >> 16) % 8];
    }
    out += '\n';
  }
  // The loop ends on a whole line, usually past the target, so the last line may be cut mid-word.
  out.resize(size);
  return out;
}

}  // namespace plixtest

#endif  // PLIX_TESTS_HTTP_CODEC_FIXTURES_H
