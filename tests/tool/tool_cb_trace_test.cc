// The debug callback fed directly: --trace and --trace-ascii dumps byte for
// byte, the plain -v lines with their "[data not shown]" rule, time stamps
// from a fixed clock, and the choice of the trace destination.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.h"
#include "tool_callbacks.h"
#include "tool_config.h"

namespace {

// 01:02:03.000042 in UTC.
void fixed_clock(struct timeval *now) {
  // 3723 is 3600 + 2 * 60 + 3, which is where 01:02:03 comes from.
  now->tv_sec = 3723;
  // A small value on purpose: 42 must be printed as .000042, padded with zeros to six digits.
  now->tv_usec = 42;
}

// Feeds the callback with no transfer behind it. Two captures keep the trace and the error stream
// apart, so a test can tell which of them an entry reached. With trace_stream already set, the
// callback does not have to choose a destination; the tests that need another one replace it.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed clock gives seconds since the epoch, so the expected hour holds only when local
    // time is UTC; tzset() makes the C library take up the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    // The plain format remembers things from one call to the next, such as a line left open or
    // data already noted. That state lives outside config_, so a fresh fixture alone would not
    // clear it.
    reset_trace_state();
    set_trace_clock(fixed_clock);
    config_.error_stream = errors_.stream();
    config_.trace_stream = trace_.stream();
  }
  void TearDown() override {
    set_trace_clock(nullptr);
    reset_trace_state();
  }

  // Passes data as one callback call and requires the result 0. The size goes along separately, so
  // NUL bytes inside data reach the callback; the null first argument means there is no transfer
  // handle.
  void feed(plix_debugkind kind, const std::string &data) {
    std::string copy = data;
    EXPECT_EQ(tool_debug_callback(nullptr, kind, copy.data(), copy.size(),
                                  &config_),
              0);
  }

  Capture errors_;
  Capture trace_;
  ToolConfig config_{};
};

// The length is given because the literal holds a NUL, at which the one-argument constructor would
// stop after 26 bytes. The blank after \xff matters too: without it the "e" of "end" would be read
// as another hex digit.
const std::string kRequest("GET /a HTTP/1.1\r\nHost: x\r\n\0\x01\x7f\x80\xff end",
                           35);

// 35 bytes make rows of 16, 16 and 3, at offsets 0, 0x10 and 0x20. The last row is padded by three
// columns for each of its 13 absent bytes, so the text column stays aligned. In that column, bytes
// below 0x20 or from 0x80 up become dots, while 0x7f is passed through as it is.
TEST_F(Trace, HexDumpRowsOfSixteen) {
  config_.trace_type = kTraceBinary;
  feed(PLIXDEBUG_HEADER_OUT, kRequest);
  EXPECT_EQ(trace_.text(),
            "=> Send header, 35 bytes (0x23)\n"
            "0000: 47 45 54 20 2f 61 20 48 54 54 50 2f 31 2e 31 0d "
            "GET /a HTTP/1.1.\n"
            "0010: 0a 48 6f 73 74 3a 20 78 0d 0a 00 01 7f 80 ff 20 "
            ".Host: x....\x7f.. \n"
            "0020: 65 6e 64                                        end\n");
}

TEST_F(Trace, AsciiDumpBreaksRowsAtCrLf) {
  // A row ends after 64 characters or at a CR LF pair, which is counted in the offset but not
  // printed. The status line takes 15 + 2 bytes, so the next row is at 0x11; "X: " and 61 "y" fill
  // 64 characters, giving 0x51; the other 9 and their CR LF lead to 0x5c. The empty line has its
  // own row, and a lone CR or LF is just a dot.
  config_.trace_type = kTraceAscii;
  const std::string response = "HTTP/1.1 200 OK\r\nX: " +
                               std::string(70, 'y') +
                               "\r\n\r\nbody\rnot\nend";
  feed(PLIXDEBUG_HEADER_IN, response);
  EXPECT_EQ(trace_.text(),
            "<= Recv header, 106 bytes (0x6a)\n"
            "0000: HTTP/1.1 200 OK\n"
            "0011: X: " + std::string(61, 'y') + "\n"
            "0051: yyyyyyyyy\n"
            "005c: \n"
            "005e: body.not.end\n");
}

TEST_F(Trace, DumpTitlesAndInfoLines) {
  struct {
    plix_debugkind kind;
    const char *title;
  } const kinds[] = {
      {PLIXDEBUG_HEADER_IN, "<= Recv header"},
      {PLIXDEBUG_HEADER_OUT, "=> Send header"},
      {PLIXDEBUG_DATA_IN, "<= Recv data"},
      {PLIXDEBUG_DATA_OUT, "=> Send data"},
      {PLIXDEBUG_SSL_DATA_IN, "<= Recv SSL data"},
      {PLIXDEBUG_SSL_DATA_OUT, "=> Send SSL data"},
  };
  config_.trace_type = kTraceAscii;
  std::string want;
  // The capture is never emptied between calls, so want grows along with it and is compared once
  // at the end.
  for (const auto &k : kinds) {
    feed(k.kind, "ab");
    want += std::string(k.title) + ", 2 bytes (0x2)\n0000: ab\n";
  }
  feed(PLIXDEBUG_TEXT, "Connected\n");
  want += "== Info: Connected\n";
  feed(PLIXDEBUG_DATA_IN, "");  // an empty dump is only its title
  want += "<= Recv data, 0 bytes (0x0)\n";
  EXPECT_EQ(trace_.text(), want);
}

// The stamp stands once before the title or info line; the rows of a dump carry none.
TEST_F(Trace, TimeStampsPrefixEveryEntry) {
  config_.trace_time = true;
  config_.trace_type = kTraceBinary;
  feed(PLIXDEBUG_TEXT, "hi\n");
  feed(PLIXDEBUG_DATA_OUT, "A");
  EXPECT_EQ(trace_.text(),
            "01:02:03.000042 == Info: hi\n"
            "01:02:03.000042 => Send data, 1 bytes (0x1)\n"
            "0000: 41                                              A\n");
}

// A prefix is written only at the start of a line, so one call holding three header lines gets
// three, and text continued by a second call gets one. The data note is held back after its first
// use until "Closing" intervenes, which is why the outgoing data is noted again.
TEST_F(Trace, PlainLinesWithPrefixes) {
  config_.trace_type = kTracePlain;
  feed(PLIXDEBUG_TEXT, "About to connect\n");
  feed(PLIXDEBUG_TEXT, "partial");
  feed(PLIXDEBUG_TEXT, " rest\n");  // continues the line: no new prefix
  feed(PLIXDEBUG_HEADER_OUT, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  feed(PLIXDEBUG_HEADER_IN, "HTTP/1.1 200 OK\r\n");
  feed(PLIXDEBUG_HEADER_IN, "\r\n");
  feed(PLIXDEBUG_DATA_IN, "body");
  feed(PLIXDEBUG_DATA_IN, "more");  // said once until the next text
  feed(PLIXDEBUG_TEXT, "Closing\n");
  feed(PLIXDEBUG_DATA_OUT, "up");
  EXPECT_EQ(trace_.text(),
            "* About to connect\n"
            "* partial rest\n"
            "> GET / HTTP/1.1\r\n"
            "> Host: x\r\n"
            "> \r\n"
            "< HTTP/1.1 200 OK\r\n"
            "< \r\n"
            "{ [data not shown]\n"
            "* Closing\n"
            "} [data not shown]\n");
}

// The second piece completes the request line and leaves "A: b" open. The data note is appended
// there and ends the line, so the following header starts with a prefix again.
TEST_F(Trace, PlainHeaderPiecesAndDataInsideALine) {
  config_.trace_type = kTracePlain;
  feed(PLIXDEBUG_HEADER_OUT, "GET / HT");
  feed(PLIXDEBUG_HEADER_OUT, "TP/1.0\r\nA: b");
  feed(PLIXDEBUG_DATA_OUT, "x");  // inside a line: no prefix of its own
  feed(PLIXDEBUG_HEADER_IN, "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(trace_.text(),
            "> GET / HTTP/1.0\r\n"
            "> A: b[data not shown]\n"
            "< HTTP/1.0 200 OK\r\n");
}

// Here the stamp belongs to each output line, not to each call: the two headers fed together are
// both stamped.
TEST_F(Trace, PlainTimeStamps) {
  config_.trace_type = kTracePlain;
  config_.trace_time = true;
  feed(PLIXDEBUG_TEXT, "one\n");
  feed(PLIXDEBUG_HEADER_OUT, "A\r\nB\r\n");
  feed(PLIXDEBUG_DATA_IN, "z");
  EXPECT_EQ(trace_.text(),
            "01:02:03.000042 * one\n"
            "01:02:03.000042 > A\r\n"
            "01:02:03.000042 > B\r\n"
            "01:02:03.000042 { [data not shown]\n");
}

// Runs fn with file descriptor 2 sent to a file; returns what was written.
template <typename Fn>
std::string capture_stderr(Fn fn) {
  // Anything still buffered belongs to the real stderr and must go out before descriptor 2 is
  // redirected.
  fflush(stderr);
  char path[] = "/tmp/plix_trace_stderr_XXXXXX";
  int file = mkstemp(path);
  int saved = dup(2);
  dup2(file, 2);
  fn();
  // Flushed before descriptor 2 is put back, or buffered output of fn would miss the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Opened anew by name, this stream has its own offset and starts at the beginning, whereas the
  // offset of file is where writing stopped.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  close(file);
  unlink(path);
  return all.str();
}

TEST_F(Trace, NoDataNoteWhenBodyAndTraceShareTheTerminal) {
  config_.trace_type = kTracePlain;
  config_.trace_stream = stderr;
  config_.is_tty = true;  // the body is on the terminal too
  // Descriptor 2 is a regular file while this runs, so the note is left out because of is_tty and
  // the choice of stderr, not because a terminal is really there.
  std::string seen = capture_stderr([&] {
    feed(PLIXDEBUG_HEADER_IN, "HTTP/1.1 200 OK\r\n");
    feed(PLIXDEBUG_DATA_IN, "body");
  });
  EXPECT_EQ(seen, "< HTTP/1.1 200 OK\r\n");

  // The same trace into a file of its own still notes the data.
  config_.trace_stream = trace_.stream();
  // The data passed over above did not count as noted, so the note appears here without any text
  // in between.
  feed(PLIXDEBUG_DATA_IN, "body");
  EXPECT_EQ(trace_.text(), "{ [data not shown]\n");
}

TEST_F(Trace, DestinationFromTheTraceFileName) {
  ScratchDir dir;
  config_.trace_type = kTraceAscii;

  // A null trace_stream is what makes the callback pick a destination from trace_file.
  config_.trace_stream = nullptr;
  char percent[] = "%";
  config_.trace_file = percent;
  feed(PLIXDEBUG_TEXT, "to errors\n");
  EXPECT_EQ(config_.trace_stream, errors_.stream());
  // The error stream is only borrowed here; trace_fopened is set just for a stream the callback
  // opened itself, as in the next case.
  EXPECT_FALSE(config_.trace_fopened);

  const std::string path = dir.file("trace.txt");
  config_.trace_stream = nullptr;
  config_.trace_file = const_cast<char *>(path.c_str());
  feed(PLIXDEBUG_TEXT, "to a file\n");
  ASSERT_NE(config_.trace_stream, nullptr);
  EXPECT_TRUE(config_.trace_fopened);
  // Closing writes the buffered entry out before the file is read back. The pointer is then
  // cleared so that the next entry chooses a destination again instead of using a closed stream.
  fclose(config_.trace_stream);
  config_.trace_stream = nullptr;
  config_.trace_fopened = false;
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), "== Info: to a file\n");

  // A file that cannot be opened: this entry goes to the error stream and
  // the next one tries the file again.
  const std::string bad = dir.file("missing/trace.txt");
  config_.trace_file = const_cast<char *>(bad.c_str());
  feed(PLIXDEBUG_TEXT, "fallback\n");
  EXPECT_EQ(config_.trace_stream, nullptr);
  // The first entry is the one sent by "%"; the failed open adds its own after it, without a
  // warning.
  EXPECT_EQ(errors_.text(), "== Info: to errors\n== Info: fallback\n");

  // With no error stream either, only a warning is left (on stderr).
  config_.error_stream = nullptr;
  std::string seen =
      capture_stderr([&] { feed(PLIXDEBUG_TEXT, "nowhere\n"); });
  // The entry itself is lost, and the warning has no line end.
  EXPECT_EQ(seen, "Warning: Failed to create/open output");
  // config_ outlives the local strings that trace_file pointed into.
  config_.trace_file = nullptr;
}

}  // namespace
