// The chunked-body decoder: a table of bodies fed whole, split at every
// byte boundary, one byte at a time and in random pieces, each piece in a
// heap block of its exact size (ASan sees any read past it); chunk sizes
// beyond 32 bits; failing writers; the raw pass-through with transfer
// decoding off; and a seeded stream of random bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/connection.h"
#include "easy_handle.h"
#include "http/chunk.h"
#include "plix/plix.h"
#include "support/memory.h"

namespace {

using namespace std::string_literals;

// What the application saw, and what the decoder answered.
struct Outcome {
  ChunkResult result = CHUNK_RESULT_OK;
  std::string body;
  std::string headers;
  long long decoded = 0;   // sum of the decoded counts
  long long leftover = 0;  // input not part of the body, after STOP
};

class ChunkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = plix_easy_init();
    ASSERT_NE(h_, nullptr);
    data_ = easy_from(h_);
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.connection_id = -1;
    plix_easy_setopt(h_, PLIXOPT_WRITEFUNCTION, &ChunkFixture::on_body);
    plix_easy_setopt(h_, PLIXOPT_WRITEDATA, this);
    plix_easy_setopt(h_, PLIXOPT_HEADER_CALLBACK, &ChunkFixture::on_header);
    plix_easy_setopt(h_, PLIXOPT_WRITEHEADER, this);
    Plix_httpchunk_init(&conn_);
  }
  void TearDown() override {
    Plix_httpchunk_free(&conn_);
    plix_easy_cleanup(h_);
  }

  static size_t on_body(char* ptr, size_t size, size_t count, void* user) {
    auto* self = static_cast<ChunkFixture*>(user);
    if (self->refuse_body_) return 0;
    self->out_.body.append(ptr, size * count);
    return size * count;
  }
  static size_t on_header(char* ptr, size_t size, size_t count, void* user) {
    auto* self = static_cast<ChunkFixture*>(user);
    if (self->refuse_header_) return 0;
    self->out_.headers.append(ptr, size * count);
    return size * count;
  }

  // Starts a fresh decode of a new body.
  void restart() {
    Plix_httpchunk_free(&conn_);
    Plix_httpchunk_init(&conn_);
    out_ = Outcome{};
  }

  // Feeds input in pieces ending at the given cut points; stops at the
  // first result other than OK. Each piece is copied into a block of its
  // exact size.
  Outcome feed(const std::string& input, const std::vector<std::size_t>& cuts) {
    restart();
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      std::size_t to = i < cuts.size() ? cuts[i] : input.size();
      std::size_t n = to - from;
      std::unique_ptr<char[]> piece(new char[n ? n : 1]);
      std::memcpy(piece.get(), input.data() + from, n);
      ssize_t wrote = -1;
      ChunkResult r = Plix_httpchunk_read(&conn_, piece.get(),
                                          static_cast<ssize_t>(n), &wrote);
      EXPECT_GE(wrote, 0);
      out_.decoded += wrote;
      out_.result = r;
      if (r == CHUNK_RESULT_STOP)
        out_.leftover = conn_.chunk.bytes_after_end +
                        static_cast<long long>(input.size() - to);
      if (r != CHUNK_RESULT_OK) break;
      from = to;
    }
    return out_;
  }
  Outcome feed_whole(const std::string& input) { return feed(input, {}); }

  PLIX* h_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  Outcome out_;
  bool refuse_body_ = false;
  bool refuse_header_ = false;
};

struct ChunkCase {
  const char* name;
  std::string input;
  bool trailers;  // a Trailer header was announced
  ChunkResult result;
  std::string body;
  std::string headers;
  long long leftover;
};

// Bodies written after RFC 9112 section 7.1 (its grammar and the classic
// "Wikipedia in chunks" example); errors are the decoder's own verdicts.
const ChunkCase kCases[] = {
    {"one_chunk", "4\r\nWiki\r\n0\r\n\r\n", false, CHUNK_RESULT_STOP, "Wiki", "", 0},
    {"three_chunks", "4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n",
     false, CHUNK_RESULT_STOP, "Wikipedia in\r\n\r\nchunks.", "", 0},
    {"hex_cases", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n1f\r\n" + std::string(31, 'x') +
                      "\r\n0\r\n\r\n",
     false, CHUNK_RESULT_STOP, "0123456789abcdefghij" + std::string(31, 'x'), "", 0},
    {"extensions", "4;name=value\r\nWiki\r\n0;last\r\n\r\n", false, CHUNK_RESULT_STOP,
     "Wiki", "", 0},
    {"blanks_after_size", "4  \t\r\nWiki\r\n0 \r\n\r\n", false, CHUNK_RESULT_STOP,
     "Wiki", "", 0},
    {"sixteen_digits", "0000000000000004\r\nWiki\r\n0000000000000000\r\n\r\n", false,
     CHUNK_RESULT_STOP, "Wiki", "", 0},
    {"stray_cr_in_size_line", "4\r\r\nWiki\r\n0\r\n\r\n", false, CHUNK_RESULT_STOP,
     "Wiki", "", 0},
    {"binary_data", "5\r\n\0\r\n\xff\n\r\n0\r\n\r\n"s, false, CHUNK_RESULT_STOP,
     "\0\r\n\xff\n"s, "", 0},
    {"empty_body", "0\r\n\r\n", false, CHUNK_RESULT_STOP, "", "", 0},
    {"next_response_follows", "4\r\nWiki\r\n0\r\n\r\nHTTP/1.1 200", false,
     CHUNK_RESULT_STOP, "Wiki", "", 12},
    {"trailers", "4\r\nWiki\r\n0\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\nnext", true,
     CHUNK_RESULT_STOP, "Wiki", "X-Sum: 1\r\nX-Two: 2\r\n", 4},
    {"trailers_announced_none_sent", "4\r\nWiki\r\n0\r\n\r\n", true, CHUNK_RESULT_STOP,
     "Wiki", "", 0},
    {"long_trailer", "0\r\nX-Long: " + std::string(600, 'v') + "\r\n\r\n", true,
     CHUNK_RESULT_STOP, "", "X-Long: " + std::string(600, 'v') + "\r\n", 0},
    {"trailer_bare_lf_stays_in_line", "0\r\nA: 1\nB: 2\r\n\r\n", true,
     CHUNK_RESULT_STOP, "", "A: 1\nB: 2\r\n", 0},
    {"incomplete_data", "4\r\nWi", false, CHUNK_RESULT_OK, "Wi", "", 0},
    {"incomplete_end", "4\r\nWiki\r\n0\r\n\r", false, CHUNK_RESULT_OK, "Wiki", "", 0},
    {"nothing", "", false, CHUNK_RESULT_OK, "", "", 0},
    // Errors.
    {"seventeen_digits", "00000000000000004\r\nWiki\r\n0\r\n\r\n", false,
     CHUNK_RESULT_TOO_LONG_HEX, "", "", 0},
    {"not_hex", "g\r\n", false, CHUNK_RESULT_ILLEGAL_HEX, "", "", 0},
    {"extension_without_size", ";x\r\nWiki\r\n", false, CHUNK_RESULT_ILLEGAL_HEX, "", "", 0},
    {"blank_before_size", " 4\r\nWiki\r\n", false, CHUNK_RESULT_ILLEGAL_HEX, "", "", 0},
    {"garbage_after_chunk", "4\r\nWiki\r\nHTTP/1.1 200 OK\r\n", false,
     CHUNK_RESULT_ILLEGAL_HEX, "Wiki", "", 0},
    {"data_too_long", "4\r\nWikipedia\r\n0\r\n\r\n", false, CHUNK_RESULT_BAD_CHUNK,
     "Wiki", "", 0},
    {"data_cr_without_lf", "4\r\nWiki\rX0\r\n\r\n", false, CHUNK_RESULT_BAD_CHUNK,
     "Wiki", "", 0},
    {"data_bare_lf", "4\r\nWiki\n0\r\n\r\n", false, CHUNK_RESULT_BAD_CHUNK, "Wiki", "", 0},
    {"end_bare_lf", "4\r\nWiki\r\n0\r\n\n", false, CHUNK_RESULT_BAD_CHUNK, "Wiki", "", 0},
    {"end_cr_without_lf", "0\r\n\rX", false, CHUNK_RESULT_BAD_CHUNK, "", "", 0},
    {"trailer_not_announced", "4\r\nWiki\r\n0\r\nX-Sum: 1\r\n\r\n", false,
     CHUNK_RESULT_BAD_CHUNK, "Wiki", "", 0},
    {"trailer_cr_without_lf", "0\r\nX-Sum: 1\rX\r\n\r\n", true, CHUNK_RESULT_BAD_CHUNK,
     "", "", 0},
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

std::string show(const Outcome& o) {
  return "result " + std::to_string(o.result) + ", body \"" + o.body +
         "\", headers \"" + o.headers + "\", decoded " + std::to_string(o.decoded) +
         ", leftover " + std::to_string(o.leftover);
}

void expect_same(const Outcome& got, const Outcome& want, const std::string& how) {
  EXPECT_EQ(got.result, want.result) << how;
  EXPECT_EQ(got.body, want.body) << how;
  EXPECT_EQ(got.headers, want.headers) << how;
  EXPECT_EQ(got.decoded, want.decoded) << how;
  EXPECT_EQ(got.leftover, want.leftover) << how;
}

class ChunkTable : public ChunkFixture, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTable, Whole) {
  const ChunkCase& c = GetParam();
  data_->req.trailer_announced = c.trailers;
  Outcome got = feed_whole(c.input);
  Outcome want;
  want.result = c.result;
  want.body = c.body;
  want.headers = c.headers;
  want.decoded = static_cast<long long>(c.body.size());
  want.leftover = c.leftover;
  expect_same(got, want, "whole: " + show(got));
  if (c.result == CHUNK_RESULT_STOP) {
    EXPECT_EQ(conn_.chunk.state, CHUNK_END_LF);
  }
}

TEST_P(ChunkTable, SplitAtEveryBoundary) {
  const ChunkCase& c = GetParam();
  data_->req.trailer_announced = c.trailers;
  Outcome whole = feed_whole(c.input);
  for (std::size_t cut = 0; cut <= c.input.size(); ++cut)
    expect_same(feed(c.input, {cut}), whole, "cut at " + std::to_string(cut));
}

TEST_P(ChunkTable, OneByteAtATime) {
  const ChunkCase& c = GetParam();
  data_->req.trailer_announced = c.trailers;
  Outcome whole = feed_whole(c.input);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < c.input.size(); ++i) cuts.push_back(i);
  expect_same(feed(c.input, cuts), whole, "byte by byte");
}

TEST_P(ChunkTable, RandomPieces) {
  const ChunkCase& c = GetParam();
  data_->req.trailer_announced = c.trailers;
  Outcome whole = feed_whole(c.input);
  std::mt19937 rng(1234);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < c.input.size(); ++i)
      if (rng() % 4 == 0) cuts.push_back(i);
    expect_same(feed(c.input, cuts), whole, "random round " + std::to_string(round));
  }
}

// With transfer decoding off the application gets every input byte as it
// came (bytes after the end included, as they were in the same read) and
// no trailer lines; the end is still found and the data still counted.
TEST_P(ChunkTable, RawWhenDecodingIsOff) {
  const ChunkCase& c = GetParam();
  data_->req.trailer_announced = c.trailers;
  plix_easy_setopt(h_, PLIXOPT_HTTP_TRANSFER_DECODING, 0L);
  ASSERT_TRUE(data_->set.http_te_skip);
  Outcome whole = feed_whole(c.input);
  EXPECT_EQ(whole.result, c.result);
  EXPECT_EQ(whole.body, c.input);
  EXPECT_EQ(whole.headers, "");
  EXPECT_EQ(whole.decoded, static_cast<long long>(c.body.size()));
  EXPECT_EQ(whole.leftover, c.leftover);

  // Split anywhere: each call passes on its whole piece before decoding
  // it, so the output ends with the piece in which decoding stopped.
  const std::size_t end = c.input.size() - static_cast<std::size_t>(c.leftover);
  for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
    Outcome got = feed(c.input, {cut});
    EXPECT_EQ(got.result, c.result) << cut;
    EXPECT_EQ(got.decoded, whole.decoded) << cut;
    if (c.result == CHUNK_RESULT_STOP && cut >= end) {
      EXPECT_EQ(got.body, c.input.substr(0, cut)) << cut;
    } else if (c.result == CHUNK_RESULT_OK || c.result == CHUNK_RESULT_STOP) {
      EXPECT_EQ(got.body, c.input) << cut;
    } else {
      EXPECT_TRUE(got.body == c.input.substr(0, cut) || got.body == c.input) << cut;
    }
  }
}

// An ignored body is decoded (its end found, its data counted) but nothing
// of it reaches the application.
TEST_P(ChunkTable, IgnoredBody) {
  const ChunkCase& c = GetParam();
  data_->req.trailer_announced = c.trailers;
  data_->req.ignorebody = true;
  Outcome got = feed_whole(c.input);
  EXPECT_EQ(got.result, c.result);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.headers, c.headers);
  EXPECT_EQ(got.decoded, static_cast<long long>(c.body.size()));
  EXPECT_EQ(got.leftover, c.leftover);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ChunkTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using ChunkDecoderTest = ChunkFixture;

// Sizes of 4 GiB and more are kept exactly in 64 bits.
TEST_F(ChunkDecoderTest, SizesBeyond32Bits) {
  struct {
    const char* header;
    std::uint64_t size;
  } const kSizes[] = {
      {"100000000\r\n", 0x100000000ULL},
      {"100000003\r\n", 0x100000003ULL},
      {"1234567890abcdef\r\n", 0x1234567890abcdefULL},
      {"FFFFFFFFFFFFFFFF\r\n", 0xffffffffffffffffULL},
      {"ffffffff\r\n", 0xffffffffULL},
  };
  for (const auto& s : kSizes) {
    restart();
    std::string input = std::string(s.header) + "abcde";
    ssize_t wrote = -1;
    ASSERT_EQ(Plix_httpchunk_read(&conn_, input.data(),
                                  static_cast<ssize_t>(input.size()), &wrote),
              CHUNK_RESULT_OK)
        << s.header;
    EXPECT_EQ(wrote, 5);
    EXPECT_EQ(out_.body, "abcde");
    EXPECT_EQ(conn_.chunk.state, CHUNK_DATA);
    EXPECT_EQ(conn_.chunk.data_left, s.size - 5) << s.header;
  }
}

// A size header split inside its digits keeps all of them.
TEST_F(ChunkDecoderTest, LargeSizeSplitInsideDigits) {
  std::string input = "10000000\r\n";
  Outcome got = feed(input + "xy", {1, 5, 9});
  EXPECT_EQ(got.result, CHUNK_RESULT_OK);
  EXPECT_EQ(conn_.chunk.data_left, 0x10000000ULL - 2);
}

TEST_F(ChunkDecoderTest, BodyWriteFailure) {
  refuse_body_ = true;
  std::string input = "4\r\nWiki\r\n0\r\n\r\n";
  ssize_t wrote = -1;
  EXPECT_EQ(Plix_httpchunk_read(&conn_, input.data(),
                                static_cast<ssize_t>(input.size()), &wrote),
            CHUNK_RESULT_WRITE_ERROR);
  // The decoder stays where it failed.
  EXPECT_EQ(conn_.chunk.state, CHUNK_DATA);
  EXPECT_EQ(conn_.chunk.data_left, 4u);
}

TEST_F(ChunkDecoderTest, TrailerWriteFailure) {
  refuse_header_ = true;
  data_->req.trailer_announced = true;
  Outcome got = feed_whole("4\r\nWiki\r\n0\r\nX-Sum: 1\r\n\r\n");
  EXPECT_EQ(got.result, CHUNK_RESULT_WRITE_ERROR);
  EXPECT_EQ(got.body, "Wiki");
  EXPECT_EQ(conn_.chunk.state, CHUNK_TRAILER_LF);
}

TEST_F(ChunkDecoderTest, RawWriteFailure) {
  refuse_body_ = true;
  plix_easy_setopt(h_, PLIXOPT_HTTP_TRANSFER_DECODING, 0L);
  Outcome got = feed_whole("4\r\nWiki\r\n0\r\n\r\n");
  EXPECT_EQ(got.result, CHUNK_RESULT_WRITE_ERROR);
  EXPECT_EQ(conn_.chunk.state, CHUNK_HEX);
}

// Decoding off and body ignored: nothing at all is delivered.
TEST_F(ChunkDecoderTest, RawAndIgnoredDeliversNothing) {
  plix_easy_setopt(h_, PLIXOPT_HTTP_TRANSFER_DECODING, 0L);
  data_->req.ignorebody = true;
  data_->req.trailer_announced = true;
  Outcome got = feed_whole("4\r\nWiki\r\n0\r\nX: 1\r\n\r\n");
  EXPECT_EQ(got.result, CHUNK_RESULT_STOP);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.headers, "");
  EXPECT_EQ(got.decoded, 4);
}

// A record that was never initialised is refused, not decoded.
TEST_F(ChunkDecoderTest, UninitialisedState) {
  conn_.chunk.state = 0;
  std::string input = "4\r\n";
  ssize_t wrote = -1;
  EXPECT_EQ(Plix_httpchunk_read(&conn_, input.data(), 3, &wrote),
            CHUNK_RESULT_STATE_ERROR);
  conn_.chunk.state = CHUNK_TRAILER_LF + 1;
  EXPECT_EQ(Plix_httpchunk_read(&conn_, input.data(), 3, &wrote),
            CHUNK_RESULT_STATE_ERROR);
}

// Trailer lines of every length across the first growth steps: the LF and
// NUL that end a line must fit whatever the line's length (ASan checks).
TEST_F(ChunkDecoderTest, TrailerLinesOfEveryLength) {
  data_->req.trailer_announced = true;
  for (std::size_t n = 1; n <= 520; ++n) {
    std::string line = "X:" + std::string(n, 'v') + "\r\n";
    Outcome got = feed_whole("0\r\n" + line + line + "\r\n");
    ASSERT_EQ(got.result, CHUNK_RESULT_STOP) << n;
    ASSERT_EQ(got.headers, line + line) << n;
  }
}

// A trailer line that never ends stops at the limit instead of growing the
// buffer without bound; one just below the limit is accepted.
TEST_F(ChunkDecoderTest, TrailerLineLimit) {
  data_->req.trailer_announced = true;
  std::string fits = "X:" + std::string(kChunkMaxTrailerLine - 4, 'v') + "\r\n";
  Outcome ok = feed_whole("0\r\n" + fits + "\r\n");
  EXPECT_EQ(ok.result, CHUNK_RESULT_STOP);
  Plix_httpchunk_init(&conn_);
  std::string endless = "0\r\nX:" + std::string(kChunkMaxTrailerLine + 10, 'v');
  Outcome got = feed_whole(endless);
  EXPECT_EQ(got.result, CHUNK_RESULT_TRAILER_TOO_LONG);
  EXPECT_LE(conn_.chunk.trailer_size, 2 * kChunkMaxTrailerLine);
}

// The trailer buffer is reused between bodies on one connection.
TEST_F(ChunkDecoderTest, TrailerBufferKeptAcrossBodies) {
  data_->req.trailer_announced = true;
  std::string input = "0\r\nA: 1\r\n\r\n";
  ssize_t wrote = 0;
  ASSERT_EQ(Plix_httpchunk_read(&conn_, input.data(),
                                static_cast<ssize_t>(input.size()), &wrote),
            CHUNK_RESULT_STOP);
  char* buffer = conn_.chunk.trailer;
  ASSERT_NE(buffer, nullptr);
  Plix_httpchunk_init(&conn_);
  std::string second = "0\r\nB: 2\r\n\r\n";
  ASSERT_EQ(Plix_httpchunk_read(&conn_, second.data(),
                                static_cast<ssize_t>(second.size()), &wrote),
            CHUNK_RESULT_STOP);
  EXPECT_EQ(conn_.chunk.trailer, buffer);
  EXPECT_EQ(out_.headers, "A: 1\r\nB: 2\r\n");
}

// Random bytes, mostly from the characters chunked bodies are made of, in
// random pieces: the decoder never crashes, never claims more decoded data
// than it was given, and reports leftovers within the input.
TEST_F(ChunkDecoderTest, RandomBytes) {
  static const char kAlphabet[] = "0123456789abcdefABCDEF\r\n\r\n\r\n;= xyz:";
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::uniform_int_distribution<int> len(0, 64);
  for (int i = 0; i < 200000; ++i) {
    restart();
    data_->req.trailer_announced = rng() % 2;
    data_->req.ignorebody = rng() % 8 == 0;
    data_->set.http_te_skip = rng() % 8 == 0;
    std::size_t n = static_cast<std::size_t>(len(rng));
    std::unique_ptr<char[]> input(new char[n ? n : 1]);
    for (std::size_t k = 0; k < n; ++k)
      input[k] = rng() % 10 == 0 ? static_cast<char>(rng()) : kAlphabet[pick(rng)];
    std::size_t at = 0;
    while (at < n) {
      std::size_t piece = 1 + rng() % (n - at);
      ssize_t wrote = -1;
      ChunkResult r = Plix_httpchunk_read(&conn_, input.get() + at,
                                          static_cast<ssize_t>(piece), &wrote);
      ASSERT_GE(wrote, 0);
      ASSERT_LE(static_cast<std::size_t>(wrote), piece);
      if (r == CHUNK_RESULT_STOP) {
        ASSERT_GE(conn_.chunk.bytes_after_end, 0);
        ASSERT_LT(static_cast<std::size_t>(conn_.chunk.bytes_after_end), piece);
      }
      if (r != CHUNK_RESULT_OK) {
        ASSERT_TRUE(r == CHUNK_RESULT_STOP || r == CHUNK_RESULT_TOO_LONG_HEX ||
                    r == CHUNK_RESULT_ILLEGAL_HEX || r == CHUNK_RESULT_BAD_CHUNK)
            << r;
        break;
      }
      at += piece;
    }
  }
}

}  // namespace
