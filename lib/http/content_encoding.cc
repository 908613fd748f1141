// Content decoding: the decoder chain over zlib, brotli and zstd, and the
// glue between the chain, the header parser and the body delivery.

#include "http/content_encoding.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "core/connection.h"
#include "core/handler.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "options.h"
#include "support/memory.h"
#include "support/strequal.h"

#ifdef PLIX_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef PLIX_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef PLIX_HAVE_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // the custom-allocator constructor
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace {

// Output buffer of each decoder: a few pieces at a time keep the calls into
// the codec libraries few. The sink gets pieces of at most kSinkPiece.
constexpr std::size_t kStageBuffer = 4 * kBufferSize;
// A full stage buffer therefore reaches the sink in four calls, and the sink can pause between
// them.
constexpr std::size_t kSinkPiece = kBufferSize;
// The largest zstd window accepted: 8 MiB, the limit for the zstd content
// coding, which bounds the decoder's memory.
constexpr int kZstdWindowLogMax = 23;

// Serves both the error messages and the list of supported codings. A value without a case,
// CODING_UNKNOWN included, reads as "identity".
const char* coding_name(ContentCoding coding) {
  switch (coding) {
    case CODING_GZIP: return "gzip";
    case CODING_DEFLATE: return "deflate";
    case CODING_BR: return "br";
    case CODING_ZSTD: return "zstd";
    default: return "identity";
  }
}

// Settled by the build's macros. Identity gives false like an unknown coding, so a caller has to
// drop identity before asking, as Plix_unencode_header does.
bool built_in(ContentCoding coding) {
  switch (coding) {
#ifdef PLIX_HAVE_ZLIB
    case CODING_GZIP:
    case CODING_DEFLATE:
      return true;
#endif
#ifdef PLIX_HAVE_BROTLI
    case CODING_BR:
      return true;
#endif
#ifdef PLIX_HAVE_ZSTD
    case CODING_ZSTD:
      return true;
#endif
    default:
      return false;
  }
}

// How one decoding step ended.
enum StepStatus { STEP_OK, STEP_BAD_DATA, STEP_NO_MEMORY };

// One decoder together with its output buffer. The next stage, or the sink, reads straight from
// that buffer and moves out_pos forward; the decoder runs again only when the buffer is drained,
// because each run writes from its start.
struct Stage {
  ContentCoding coding = CODING_IDENTITY;
  char* out = nullptr;         // kStageBuffer bytes
  std::size_t out_pos = 0;     // output not yet taken: [out_pos, out_len)
  std::size_t out_len = 0;
  bool more = false;           // may have output without further input
  // Goes back to false when another gzip member or zstd frame begins. Plix_decoder_chain_finish
  // requires it of each stage.
  bool ended = false;          // the coded stream (or gzip member) is complete
  bool fed = false;            // input has arrived
#ifdef PLIX_HAVE_ZLIB
  z_stream z{};
  // Tells stage_destroy whether inflateEnd is due. For deflate it stays false until two bytes have
  // been seen.
  bool z_ready = false;        // inflate is initialised
  unsigned char head[2] = {};  // deflate: the first bytes, until the form is known
  std::size_t head_len = 0;
  // How many bytes of head inflate has taken. While this is below head_len, inflate reads from
  // head and the stage's real input waits.
  std::size_t head_fed = 0;
#endif
#ifdef PLIX_HAVE_BROTLI
  BrotliDecoderState* br = nullptr;
#endif
#ifdef PLIX_HAVE_ZSTD
  ZSTD_DCtx* zs = nullptr;
#endif
};

// Allocation hooks of the codec libraries: the library's memory functions.
#ifdef PLIX_HAVE_ZLIB
voidpf z_alloc(voidpf, uInt items, uInt size) {
  // Dividing avoids a product that wraps: with a 32-bit size_t, 65536 items of 65536 bytes would
  // come to 0. The test of size keeps the division from dividing by zero.
  if (size && items > static_cast<std::size_t>(-1) / size) return Z_NULL;
  return Plix_cmalloc(static_cast<std::size_t>(items) * size);
}
void z_free(voidpf, voidpf address) { Plix_cfree(address); }
#endif
#if defined(PLIX_HAVE_BROTLI) || defined(PLIX_HAVE_ZSTD)
// malloc(0) may return null, which a codec would take for a failure, so at least one byte is
// requested.
void* codec_alloc(void*, std::size_t size) { return Plix_cmalloc(size ? size : 1); }
void codec_free(void*, void* address) { Plix_cfree(address); }
#endif

}  // namespace

// Stages run from the wire to the application: stages[0] reads the input window and stages[count -
// 1] feeds the sink. The chain owns its stages and the kept buffer, but not sink_arg. Input is
// either decoded straight from the caller's buffer or, after a pause, held in kept until a resume.
struct DecoderChain {
  DecodeSink sink = nullptr;
  void* sink_arg = nullptr;
  Stage* stages[kMaxContentCodings] = {};
  int count = 0;
  // Set just for the length of a pump and cleared after it, since it may point into the caller's
  // buffer.
  const unsigned char* in = nullptr;   // stage 0's input window
  std::size_t in_len = 0;
  char* kept = nullptr;                // input waiting for a resume
  std::size_t kept_len = 0;
  std::size_t kept_cap = 0;
  // Set by pump_once when the sink asks for a pause and cleared by Plix_decoder_chain_resume.
  // While it is set, writes are stored and not decoded.
  bool paused = false;
  bool busy = false;                   // inside pump (the sink may call back)
  // Lets Plix_decoder_chain_finish tell an empty body, which is accepted, from one that was cut
  // short.
  bool fed = false;                    // any input has arrived
  char error[160] = {};
};

namespace {

// Writes the chain's error text and returns STEP_BAD_DATA, so that a step can fail in one
// statement. With "invalid", a gzip stage and the detail "incorrect data check" the text is
// "Content decoding failed: invalid gzip (incorrect data check)"; a null detail drops the
// parentheses too.
StepStatus bad(DecoderChain& c, const Stage& s, const char* what,
               const char* detail) {
  plix_msnprintf(c.error, sizeof c.error, "Content decoding failed: %s %s%s%s%s",
                 what, coding_name(s.coding), detail ? " (" : "",
                 detail ? detail : "", detail ? ")" : "");
  return STEP_BAD_DATA;
}

#ifdef PLIX_HAVE_ZLIB
// Whether two bytes open a zlib stream (RFC 1950): deflate method, a
// window of at most 32 KiB, and the check bits.
bool zlib_header(const unsigned char* b) {
  // For the common opening 0x78 0x9c the low nibble is 8, the high nibble is 7, and 0x789c is
  // 30876, which is 996 * 31, so the check holds.
  return (b[0] & 0x0f) == 8 && (b[0] >> 4) <= 7 &&
         ((static_cast<unsigned>(b[0]) << 8) | b[1]) % 31 == 0;
}

// Makes at most one call to inflate and leaves the looping to pump_once. Before that call it
// settles the form of a deflate stream and deals with a stream that has already ended. The input
// cursor moves by what was taken, and s.more says whether to run again without new input.
StepStatus inflate_step(DecoderChain& c, Stage& s, const unsigned char** in,
                        std::size_t* in_len, unsigned char* out,
                        std::size_t* produced) {
  // Only deflate can get here unready, as stage_create has initialised inflate for gzip.
  if (s.coding == CODING_DEFLATE && !s.z_ready) {
    // The zlib wrapper or the raw form: the first two bytes tell.
    while (s.head_len < 2 && *in_len) {
      // The bytes are copied into the stage because the two may arrive in separate writes, and the
      // first caller's buffer may be gone by the second.
      s.head[s.head_len++] = **in;
      ++*in;
      --*in_len;
    }
    // Form still unknown. The byte taken counts as progress in run_stage, so waiting here is not
    // mistaken for a stuck decoder.
    if (s.head_len < 2) {
      s.more = false;
      return STEP_OK;
    }
    // Negative window bits make zlib expect raw deflate, without the zlib header and checksum.
    int bits = zlib_header(s.head) ? MAX_WBITS : -MAX_WBITS;
    s.z.zalloc = z_alloc;
    s.z.zfree = z_free;
    s.z.opaque = nullptr;
    int rc = inflateInit2(&s.z, bits);
    if (rc == Z_MEM_ERROR) return STEP_NO_MEMORY;
    if (rc != Z_OK) return bad(c, s, "cannot start", nullptr);
    s.z_ready = true;
    s.more = true;  // the two bytes are fed next
    return STEP_OK;
  }
  // An ended stream with no further input is simply idle. With more input, gzip may go on with a
  // new member, but for deflate the extra bytes are an error.
  if (s.ended) {
    if (*in_len == 0) {
      s.more = false;
      return STEP_OK;
    }
    if (s.coding != CODING_GZIP)
      return bad(c, s, "data after the end of the", "stream");
    // Another gzip member follows.
    if (inflateReset(&s.z) != Z_OK) return bad(c, s, "cannot restart", nullptr);
    s.ended = false;
  }
  // The two bytes held back are a separate piece of memory, so they get a call of their own; *in
  // is left alone until a later run.
  const bool from_head = s.head_fed < s.head_len;
  s.z.next_in = const_cast<Bytef*>(from_head ? s.head + s.head_fed : *in);
  s.z.avail_in = static_cast<uInt>(from_head ? s.head_len - s.head_fed : *in_len);
  s.z.next_out = out;
  s.z.avail_out = static_cast<uInt>(kStageBuffer);
  // inflate counts avail_in down, so the difference gives the bytes it took.
  const uInt before = s.z.avail_in;
  int rc = inflate(&s.z, Z_NO_FLUSH);
  const std::size_t used = before - s.z.avail_in;
  if (from_head) {
    s.head_fed += used;
  } else {
    *in += used;
    *in_len -= used;
  }
  *produced = kStageBuffer - s.z.avail_out;
  switch (rc) {
    case Z_STREAM_END:
      s.ended = true;
      s.more = s.head_fed < s.head_len;
      return STEP_OK;
    case Z_OK:
      // A full buffer may mean that inflate holds back more output. If the output happened to fit
      // exactly, the next call can make no progress, returns Z_BUF_ERROR and clears the flag.
      s.more = s.z.avail_out == 0 || s.head_fed < s.head_len;
      return STEP_OK;
    case Z_BUF_ERROR:  // no progress was possible: wait for input
      s.more = false;
      return STEP_OK;
    case Z_MEM_ERROR:
      return STEP_NO_MEMORY;
    // Takes in corrupt data and also a stream that wants a preset dictionary (Z_NEED_DICT). The
    // fixed text stands in when zlib has set no message.
    default:
      return bad(c, s, "invalid", s.z.msg ? s.z.msg : "corrupt data");
  }
}
#endif

#ifdef PLIX_HAVE_BROTLI
// Makes one decoder call and copies its moved cursors back to the caller. A body holds a single
// brotli stream, so input after the end is an error and does not start a new stream as it does for
// gzip and zstd.
StepStatus brotli_step(DecoderChain& c, Stage& s, const unsigned char** in,
                       std::size_t* in_len, unsigned char* out,
                       std::size_t* produced) {
  if (s.ended) {
    s.more = false;
    if (*in_len) return bad(c, s, "data after the end of the", "stream");
    return STEP_OK;
  }
  std::size_t avail_in = *in_len;
  const std::uint8_t* next_in = *in;
  std::size_t avail_out = kStageBuffer;
  std::uint8_t* next_out = out;
  BrotliDecoderResult r = BrotliDecoderDecompressStream(
      s.br, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  *in = next_in;
  *in_len = avail_in;
  *produced = kStageBuffer - avail_out;
  switch (r) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      s.ended = true;
      s.more = false;
      // Catches trailing bytes that came in the same piece as the end of the stream; those of a
      // later piece meet the check at the top.
      if (avail_in) return bad(c, s, "data after the end of the", "stream");
      return STEP_OK;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      s.more = true;
      return STEP_OK;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      s.more = false;
      return STEP_OK;
    default: {
      BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(s.br);
      // Brotli's error codes are negative, so the range runs downwards: ALLOC_CONTEXT_MODES is the
      // upper end and ALLOC_BLOCK_TYPE_TREES the lower.
      if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
          code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES)
        return STEP_NO_MEMORY;
      const char* text = BrotliDecoderErrorString(code);
      // A leading underscore in the library's error name is left out of the message.
      if (text && *text == '_') ++text;
      return bad(c, s, "invalid", text);
    }
  }
}
#endif

#ifdef PLIX_HAVE_ZSTD
// ZSTD_decompressStream moves on to a following frame by itself, so nothing is reset here; the
// step just tracks whether the latest frame is complete.
StepStatus zstd_step(DecoderChain& c, Stage& s, const unsigned char** in,
                     std::size_t* in_len, unsigned char* out,
                     std::size_t* produced) {
  ZSTD_inBuffer input{*in, *in_len, 0};
  ZSTD_outBuffer output{out, kStageBuffer, 0};
  std::size_t r = ZSTD_decompressStream(s.zs, &output, &input);
  *in += input.pos;
  *in_len -= input.pos;
  *produced = output.pos;
  // Errors come back as special values of the same size_t, so they are sorted out before r is read
  // as a progress hint.
  if (ZSTD_isError(r)) {
    if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) return STEP_NO_MEMORY;
    return bad(c, s, "invalid", ZSTD_getErrorName(r));
  }
  // A frame is complete when the call returns 0; a call that moved nothing
  // cannot have started a new frame.
  if (r == 0)
    s.ended = true;
  else if (input.pos || output.pos)
    s.ended = false;
  // A full buffer may leave decoded data inside the library. When the data fitted exactly, the
  // extra run yields nothing, and the flag clears because the buffer is then not full.
  s.more = output.pos == output.size;
  return STEP_OK;
}
#endif

// Picks the decoder by coding. *produced is zeroed here because inflate_step has early returns
// that do not set it.
StepStatus step(DecoderChain& c, Stage& s, const unsigned char** in,
                std::size_t* in_len, unsigned char* out, std::size_t* produced) {
  *produced = 0;
  switch (s.coding) {
#ifdef PLIX_HAVE_ZLIB
    case CODING_GZIP:
    case CODING_DEFLATE:
      return inflate_step(c, s, in, in_len, out, produced);
#endif
#ifdef PLIX_HAVE_BROTLI
    case CODING_BR:
      return brotli_step(c, s, in, in_len, out, produced);
#endif
#ifdef PLIX_HAVE_ZSTD
    case CODING_ZSTD:
      return zstd_step(c, s, in, in_len, out, produced);
#endif
    // Plix_decoder_chain_add takes built-in codings only, so a stage of the chain does not get
    // here.
    default:
      (void)c;
      (void)in;
      (void)in_len;
      (void)out;
      return STEP_BAD_DATA;
  }
}

// Also takes a stage that stage_create left half built: each codec is released only if it was set
// up. The codec goes before the Stage, which holds zlib's state.
void stage_destroy(Stage* s) {
  if (!s) return;
#ifdef PLIX_HAVE_ZLIB
  if (s->z_ready) inflateEnd(&s->z);
#endif
#ifdef PLIX_HAVE_BROTLI
  if (s->br) BrotliDecoderDestroyInstance(s->br);
#endif
#ifdef PLIX_HAVE_ZSTD
  if (s->zs) ZSTD_freeDCtx(s->zs);
#endif
  Plix_cfree(s->out);
  plix::destroy(s);
}

// Makes the decoder of one coding; PLIXE_NO_MEMORY or PLIXE_OK.
PLIXcode stage_create(ContentCoding coding, Stage** out) {
  *out = nullptr;
  Stage* s = plix::create<Stage>();
  if (!s) return PLIXE_NO_MEMORY;
  s->coding = coding;
  s->out = static_cast<char*>(Plix_cmalloc(kStageBuffer));
  // A failed buffer makes the cases below skip their codec setup, so both kinds of failure leave
  // through the one cleanup after the switch.
  bool ok = s->out != nullptr;
  switch (coding) {
#ifdef PLIX_HAVE_ZLIB
    case CODING_GZIP:
      if (ok) {
        s->z.zalloc = z_alloc;
        s->z.zfree = z_free;
        // 16 + window bits: the gzip wrapper only.
        ok = inflateInit2(&s->z, 16 + MAX_WBITS) == Z_OK;
        s->z_ready = ok;
      }
      break;
#endif
#ifdef PLIX_HAVE_BROTLI
    case CODING_BR:
      if (ok) {
        s->br = BrotliDecoderCreateInstance(codec_alloc, codec_free, nullptr);
        ok = s->br != nullptr;
      }
      break;
#endif
#ifdef PLIX_HAVE_ZSTD
    case CODING_ZSTD:
      if (ok) {
        // The custom allocator sends zstd's memory through the library's own functions. The window
        // limit must be in place before the first frame, since a frame's header says how large a
        // window it needs.
        s->zs = ZSTD_createDCtx_advanced(ZSTD_customMem{codec_alloc, codec_free, nullptr});
        ok = s->zs != nullptr &&
             !ZSTD_isError(ZSTD_DCtx_setParameter(s->zs, ZSTD_d_windowLogMax,
                                                  kZstdWindowLogMax));
      }
      break;
#endif
    default:
      break;  // deflate starts inflate once its first bytes are seen
  }
  // Each failure counts as lack of memory, a codec that refused its setup included.
  if (!ok) {
    stage_destroy(s);
    return PLIXE_NO_MEMORY;
  }
  *out = s;
  return PLIXE_OK;
}

bool stage_has_output(const Stage& s) { return s.out_pos < s.out_len; }

// Unread output rules a stage out, because a run would overwrite it. Otherwise the stage can run
// if it may have output left inside, or if there is input: the chain's window for stage 0, the
// previous stage's buffer for the others.
bool runnable(const DecoderChain& c, int k) {
  const Stage& s = *c.stages[k];
  if (stage_has_output(s)) return false;
  if (s.more) return true;
  return k == 0 ? c.in_len > 0 : stage_has_output(*c.stages[k - 1]);
}

// Runs one stage once and charges the input taken to its source, which is either the chain's
// window or the previous stage's out_pos. That advance is what in time drains the previous stage
// and lets it run again.
DecodeResult run_stage(DecoderChain& c, int k) {
  Stage& s = *c.stages[k];
  const unsigned char* in;
  std::size_t in_len;
  if (k == 0) {
    in = c.in;
    in_len = c.in_len;
  } else {
    Stage& prev = *c.stages[k - 1];
    in = reinterpret_cast<unsigned char*>(prev.out) + prev.out_pos;
    in_len = prev.out_len - prev.out_pos;
  }
  if (in_len) s.fed = true;
  // Saved now because the step overwrites s.more.
  const bool had_more = s.more;
  const unsigned char* p = in;
  std::size_t left = in_len;
  std::size_t produced = 0;
  StepStatus st =
      step(c, s, &p, &left, reinterpret_cast<unsigned char*>(s.out), &produced);
  const std::size_t used = in_len - left;
  if (k == 0) {
    c.in += used;
    c.in_len -= used;
  } else {
    c.stages[k - 1]->out_pos += used;
  }
  s.out_pos = 0;
  s.out_len = produced;
  if (st == STEP_NO_MEMORY) return DECODE_NO_MEMORY;
  if (st == STEP_BAD_DATA) return DECODE_BAD_DATA;
  // With input waiting and nothing moved, pump_once would choose this stage again without end, so
  // it is turned into an error. A stage that had more set is exempt: the run after an exactly
  // filled buffer may rightly yield nothing.
  if (!used && !produced && !had_more && !s.more && in_len) {
    bad(c, s, "no progress in", "stream");
    return DECODE_BAD_DATA;
  }
  return DECODE_OK;
}

// Moves data through the chain until the input is used up, the sink
// pauses or something fails. Output nearest the sink goes first, so each
// decoder holds at most one buffer of output.
DecodeResult pump_once(DecoderChain& c);

// The wrapper gives busy a single place to be cleared, whichever of pump_once's returns is taken.
DecodeResult pump(DecoderChain& c) {
  c.busy = true;
  DecodeResult r = pump_once(c);
  c.busy = false;
  return r;
}

// Each round either hands one piece to the sink or runs one stage, searched from the sink's end.
// With gzip feeding br, the br stage runs until the gzip stage's buffer is used up, and only then
// does gzip decode more. A small input that expands enormously thus still occupies one buffer per
// stage.
DecodeResult pump_once(DecoderChain& c) {
  for (;;) {
    Stage& last = *c.stages[c.count - 1];
    if (stage_has_output(last)) {
      if (c.paused) return DECODE_PAUSED;
      bool paused = false;
      std::size_t piece = last.out_len - last.out_pos;
      if (piece > kSinkPiece) piece = kSinkPiece;
      PLIXcode r = c.sink(c.sink_arg, last.out + last.out_pos, piece, &paused);
      // The sink's own code does not fit in a DecodeResult. deliver_decoded leaves it in
      // write_result, where decode_outcome picks it up.
      if (r != PLIXE_OK) return DECODE_SINK_FAILED;
      // Comes before the pause is looked at: a sink that pauses has still accepted this piece, and
      // it must not be delivered a second time after the resume.
      last.out_pos += piece;
      if (last.out_pos == last.out_len) last.out_pos = last.out_len = 0;
      if (paused) {
        c.paused = true;
        return DECODE_PAUSED;
      }
      continue;
    }
    int k = c.count - 1;
    while (k >= 0 && !runnable(c, k)) --k;
    // No stage can run, which means that the input is used up and the buffers are drained.
    if (k < 0) return DECODE_OK;
    DecodeResult r = run_stage(c, k);
    if (r != DECODE_OK) return r;
  }
}

// Appends to the kept input.
DecodeResult keep_bytes(DecoderChain& c, const unsigned char* input,
                        std::size_t length) {
  // Also keeps a null pointer with zero length away from memmove.
  if (!length) return DECODE_OK;
  // An unsigned sum that wraps ends up smaller than either part, which the next line tests.
  std::size_t need = c.kept_len + length;
  if (need < length) return DECODE_NO_MEMORY;
  if (need > c.kept_cap) {
    char* grown = static_cast<char*>(Plix_crealloc(c.kept, need));
    // The old buffer and its length still stand after a failed realloc, so bytes kept earlier are
    // not lost.
    if (!grown) return DECODE_NO_MEMORY;
    c.kept = grown;
    c.kept_cap = need;
  }
  // The input may lie inside the kept buffer itself (a resume that paused).
  std::memmove(c.kept + c.kept_len, input, length);
  c.kept_len = need;
  return DECODE_OK;
}

// Decodes from the kept input; what is left stays kept.
DecodeResult pump_kept(DecoderChain& c) {
  // The window is laid over the kept buffer itself. Even an empty window is worth a pass, as the
  // stages may hold output that a pause held up.
  c.in = reinterpret_cast<unsigned char*>(c.kept);
  c.in_len = c.kept_len;
  DecodeResult r = pump(c);
  // Something is left after a pause or a failure. If 600 of 1000 bytes were taken, the last 400
  // move to the front and kept_len becomes 400. The allocation stays for later use.
  std::size_t left = c.in_len;
  if (left && c.in != reinterpret_cast<unsigned char*>(c.kept))
    std::memmove(c.kept, c.in, left);
  c.kept_len = left;
  c.in = nullptr;
  c.in_len = 0;
  return r;
}

}  // namespace

const char* Plix_content_encodings_supported() {
  // Built on the first call, and C++ guarantees that this happens once even with several threads.
  // With the four codings present the text is "gzip, deflate, br, zstd", 23 characters and a NUL,
  // which fits the 40 bytes. Without a codec library the result is null.
  static const char* const kList = [] {
    static char list[40];
    std::size_t len = 0;
    for (ContentCoding coding : {CODING_GZIP, CODING_DEFLATE, CODING_BR, CODING_ZSTD}) {
      if (!built_in(coding)) continue;
      len += static_cast<std::size_t>(plix_msnprintf(
          list + len, sizeof list - len, "%s%s", len ? ", " : "", coding_name(coding)));
    }
    return len ? static_cast<const char*>(list) : nullptr;
  }();
  return kList;
}

// The name need not end in a NUL. A coding is recognised whether or not its decoder is built in;
// built_in answers that separately.
ContentCoding Plix_content_coding(const char* name, std::size_t length) {
  struct Known {
    const char* name;
    ContentCoding coding;
  };
  static const Known kKnown[] = {
      {"identity", CODING_IDENTITY}, {"gzip", CODING_GZIP},
      {"x-gzip", CODING_GZIP},       {"deflate", CODING_DEFLATE},
      {"br", CODING_BR},             {"zstd", CODING_ZSTD},
  };
  for (const Known& known : kKnown) {
    // Equal lengths are required first, or the two characters "gz" would match the start of
    // "gzip".
    if (std::strlen(known.name) == length && Plix_raw_nequal(name, known.name, length))
      return known.coding;
  }
  return CODING_UNKNOWN;
}

// The new chain has no stages, and in that form writes to it deliver nothing; the caller adds at
// least one coding before using it.
DecoderChain* Plix_decoder_chain_create(DecodeSink sink, void* sink_arg) {
  DecoderChain* c = plix::create<DecoderChain>();
  if (!c) return nullptr;
  c->sink = sink;
  c->sink_arg = sink_arg;
  return c;
}

// Accepts null, which Plix_unencode_cleanup relies on. It must not be called from inside the sink,
// because the running pump goes on using the chain when the sink returns.
void Plix_decoder_chain_destroy(DecoderChain* chain) {
  if (!chain) return;
  for (int i = 0; i < chain->count; ++i) stage_destroy(chain->stages[i]);
  Plix_cfree(chain->kept);
  plix::destroy(chain);
}

// Call it once per coding in the order of the header, before the first write. For "deflate, gzip"
// the stages become [deflate] and then [gzip, deflate], so the wire bytes meet gzip first. On an
// error the chain is unchanged.
PLIXcode Plix_decoder_chain_add(DecoderChain* chain, ContentCoding coding) {
  if (!built_in(coding)) return PLIXE_UNKNOWN_ENCODING;
  // Has to come before the memmove, which would otherwise shift the last pointer out of the array.
  if (chain->count == kMaxContentCodings) return PLIXE_BAD_CONTENT_ENCODING;
  Stage* s = nullptr;
  PLIXcode r = stage_create(coding, &s);
  if (r != PLIXE_OK) return r;
  // The coding listed last was applied last: it is undone first.
  std::memmove(chain->stages + 1, chain->stages,
               static_cast<std::size_t>(chain->count) * sizeof(Stage*));
  chain->stages[0] = s;
  ++chain->count;
  return PLIXE_OK;
}

// Stores input without decoding it. Plix_unencode_write uses this when the transfer is paused,
// even if the chain's own paused flag is not set.
DecodeResult Plix_decoder_chain_keep(DecoderChain* chain, const char* input,
                                     std::size_t length) {
  if (length) chain->fed = true;
  return keep_bytes(*chain, reinterpret_cast<const unsigned char*>(input), length);
}

// Takes one of three paths. A paused chain stores the input; one with kept bytes appends to them
// and decodes from there; otherwise decoding runs straight from the caller's buffer, and only what
// a pause leaves over is copied.
DecodeResult Plix_decoder_chain_write(DecoderChain* chain, const char* input,
                                      std::size_t length) {
  DecoderChain& c = *chain;
  if (c.count == 0) return DECODE_OK;
  if (length) c.fed = true;
  if (c.paused) return Plix_decoder_chain_keep(chain, input, length);
  // Bytes can be waiting without the chain being paused, after a direct Plix_decoder_chain_keep.
  // They are older than this input and have to be decoded first.
  if (c.kept_len) {
    DecodeResult r = keep_bytes(c, reinterpret_cast<const unsigned char*>(input), length);
    if (r != DECODE_OK) return r;
    return pump_kept(c);
  }
  c.in = reinterpret_cast<const unsigned char*>(input);
  c.in_len = length;
  DecodeResult r = pump(c);
  const unsigned char* rest = c.in;
  std::size_t left = c.in_len;
  c.in = nullptr;
  c.in_len = 0;
  // The caller's buffer is not ours after the return, so the undecoded rest is copied now. After a
  // failure it is dropped.
  if (r == DECODE_PAUSED && left) {
    DecodeResult k = keep_bytes(c, rest, left);
    if (k != DECODE_OK) return k;
  }
  return r;
}

DecodeResult Plix_decoder_chain_resume(DecoderChain* chain) {
  DecoderChain& c = *chain;
  // A resume from inside the sink (the application unpausing in its write
  // callback): the running pass goes on by itself.
  if (c.busy) return DECODE_OK;
  // Cleared before the pass, since pump_once refuses to deliver while it is set. If the sink
  // pauses again, the pass sets it anew and the rest stays kept.
  c.paused = false;
  if (c.count == 0) return DECODE_OK;
  return pump_kept(c);
}

// True while a resume could still give output: from kept input, from a stage's buffer or from
// inside a decoder. The input window need not be checked, as it is empty outside a pump.
bool Plix_decoder_chain_pending(const DecoderChain* chain) {
  if (chain->kept_len) return true;
  for (int i = 0; i < chain->count; ++i) {
    const Stage& s = *chain->stages[i];
    if (stage_has_output(s) || s.more) return true;
  }
  return false;
}

// Finds a body that was cut short: each stage must have reached the end of its stream. It looks at
// flags and decodes nothing, so the chain has to be drained first, as Plix_unencode_finish makes
// sure.
DecodeResult Plix_decoder_chain_finish(DecoderChain* chain) {
  DecoderChain& c = *chain;
  if (!c.fed) return DECODE_OK;  // an empty body: nothing was coded
  for (int i = 0; i < c.count; ++i) {
    const Stage& s = *c.stages[i];
    if (!s.ended) {
      bad(c, s, "the", "data ends before the end of its stream");
      return DECODE_BAD_DATA;
    }
  }
  return DECODE_OK;
}

const char* Plix_decoder_chain_error(const DecoderChain* chain) {
  return chain->error;
}

// ---- the glue -----------------------------------------------------------

namespace {

// The chain's sink: counts, applies the maximum file size and delivers.
PLIXcode deliver_decoded(void* arg, char* ptr, std::size_t length, bool* paused) {
  EasyHandle* data = static_cast<EasyHandle*>(arg);
  ContentCodingState& st = data->unencode;
  const plix_off_t max = data->set.max_filesize;
  // A maximum of 0 means no limit. The piece that would cross it is refused whole: with a limit of
  // 1000, 900 bytes decoded and a piece of 200, nothing of the piece is delivered and the count
  // stays at 900.
  if (max && st.decoded + static_cast<plix_off_t>(length) > max) {
    Plix_failf(data, "Maximum file size exceeded");
    st.write_result = PLIXE_SIZE_LIMIT;
    return PLIXE_SIZE_LIMIT;
  }
  st.decoded += static_cast<plix_off_t>(length);
  // The pause bit is read after this call and not before, because the application may pause or
  // unpause the transfer in its write callback.
  PLIXcode r = Plix_client_write_data(data, WRITE_TO_BODY, ptr, length);
  if (r != PLIXE_OK) st.write_result = r;
  *paused = (data->req.keepon & PAUSE_RECEIVING) != 0;
  return r;
}

// Turns a chain result into the transfer's result, reporting it once.
PLIXcode decode_outcome(EasyHandle* data, DecodeResult r) {
  ContentCodingState& st = data->unencode;
  switch (r) {
    case DECODE_OK:
    // A pause is no error for the transfer: the undelivered data waits in the chain for
    // Plix_unencode_resume.
    case DECODE_PAUSED:
      return PLIXE_OK;
    case DECODE_BAD_DATA:
      Plix_failf(data, "%s", Plix_decoder_chain_error(st.chain));
      st.write_result = PLIXE_BAD_CONTENT_ENCODING;
      return PLIXE_BAD_CONTENT_ENCODING;
    case DECODE_NO_MEMORY:
      st.write_result = PLIXE_NO_MEMORY;
      return PLIXE_NO_MEMORY;
    // The sink failed and has already stored its code in write_result; the general write error is
    // a fallback for when none was stored.
    default:
      return st.write_result != PLIXE_OK ? st.write_result : PLIXE_WRITE_FAILED;
  }
}

bool is_list_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Notes the codings of one header value and judges nothing, so the result is PLIXE_OK even for
// unknown names. Plix_unencode_start decides later whether they matter. Several header lines of
// one response add up to a single list.
PLIXcode Plix_unencode_header(EasyHandle* data, const char* value) {
  ContentCodingState& st = data->unencode;
  // Codings are tied to the response code that was current when they were read: those of a 401 are
  // discarded when the first such line of the following 200 arrives.
  if (st.block_code != data->req.httpcode) {
    // The first Content-Encoding line of this response.
    st.count = 0;
    st.too_many = false;
    st.unknown[0] = '\0';
    st.block_code = data->req.httpcode;
  }
  const char* p = value;
  while (*p && *p != '\r' && *p != '\n') {
    while (is_list_blank(*p) || *p == ',') ++p;
    const char* start = p;
    while (*p && *p != ',' && *p != '\r' && *p != '\n') ++p;
    // The element is trimmed at its end as well, so "gzip , br" gives "gzip" and "br".
    const char* end = p;
    while (end > start && is_list_blank(end[-1])) --end;
    const std::size_t len = static_cast<std::size_t>(end - start);
    // Empty elements, as in "gzip,,br" or after a trailing comma, are ignored.
    if (!len) continue;
    ContentCoding coding = Plix_content_coding(start, len);
    if (coding == CODING_IDENTITY) continue;
    // Also catches a known coding whose library is not built in. The first such name is kept for
    // the error message, cut to fit its buffer.
    if (!built_in(coding)) {
      if (!st.unknown[0]) {
        std::size_t n = len < sizeof st.unknown - 1 ? len : sizeof st.unknown - 1;
        std::memcpy(st.unknown, start, n);
        st.unknown[n] = '\0';
      }
      continue;
    }
    if (st.count == kMaxContentCodings)
      st.too_many = true;
    else
      st.codings[st.count++] = coding;
  }
  return PLIXE_OK;
}

// Builds the chain from the codings noted by Plix_unencode_header. The cases where the body is
// passed on as it came return first, so an unknown or overlong list is an error only if the body
// would have been decoded. Further calls with a chain in place do nothing.
PLIXcode Plix_unencode_start(Connection* conn) {
  EasyHandle* data = conn->owner;
  ContentCodingState& st = data->unencode;
  const TransferState& k = data->req;
  if (st.chain) return PLIXE_OK;
  if (!st.count && !st.too_many && !st.unknown[0]) return PLIXE_OK;
  if (st.block_code != k.httpcode) return PLIXE_OK;  // an interim response's
  // Decoded only when an encoding was asked for and decoding is on; a raw
  // chunked stream (transfer decoding off) cannot be decoded.
  if (!data->set.str[STRING_ENCODING] || data->set.http_ce_skip) return PLIXE_OK;
  if (!(conn->protocol_flags & SCHEME_HTTP) || k.ignorebody) return PLIXE_OK;
  if (k.chunked && data->set.http_te_skip) return PLIXE_OK;

  if (st.unknown[0]) {
    Plix_failf(data, "Unrecognized HTTP Content-Encoding: %s", st.unknown);
    return PLIXE_UNKNOWN_ENCODING;
  }
  if (st.too_many) {
    Plix_failf(data, "Content decoding failed: more than %d content codings",
               kMaxContentCodings);
    return PLIXE_BAD_CONTENT_ENCODING;
  }
  // At least one coding is noted by now, as the checks above have dealt with an empty list, an
  // unknown name and an overlong one, so codings[0] is set.
  if (data->resume_from && k.content_range) {
    // A part of a coded stream cannot be decoded on its own.
    Plix_failf(data,
               "Cannot resume: the response is compressed (Content-Encoding: "
               "%s); retry without asking for compression",
               coding_name(st.codings[0]));
    return PLIXE_BAD_CONTENT_ENCODING;
  }
  DecoderChain* chain = Plix_decoder_chain_create(deliver_decoded, data);
  if (!chain) return PLIXE_NO_MEMORY;
  for (int i = 0; i < st.count; ++i) {
    PLIXcode r = Plix_decoder_chain_add(chain, st.codings[i]);
    if (r != PLIXE_OK) {
      // The handle does not own the chain yet, so a failure has to destroy it here.
      Plix_decoder_chain_destroy(chain);
      return r;
    }
  }
  // From here on the handle owns the chain, until Plix_unencode_cleanup.
  st.chain = chain;
  st.decoded = 0;
  st.finished = false;
  st.write_result = PLIXE_OK;
  return PLIXE_OK;
}

// Takes body bytes as they came off the wire, with any chunk framing removed. Without a chain they
// go to the application unchanged; otherwise the decoded data reaches it through deliver_decoded.
PLIXcode Plix_unencode_write(Connection* conn, char* ptr, std::size_t length) {
  EasyHandle* data = conn->owner;
  ContentCodingState& st = data->unencode;
  if (!st.chain) {
    PLIXcode r = Plix_client_write(conn, WRITE_TO_BODY, ptr, length);
    if (r != PLIXE_OK) st.write_result = r;
    return r;
  }
  if (!length) return PLIXE_OK;
  // While receiving is paused, input is only kept: decoding it could give
  // any amount of output, and all of it would have to be held.
  DecodeResult r = (data->req.keepon & PAUSE_RECEIVING)
                       ? Plix_decoder_chain_keep(st.chain, ptr, length)
                       : Plix_decoder_chain_write(st.chain, ptr, length);
  return decode_outcome(data, r);
}

// The pause bit has to be cleared before this call, or it does nothing. Delivery can pause the
// transfer again, and then PLIXE_OK comes back with data still pending.
PLIXcode Plix_unencode_resume(EasyHandle* data) {
  ContentCodingState& st = data->unencode;
  if (!st.chain || (data->req.keepon & PAUSE_RECEIVING)) return PLIXE_OK;
  return decode_outcome(data, Plix_decoder_chain_resume(st.chain));
}

bool Plix_unencode_pending(const EasyHandle* data) {
  return data->unencode.chain && Plix_decoder_chain_pending(data->unencode.chain);
}

// With data pending it does nothing and leaves finished unset, so it can be called again after a
// resume. Once the check has run, finished keeps a cut-off body from being reported twice.
PLIXcode Plix_unencode_finish(EasyHandle* data) {
  ContentCodingState& st = data->unencode;
  if (!st.chain || st.finished || Plix_decoder_chain_pending(st.chain))
    return PLIXE_OK;
  st.finished = true;
  return decode_outcome(data, Plix_decoder_chain_finish(st.chain));
}

// 300 bytes on the wire that decode to 1000 count as 1000 once a chain exists. The count lasts
// until Plix_unencode_cleanup, after which the wire size is given.
plix_off_t Plix_unencode_size(const EasyHandle* data, plix_off_t wire) {
  return data->unencode.chain ? data->unencode.decoded : wire;
}

// The chain is destroyed before the assignment, which overwrites the only pointer to it. The noted
// codings and the decoded count go as well.
void Plix_unencode_cleanup(EasyHandle* data) {
  Plix_decoder_chain_destroy(data->unencode.chain);
  data->unencode = ContentCodingState{};
}

void Plix_content_versions(char* buffer, std::size_t size) {
  std::size_t len = 0;
  if (size) buffer[0] = '\0';
  // Appends at len, and each part brings its own leading space. The test at the top keeps size -
  // len from wrapping below zero when the buffer is full or has no room at all.
  auto add = [&](const char* format, auto... args) {
    if (len >= size) return;
    int n = plix_msnprintf(buffer + len, size - len, format, args...);
    if (n > 0) len += static_cast<std::size_t>(n);
  };
#ifdef PLIX_HAVE_ZLIB
  add(" zlib/%s", zlibVersion());
#endif
#ifdef PLIX_HAVE_BROTLI
  // The version is packed as 8 bits of major number and 12 each of minor and patch: 0x1000009
  // prints as 1.0.9.
  const std::uint32_t v = BrotliDecoderVersion();
  add(" brotli/%u.%u.%u", static_cast<unsigned>(v >> 24),
      static_cast<unsigned>((v >> 12) & 0xfff), static_cast<unsigned>(v & 0xfff));
#endif
#ifdef PLIX_HAVE_ZSTD
  add(" zstd/%s", ZSTD_versionString());
#endif
  (void)add;
}

const char* Plix_zlib_version() {
#ifdef PLIX_HAVE_ZLIB
  return zlibVersion();
#else
  return nullptr;
#endif
}
