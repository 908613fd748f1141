// The send/receive layer's delivery to the application and its texts:
// client writes (body, header, pause), ASCII line-end conversion, failure
// and information texts, and the default verbose printer.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/connection.h"
#include "core/handler.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "plix/plix.h"

namespace {

// Records what the write callbacks were offered. With answer set, body_writer reports that count
// instead of the real one, which is how a test stages a short write.
struct Sink {
  std::string body;
  std::string header;
  int body_calls = 0;
  size_t answer = static_cast<size_t>(-1);  // -1: take everything
};

// The whole block is stored before the answer is chosen, so body shows what was offered, not what
// was accepted.
size_t body_writer(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  ++s->body_calls;
  s->body.append(p, size * n);
  return s->answer == static_cast<size_t>(-1) ? size * n : s->answer;
}

size_t header_writer(char* p, size_t size, size_t n, void* user) {
  static_cast<Sink*>(user)->header.append(p, size * n);
  return size * n;
}

// Each test gets a fresh easy handle and a Connection that is not opened, joined only through
// owner. Body data goes to sink_ and failure texts to error_ unless a test sets other options.
class SendfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = plix_easy_init();
    data_ = easy_from(h_);
    // Connection has no initialiser here, so the zeroing gives protocol_flags and transfertype a
    // known value until a test sets them. It must come before owner is assigned.
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    plix_easy_setopt(h_, PLIXOPT_WRITEFUNCTION, body_writer);
    plix_easy_setopt(h_, PLIXOPT_WRITEDATA, &sink_);
    plix_easy_setopt(h_, PLIXOPT_ERRORBUFFER, error_);
  }
  void TearDown() override { plix_easy_cleanup(h_); }

  PLIX* h_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  Sink sink_;
  char error_[256] = "";
};

TEST_F(SendfTest, EmptyBodyDoesNotCallTheWriter) {
  char empty[1] = "";
  conn_.protocol_flags = SCHEME_HTTP;
  // A length of 0 means an empty body in this call, unlike the zero passed to Plix_client_write in
  // the header tests, where the text is measured.
  EXPECT_EQ(Plix_client_write_data(data_, WRITE_TO_BODY, empty, 0), PLIXE_OK);
  EXPECT_EQ(sink_.body_calls, 0);
}

TEST_F(SendfTest, ShortBodyWriteFails) {
  sink_.answer = 3;
  char text[] = "0123456789";
  EXPECT_EQ(Plix_client_write(&conn_, WRITE_TO_BODY, text, 10), PLIXE_WRITE_FAILED);
  EXPECT_STREQ(error_, "Failed writing body (3 != 10)");
}

TEST_F(SendfTest, HeadersGoToTheWriterWithTheHeaderStream) {
  Sink headers;
  plix_easy_setopt(h_, PLIXOPT_WRITEHEADER, &headers);
  char line[] = "X-A: 1\r\n";
  // With length 0 the text is measured up to its null, so all 8 bytes of the line arrive.
  ASSERT_EQ(Plix_client_write(&conn_, WRITE_TO_HEADER, line, 0), PLIXE_OK);
  EXPECT_EQ(headers.body, "X-A: 1\r\n");  // the write function, header stream
  EXPECT_EQ(sink_.body, "");

  // With a header function it is used instead.
  plix_easy_setopt(h_, PLIXOPT_HEADER_CALLBACK, header_writer);
  ASSERT_EQ(Plix_client_write(&conn_, WRITE_TO_HEADER, line, 0), PLIXE_OK);
  EXPECT_EQ(headers.header, "X-A: 1\r\n");

  // Neither a header function nor a stream: headers are dropped.
  Sink fresh;
  plix_easy_setopt(h_, PLIXOPT_HEADER_CALLBACK, static_cast<plix_write_callback>(nullptr));
  plix_easy_setopt(h_, PLIXOPT_WRITEHEADER, static_cast<void*>(nullptr));
  ASSERT_EQ(Plix_client_write(&conn_, WRITE_TO_HEADER, line, 0), PLIXE_OK);
  EXPECT_EQ(sink_.body, "");
}

// One call carries both kinds of data. The body writer takes its copy, then the header callback
// pauses, and the call still returns PLIXE_OK. Only the 6 header bytes are kept for later, so the
// body is not queued for a second delivery.
TEST_F(SendfTest, HeaderPauseKeepsHeaderDataOnly) {
  plix_easy_setopt(h_, PLIXOPT_HEADER_CALLBACK,
                   +[](char*, size_t, size_t, void*) -> size_t {
                     return PLIX_WRITEFUNC_PAUSE;
                   });
  plix_easy_setopt(h_, PLIXOPT_WRITEHEADER, &sink_);
  char both[] = "line\r\n";
  ASSERT_EQ(Plix_client_write(&conn_, WRITE_TO_BODY | WRITE_TO_HEADER, both, 0),
            PLIXE_OK);
  EXPECT_EQ(sink_.body, "line\r\n");  // the body went out first
  EXPECT_EQ(data_->paused.type, WRITE_TO_HEADER);
  EXPECT_EQ(data_->paused.len, 6u);
}

struct AsciiCase {
  const char* first;
  const char* second;
  const char* expected;
  long removed;
};

// A CR LF pair becomes one LF and counts as one removed byte, while a lone CR is replaced by LF
// and counts as none. So "a\r\r\n" gives "a\n\n" with 1 removed: the first CR is replaced, the
// second dropped.
TEST_F(SendfTest, AsciiLineEnds) {
  static const AsciiCase kCases[] = {
      {"a\r\nb", "", "a\nb", 1},
      {"a\r", "\nb", "a\nb", 1},        // CR at a block end, LF starts the next
      {"a\r\r\n", "", "a\n\n", 1},
      {"a\rb", "", "a\nb", 0},
      {"\r\n\r\n", "", "\n\n", 2},
      {"x\r", "y", "x\ny", 0},
  };
  conn_.protocol_flags = SCHEME_FTP;
  conn_.transfertype = 'A';
  for (const AsciiCase& c : kCases) {
    SCOPED_TRACE(c.first);
    sink_.body.clear();
    // The count and the trailing CR flag live in the handle and carry over from one write to the
    // next. The split pair "a\r", "\nb" depends on that, so both are reset between cases, not
    // between blocks.
    data_->ascii_removed = 0;
    data_->prev_block_had_trailing_cr = false;
    std::string a = c.first;
    std::string b = c.second;
    ASSERT_EQ(Plix_client_write(&conn_, WRITE_TO_BODY, a.data(), a.size()), PLIXE_OK);
    if (!b.empty()) {
      ASSERT_EQ(Plix_client_write(&conn_, WRITE_TO_BODY, b.data(), b.size()),
                PLIXE_OK);
    }
    EXPECT_EQ(sink_.body, c.expected);
    EXPECT_EQ(data_->ascii_removed, c.removed);
  }
  // Binary transfers are untouched.
  conn_.transfertype = 'I';
  sink_.body.clear();
  std::string raw = "a\r\nb";
  Plix_client_write(&conn_, WRITE_TO_BODY, raw.data(), raw.size());
  EXPECT_EQ(sink_.body, "a\r\nb");
}

// The 400 byte text is cut to 255, which leaves room for the null in the 256 byte buffer. The
// later failure does not replace it.
TEST_F(SendfTest, FirstFailureStaysAndIsCut) {
  std::string longtext(400, 'e');
  Plix_failf(data_, "%s", longtext.c_str());
  EXPECT_EQ(std::string(error_), std::string(255, 'e'));
  Plix_failf(data_, "second");
  EXPECT_EQ(std::string(error_), std::string(255, 'e'));
}

// The 3000 byte text is cut to 2048 and has no newline, so "< H: in" follows it directly. Body
// data prints nothing, and the failure text gains a newline.
TEST_F(SendfTest, VerboseTextAndTheDefaultPrinter) {
  char* out = nullptr;
  size_t out_len = 0;
  FILE* stream = open_memstream(&out, &out_len);
  plix_easy_setopt(h_, PLIXOPT_STDERR, stream);
  plix_easy_setopt(h_, PLIXOPT_VERBOSE, 1L);
  std::string big(3000, 'v');
  Plix_infof(data_, "%s", big.c_str());
  Plix_debug(data_, DEBUG_HEADER_IN, "H: in\r\n", 7, nullptr);
  Plix_debug(data_, DEBUG_HEADER_OUT, "H: out\r\n", 8, nullptr);
  Plix_debug(data_, DEBUG_DATA_IN, "body", 4, nullptr);
  Plix_failf(data_, "oops");
  // Closing the memory stream brings out and out_len up to date. The buffer then belongs to the
  // test, which frees it.
  std::fclose(stream);
  std::string text(out, out_len);
  std::free(out);
  EXPECT_EQ(text, "* " + std::string(2048, 'v') + "< H: in\r\n> H: out\r\n* oops\n");
}

TEST_F(SendfTest, DebugCallbackGetsEverything) {
  // Static because a lambda that converts to a plain function pointer cannot capture a local.
  static std::string seen;
  seen.clear();
  plix_easy_setopt(h_, PLIXOPT_DEBUGFUNCTION,
                   +[](PLIX*, plix_debugkind kind, char* p, size_t n, void*) {
                     seen += std::to_string(kind) + ":" + std::string(p, n) + "|";
                     return 0;
                   });
  Plix_debug(data_, DEBUG_DATA_IN, "abc", 3, nullptr);
  Plix_debug(data_, DEBUG_TEXT, "t", 1, nullptr);
  EXPECT_EQ(seen, "3:abc|0:t|");
}

TEST_F(SendfTest, SystemErrorText) {
  EXPECT_STREQ(Plix_strerror(&conn_, ENOENT), std::strerror(ENOENT));
  // An arbitrary marker value: looking up an error text must leave errno as the caller had it.
  errno = 7;
  Plix_strerror(&conn_, EPERM);
  EXPECT_EQ(errno, 7);
}

}  // namespace
