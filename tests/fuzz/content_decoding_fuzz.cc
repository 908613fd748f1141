// libFuzzer target for the content decoders. The first input byte chooses
// up to three codings (two bits each, 0 = none) and the second the piece
// size and whether the sink pauses now and then; the rest is fed through
// the chain piece by piece, with resumes after pauses, and then finished.
// Output pieces may never exceed 16 KiB, and a write that returned OK
// leaves nothing pending.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "easy_handle.h"
#include "http/content_encoding.h"

namespace {

// Enough to see through any stacking, small enough to stay fast.
constexpr std::size_t kOutputCap = 64u << 20;

struct Sink {
  std::size_t total = 0;
  unsigned calls = 0;
  bool pausing = false;
};

PLIXcode sink(void* arg, char*, std::size_t length, bool* paused) {
  auto* s = static_cast<Sink*>(arg);
  if (length == 0 || length > kBufferSize) std::abort();
  s->total += length;
  *paused = s->pausing && (++s->calls % 5 == 0);
  return s->total > kOutputCap ? PLIXE_WRITE_FAILED : PLIXE_OK;
}

const ContentCoding kCodings[] = {CODING_IDENTITY, CODING_GZIP, CODING_DEFLATE,
                                  CODING_BR, CODING_ZSTD};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  Sink out;
  out.pausing = bytes[1] & 1;
  const std::size_t piece = (static_cast<std::size_t>(bytes[1]) >> 1) * 37 + 1;
  DecoderChain* chain = Plix_decoder_chain_create(sink, &out);
  if (!chain) return 0;
  for (int i = 0; i < 3; ++i) {
    ContentCoding coding = kCodings[1 + ((bytes[0] >> (2 * i)) & 3)];
    if (i > 0 && !((bytes[0] >> 6) & (1 << (i - 1)))) break;
    if (Plix_decoder_chain_add(chain, coding) == PLIXE_UNKNOWN_ENCODING) continue;
  }
  const char* input = reinterpret_cast<const char*>(bytes + 2);
  size -= 2;
  DecodeResult r = DECODE_OK;
  for (std::size_t at = 0; at < size && (r == DECODE_OK || r == DECODE_PAUSED);) {
    std::size_t n = size - at < piece ? size - at : piece;
    r = Plix_decoder_chain_write(chain, input + at, n);
    at += n;
    while (r == DECODE_PAUSED) r = Plix_decoder_chain_resume(chain);
    if (r == DECODE_OK && Plix_decoder_chain_pending(chain)) std::abort();
  }
  if (r == DECODE_OK) Plix_decoder_chain_finish(chain);
  Plix_decoder_chain_destroy(chain);
  return 0;
}
