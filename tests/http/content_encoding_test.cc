// The decoder chain on its own: every coding and the stacked and
// concatenated forms decode byte-exact whether the input comes whole, a
// byte at a time or cut at any point; output comes in pieces of at most
// 16 KiB; corrupt, truncated and trailing data fail; a paused sink gets
// the rest after the resume; the Content-Encoding list is read as written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "easy_handle.h"
#include "http/content_encoding.h"

namespace {

using plixtest::sample_text;

// Records what a chain delivers: the joined bytes, the largest single piece and the number of
// calls. It must outlive the chain that holds its address, so tests declare it first.
struct Collector {
  std::string out;
  std::size_t largest = 0;
  int calls = 0;
  int pause_every = 0;  // pause after every n-th piece, 0 never

  // The piece is stored before the pause is requested, so a paused call has still consumed its
  // data and must not be given it again. With pause_every at 3, calls 3, 6 and 9 pause.
  static PLIXcode sink(void* arg, char* data, std::size_t length, bool* paused) {
    auto* self = static_cast<Collector*>(arg);
    self->out.append(data, length);
    self->largest = std::max(self->largest, length);
    ++self->calls;
    *paused = self->pause_every && self->calls % self->pause_every == 0;
    return PLIXE_OK;
  }
};

// Owns a decoder chain for one scope. The ASSERT macros return from the test at once, and the
// destructor frees the chain on that path too.
struct Chain {
  explicit Chain(Collector* sink) : c(Plix_decoder_chain_create(Collector::sink, sink)) {}
  ~Chain() { Plix_decoder_chain_destroy(c); }
  DecoderChain* c;
};

// Builds a chain for the codings as a Content-Encoding header lists them.
bool add_all(DecoderChain* chain, const std::vector<ContentCoding>& codings) {
  // Codings go in by header order, the order in which they were applied; undoing them from the
  // last to the first is left to the chain. Stops at the first coding refused.
  for (ContentCoding coding : codings)
    if (Plix_decoder_chain_add(chain, coding) != PLIXE_OK) return false;
  return true;
}

// Feeds the input in pieces of the given lengths (the rest in one piece).
DecodeResult feed(DecoderChain* chain, const std::string& input,
                  const std::vector<std::size_t>& cuts) {
  // The cuts are absolute offsets, not lengths: {3, 7} on 10 bytes writes pieces of 3, 4 and 3.
  // They must ascend and stay within the input, since cut - at is unsigned. A cut equal to the
  // current offset makes an empty write.
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    DecodeResult r = Plix_decoder_chain_write(chain, input.data() + at, cut - at);
    if (r != DECODE_OK) return r;
    at = cut;
  }
  // The remainder is written even when it is empty. Any result but DECODE_OK, a pause included,
  // returns before the finish call.
  DecodeResult r = Plix_decoder_chain_write(chain, input.data() + at, input.size() - at);
  if (r != DECODE_OK) return r;
  // Only here can a stream that stops short be told from one whose next piece is still to come.
  return Plix_decoder_chain_finish(chain);
}

struct Case {
  const char* name;
  std::vector<ContentCoding> codings;   // in header order
  // A plain function pointer, so the lambdas used as encoders cannot capture anything.
  std::string (*encode)(const std::string&);
};

// Lists the codings this build can test. With no codec compiled in the list is empty, and the
// tests that loop over it pass without checking anything.
std::vector<Case> cases() {
  std::vector<Case> all;
#ifdef PLIX_HAVE_ZLIB
  all.push_back({"gzip", {CODING_GZIP}, plixtest::gzip});
  all.push_back({"deflate-zlib", {CODING_DEFLATE}, plixtest::zlib_deflate});
  // Uses the same coding as the zlib-wrapped case. The chain is not told which form is coming and
  // has to find out from the data.
  all.push_back({"deflate-raw", {CODING_DEFLATE}, plixtest::raw_deflate});
  // Two gzip members back to back, as a concatenating server sends them.
  all.push_back({"gzip-members", {CODING_GZIP}, [](const std::string& in) {
                   std::size_t half = in.size() / 2;
                   return plixtest::gzip(in.substr(0, half)) + plixtest::gzip(in.substr(half));
                 }});
  // "deflate, gzip": deflated first, then gzipped.
  all.push_back({"deflate,gzip", {CODING_DEFLATE, CODING_GZIP}, [](const std::string& in) {
                   return plixtest::gzip(plixtest::zlib_deflate(in));
                 }});
#endif
#ifdef PLIX_HAVE_BROTLI
  all.push_back({"br", {CODING_BR}, plixtest::brotli});
#endif
#ifdef PLIX_HAVE_ZSTD
  all.push_back({"zstd", {CODING_ZSTD}, plixtest::zstd});
  all.push_back({"zstd-frames", {CODING_ZSTD}, [](const std::string& in) {
                   // A third despite the name, so the two frames differ in length: 3000 bytes
                   // split into 1000 and 2000.
                   std::size_t half = in.size() / 3;
                   return plixtest::zstd(in.substr(0, half)) + plixtest::zstd(in.substr(half));
                 }});
#endif
#if defined(PLIX_HAVE_ZLIB) && defined(PLIX_HAVE_BROTLI) && defined(PLIX_HAVE_ZSTD)
  // "gzip, br, zstd": the last listed was applied last, undone first.
  all.push_back({"gzip,br,zstd", {CODING_GZIP, CODING_BR, CODING_ZSTD},
                 [](const std::string& in) {
                   return plixtest::zstd(plixtest::brotli(plixtest::gzip(in)));
                 }});
#endif
  return all;
}

TEST(DecoderChain, WholeAndByteByByte) {
  // 100 KiB of text: many output pieces, a few input pieces.
  const std::string plain = sample_text(100 * 1024);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string coded = c.encode(plain);
    {
      Collector got;
      Chain chain(&got);
      ASSERT_TRUE(add_all(chain.c, c.codings));
      EXPECT_EQ(feed(chain.c, coded, {}), DECODE_OK);
      EXPECT_TRUE(got.out == plain);
      EXPECT_LE(got.largest, kBufferSize);
    }
    {
      Collector got;
      Chain chain(&got);
      ASSERT_TRUE(add_all(chain.c, c.codings));
      std::vector<std::size_t> every;
      // Offsets 1 to size - 1, with feed adding the rest, make every write exactly one byte: 5
      // coded bytes give cuts 1, 2, 3, 4 and a last piece of one.
      for (std::size_t i = 1; i < coded.size(); ++i) every.push_back(i);
      EXPECT_EQ(feed(chain.c, coded, every), DECODE_OK);
      EXPECT_TRUE(got.out == plain);
    }
  }
}

TEST(DecoderChain, EverySplitPoint) {
  // Kept small because the whole stream is decoded again for each cut, so the work grows with the
  // square of the coded size.
  const std::string plain = sample_text(3000);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string coded = c.encode(plain);
    // Both ends are included: cut 0 makes the first write empty, and a cut at the full size makes
    // the last one empty.
    for (std::size_t cut = 0; cut <= coded.size(); ++cut) {
      Collector got;
      Chain chain(&got);
      ASSERT_TRUE(add_all(chain.c, c.codings));
      ASSERT_EQ(feed(chain.c, coded, {cut}), DECODE_OK) << "cut " << cut;
      ASSERT_TRUE(got.out == plain) << "cut " << cut;
    }
  }
}

TEST(DecoderChain, TruncatedAtEveryLengthFails) {
  const std::string plain = sample_text(2000);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string coded = c.encode(plain);
    // Every proper prefix but the empty one (an empty body is no stream).
    for (std::size_t len = 1; len < coded.size(); ++len) {
      Collector got;
      Chain chain(&got);
      ASSERT_TRUE(add_all(chain.c, c.codings));
      DecodeResult r = feed(chain.c, coded.substr(0, len), {});
      if (std::string(c.name) == "gzip-members" || std::string(c.name) == "zstd-frames") {
        // A prefix ending exactly after a complete member is a whole stream.
        if (r == DECODE_OK) {
          // The output must still be the start of the plain text. For gzip-members, a prefix
          // ending after the first member yields the first 1000 of the 2000 bytes.
          EXPECT_TRUE(plain.compare(0, got.out.size(), got.out) == 0);
          continue;
        }
      }
      // Reached by the two multi-member cases as well, whenever their prefix ends inside a member.
      ASSERT_EQ(r, DECODE_BAD_DATA) << "length " << len;
      EXPECT_NE(std::string(Plix_decoder_chain_error(chain.c)).find("Content decoding failed"),
                std::string::npos);
    }
  }
}

TEST(DecoderChain, CorruptAndTrailingData) {
  const std::string plain = sample_text(5000);
  struct Bad {
    const char* name;
    ContentCoding coding;
    std::string data;
  };
  std::vector<Bad> bad;
#ifdef PLIX_HAVE_ZLIB
  std::string g = plixtest::gzip(plain);
  std::string g_flipped = g;
  // Flips four bits halfway through, well past the gzip header and before the trailer, so the
  // damage lands in the compressed data.
  g_flipped[g.size() / 2] ^= 0x55;
  std::string g_crc = g;
  // The gzip trailer is 8 bytes, a 4-byte CRC and then a 4-byte length, so size - 6 is the third
  // CRC byte. The text itself still inflates correctly, and only the checksum comparison can
  // notice.
  g_crc[g.size() - 6] ^= 1;  // the CRC of the trailer
  bad.push_back({"gzip-body", CODING_GZIP, g_flipped});
  bad.push_back({"gzip-crc", CODING_GZIP, g_crc});
  bad.push_back({"gzip-not", CODING_GZIP, "this is plain text, not gzip"});
  // Another gzip member may legally follow the first, so what has to be rejected is that these
  // bytes do not begin one.
  bad.push_back({"gzip-trailing", CODING_GZIP, g + "junk"});
  bad.push_back({"deflate-trailing", CODING_DEFLATE, plixtest::zlib_deflate(plain) + "x"});
  std::string z_adler = plixtest::zlib_deflate(plain);
  // A zlib stream ends with its Adler-32 checksum, so changing the last byte leaves the compressed
  // data intact.
  z_adler.back() ^= 1;
  bad.push_back({"deflate-adler", CODING_DEFLATE, z_adler});
#endif
#ifdef PLIX_HAVE_BROTLI
  std::string b = plixtest::brotli(plain);
  bad.push_back({"br-trailing", CODING_BR, b + "x"});
  bad.push_back({"br-garbage", CODING_BR, std::string(64, '\xff')});
#endif
#ifdef PLIX_HAVE_ZSTD
  std::string z = plixtest::zstd(plain);
  std::string z_flipped = z;
  z_flipped[z.size() / 2] ^= 0x55;
  bad.push_back({"zstd-body", CODING_ZSTD, z_flipped});
  bad.push_back({"zstd-trailing", CODING_ZSTD, z + "junk"});
  bad.push_back({"zstd-not", CODING_ZSTD, "definitely not a frame"});
#endif
  for (const Bad& b2 : bad) {
    SCOPED_TRACE(b2.name);
    Collector got;
    Chain chain(&got);
    ASSERT_EQ(Plix_decoder_chain_add(chain.c, b2.coding), PLIXE_OK);
    // feed returns the first result that is not DECODE_OK, so the error may come from a write or
    // from the finish. Text delivered before the error is not checked.
    EXPECT_EQ(feed(chain.c, b2.data, {}), DECODE_BAD_DATA);
  }
}

#ifdef PLIX_HAVE_ZLIB
TEST(DecoderChain, BombStreamsInBoundedPieces) {
  // 64 MiB of zeros from about 64 KiB of input: the output arrives in
  // pieces of at most 16 KiB, and nothing in the chain grows.
  const std::string zeros(1 << 20, '\0');
  std::string member = plixtest::gzip(zeros);
  std::string coded;
  // 64 members of 1 MiB each make the 64 MiB total and also take the decoder across 63 member
  // boundaries.
  for (int i = 0; i < 64; ++i) coded += member;
  struct Counter {
    std::size_t total = 0, largest = 0;
    static PLIXcode sink(void* arg, char* data, std::size_t length, bool* paused) {
      auto* self = static_cast<Counter*>(arg);
      // Looks at one byte in every 4096, four in a full 16 KiB piece, to keep the check cheap over
      // 64 MiB.
      for (std::size_t i = 0; i < length; i += 4096)
        if (data[i]) return PLIXE_WRITE_FAILED;
      self->total += length;
      self->largest = std::max(self->largest, length);
      *paused = false;
      return PLIXE_OK;
    }
  } counter;
  DecoderChain* chain = Plix_decoder_chain_create(Counter::sink, &counter);
  ASSERT_EQ(Plix_decoder_chain_add(chain, CODING_GZIP), PLIXE_OK);
  for (std::size_t at = 0; at < coded.size(); at += 16384) {
    std::size_t n = std::min<std::size_t>(16384, coded.size() - at);
    ASSERT_EQ(Plix_decoder_chain_write(chain, coded.data() + at, n), DECODE_OK);
    // This sink never pauses, so no output may be held back once a write returns.
    EXPECT_FALSE(Plix_decoder_chain_pending(chain));
  }
  EXPECT_EQ(Plix_decoder_chain_finish(chain), DECODE_OK);
  EXPECT_EQ(counter.total, 64u << 20);
  // Equality rather than a limit: at least one piece must fill the buffer completely, so output
  // split into needlessly small pieces fails too.
  EXPECT_EQ(counter.largest, kBufferSize);
  Plix_decoder_chain_destroy(chain);
}
#endif

TEST(DecoderChain, PausedSinkGetsTheRestAfterResume) {
  const std::string plain = sample_text(200 * 1024);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string coded = c.encode(plain);
    Collector got;
    got.pause_every = 3;
    Chain chain(&got);
    ASSERT_TRUE(add_all(chain.c, c.codings));
    // Input arrives in 4000-byte reads; while paused it is only kept.
    std::size_t at = 0;
    int resumes = 0;
    while (at < coded.size() || Plix_decoder_chain_pending(chain.c)) {
      if (at < coded.size()) {
        std::size_t n = std::min<std::size_t>(4000, coded.size() - at);
        DecodeResult r = Plix_decoder_chain_write(chain.c, coded.data() + at, n);
        ASSERT_TRUE(r == DECODE_OK || r == DECODE_PAUSED);
        // A pause still counts the input as taken. The chain has to keep what it could not decode
        // yet, because these bytes are not offered again.
        at += n;
      }
      // One resume may run straight into the next pause, so this repeats until nothing is held.
      // Each write therefore starts on a chain with no pending output.
      while (Plix_decoder_chain_pending(chain.c)) {
        ++resumes;
        DecodeResult r = Plix_decoder_chain_resume(chain.c);
        ASSERT_TRUE(r == DECODE_OK || r == DECODE_PAUSED);
        // Turns a chain that stays pending without progress into a failure instead of an endless
        // loop.
        ASSERT_LT(resumes, 100000);
      }
    }
    EXPECT_EQ(Plix_decoder_chain_finish(chain.c), DECODE_OK);
    // Guards against a run that never paused. 200 KiB in pieces of at most 16 KiB takes 13 or more
    // sink calls, so calls 3, 6, 9 and 12 ask for a pause.
    EXPECT_GT(resumes, 0);
    EXPECT_TRUE(got.out == plain);
  }
}

#ifdef PLIX_HAVE_ZLIB
TEST(DecoderChain, ResumeFromInsideTheSinkIsHarmless) {
  // An application that unpauses in its write callback resumes the chain
  // while it is delivering; the running pass must go on undisturbed.
  const std::string plain = sample_text(300 * 1024);
  const std::string coded = plixtest::gzip(plain);
  struct Reentrant {
    DecoderChain* chain = nullptr;
    std::string out;
    static PLIXcode sink(void* arg, char* data, std::size_t length, bool* paused) {
      auto* self = static_cast<Reentrant*>(arg);
      self->out.append(data, length);
      *paused = false;
      // The nested call must return DECODE_OK and deliver nothing itself. A second pass started
      // here would repeat or reorder output, which the final comparison would show.
      EXPECT_EQ(Plix_decoder_chain_resume(self->chain), DECODE_OK);
      return PLIXE_OK;
    }
  } r;
  // The chain needs the address of r, and the sink needs the chain, so the pointer is filled in
  // afterwards, before the first write can call the sink.
  r.chain = Plix_decoder_chain_create(Reentrant::sink, &r);
  ASSERT_EQ(Plix_decoder_chain_add(r.chain, CODING_GZIP), PLIXE_OK);
  EXPECT_EQ(Plix_decoder_chain_write(r.chain, coded.data(), coded.size()), DECODE_OK);
  EXPECT_EQ(Plix_decoder_chain_finish(r.chain), DECODE_OK);
  EXPECT_TRUE(r.out == plain);
  Plix_decoder_chain_destroy(r.chain);
}
#endif

TEST(DecoderChain, EmptyBodyAndLimits) {
  Collector got;
  Chain chain(&got);
  for (int i = 0; i < kMaxContentCodings; ++i) {
#ifdef PLIX_HAVE_ZLIB
    ASSERT_EQ(Plix_decoder_chain_add(chain.c, CODING_GZIP), PLIXE_OK);
#endif
  }
#ifdef PLIX_HAVE_ZLIB
  // The chain now holds kMaxContentCodings decoders, and one more is refused with an error of its
  // own.
  EXPECT_EQ(Plix_decoder_chain_add(chain.c, CODING_GZIP), PLIXE_BAD_CONTENT_ENCODING);
#endif
  // No input at all: nothing was coded, nothing is missing.
  EXPECT_EQ(Plix_decoder_chain_finish(chain.c), DECODE_OK);
  // With zlib the chain is already full here, yet the answer is the unknown-coding error, so that
  // check has to come before the limit.
  EXPECT_EQ(Plix_decoder_chain_add(chain.c, CODING_UNKNOWN), PLIXE_UNKNOWN_ENCODING);
}

// Not guarded by the codec macros: a name maps to its coding even in a build that cannot decode
// it. Case is ignored, but the whole name must match, so "gzi" and "gzipx" are both unknown.
TEST(ContentCoding, Names) {
  static const struct {
    const char* name;
    ContentCoding coding;
  } kNames[] = {
      {"gzip", CODING_GZIP},   {"GZip", CODING_GZIP},       {"x-gzip", CODING_GZIP},
      {"deflate", CODING_DEFLATE}, {"br", CODING_BR},       {"BR", CODING_BR},
      {"zstd", CODING_ZSTD},   {"identity", CODING_IDENTITY}, {"compress", CODING_UNKNOWN},
      {"gzipx", CODING_UNKNOWN}, {"gzi", CODING_UNKNOWN},   {"", CODING_UNKNOWN},
  };
  for (const auto& n : kNames)
    EXPECT_EQ(Plix_content_coding(n.name, std::strlen(n.name)), n.coding) << n.name;
}

#if defined(PLIX_HAVE_ZLIB) && defined(PLIX_HAVE_BROTLI) && defined(PLIX_HAVE_ZSTD)
TEST(ContentCoding, HeaderListIsReadInOrder) {
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  EasyHandle* data = easy_from(h);
  data->req.httpcode = 200;
  // Blanks, the line ending and empty list items are skipped, and identity takes no slot, so this
  // line adds just gzip and br.
  ASSERT_EQ(Plix_unencode_header(data, " gzip,identity ,, br\t\r\n"), PLIXE_OK);
  // A second header of the same response appends to the list, which makes three codings.
  ASSERT_EQ(Plix_unencode_header(data, "zstd"), PLIXE_OK);
  // A reference into the handle, so the later checks see each update; it must not be used after
  // the cleanup.
  const ContentCodingState& st = data->unencode;
  ASSERT_EQ(st.count, 3);
  EXPECT_EQ(st.codings[0], CODING_GZIP);
  EXPECT_EQ(st.codings[1], CODING_BR);
  EXPECT_EQ(st.codings[2], CODING_ZSTD);
  EXPECT_STREQ(st.unknown, "");
  // Neither the unknown name nor the overflow fails the call. Both are recorded in the state, next
  // to the three codings already there.
  ASSERT_EQ(Plix_unencode_header(data, "x-custom, gzip, gzip, gzip"), PLIXE_OK);
  EXPECT_STREQ(st.unknown, "x-custom");
  EXPECT_TRUE(st.too_many);
  // The codings of a 1xx block are not those of the final response.
  data->req.httpcode = 100;
  ASSERT_EQ(Plix_unencode_header(data, "br"), PLIXE_OK);
  // The changed status code starts a new list, leaving br alone and clearing both error marks.
  EXPECT_EQ(st.count, 1);
  EXPECT_FALSE(st.too_many);
  EXPECT_STREQ(st.unknown, "");
  plix_easy_cleanup(h);
}
#endif

TEST(ContentCoding, SupportedList) {
  std::string expected;
  // Puts the separator before every name but the first, so with zlib and Brotli the text is "gzip,
  // deflate, br".
  auto add = [&](const char* name) { expected += (expected.empty() ? "" : ", ") + std::string(name); };
#ifdef PLIX_HAVE_ZLIB
  add("gzip");
  add("deflate");
#endif
#ifdef PLIX_HAVE_BROTLI
  add("br");
#endif
#ifdef PLIX_HAVE_ZSTD
  add("zstd");
#endif
  (void)add;
  const char* list = Plix_content_encodings_supported();
  // A null list is accepted as equal to an empty one, which is what a build without codecs
  // expects. Otherwise order and spacing must match exactly.
  EXPECT_EQ(list ? std::string(list) : std::string(), expected);
}

}  // namespace
