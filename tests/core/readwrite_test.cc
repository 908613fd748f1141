// The transfer step over a socketpair: chunked bodies through the chunk
// decoder, the maximum download and its push-back, the checks before the
// first body byte (pending redirect, resume, time conditions), the end
// checks, the overall timeout and the 100-continue wait on a test clock,
// the send side (chunked framing, line-end conversion, pause, abort) and
// the socket masks for the multi interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/readwrite.h"
#include "support/memory.h"
#include "transfer_harness.h"

namespace {

using plixtest::Outcome;
using plixtest::TransferHarness;

const char kChunkedHead[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// ---- chunked bodies ----------------------------------------------------

TEST(ReadWrite, ChunkedBodyWithLeftovers) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  Outcome o = t.run({std::string(kChunkedHead) +
                     "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\nHTTP/"},
                    false);
  EXPECT_EQ(o.result, PLIXE_OK);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.body, "Wikipedia");
  EXPECT_EQ(o.bytecount, 9);
  EXPECT_NE(t.info().find("Leftovers after chunking.  Rewinding 5 bytes\n"),
            std::string::npos);
  EXPECT_TRUE(t.conn()->read_ahead_pending);
}

TEST(ReadWrite, ChunkedBodyEndingExactlyPushesNothingBack) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  Outcome o = t.run({std::string(kChunkedHead) + "1\r\nx\r\n0\r\n\r\n"}, false);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(t.info().find("Leftovers"), std::string::npos);
  EXPECT_FALSE(t.conn()->read_ahead_pending);
}

TEST(ReadWrite, ChunkDecoderFailures) {
  {
    TransferHarness t;
    ASSERT_TRUE(t.ok());
    t.begin();
    t.refuse_body();
    Outcome o = t.run({std::string(kChunkedHead) + "1\r\nx\r\n0\r\n\r\n"});
    EXPECT_EQ(o.result, PLIXE_WRITE_FAILED);
    // The writer's own complaint came first and holds the error buffer.
    EXPECT_EQ(o.error, "Failed writing body (0 != 1)");
    EXPECT_NE(t.info().find("Failed writing data"), std::string::npos);
  }
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  Outcome o = t.run({std::string(kChunkedHead) + "zz\r\n"});
  EXPECT_EQ(o.result, PLIXE_RECEIVE_FAILED);
  EXPECT_EQ(o.error, "Received problem 2 in the chunky parser");
}

TEST(ReadWrite, RawChunksWithTransferDecodingOff) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  plix_easy_setopt(t.handle(), PLIXOPT_HTTP_TRANSFER_DECODING, 0L);
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  Outcome o = t.run({std::string(kChunkedHead) + chunks}, false);
  EXPECT_TRUE(o.done);  // the end is still found
  EXPECT_EQ(o.body, chunks);
}

// ---- maximum download ------------------------------------------------------

TEST(ReadWrite, MaximumDownloadDeliversExactlyTheMaximum) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  t.data()->path = plix::dup_text("/p");
  Outcome o = t.run({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHelloEXTRA"}, false);
  EXPECT_EQ(o.result, PLIXE_OK);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.body, "Hello");
  EXPECT_EQ(o.bytecount, 5);
  EXPECT_NE(t.info().find("Rewinding stream by : 5 bytes on url /p (size = 5, "
                          "maxdownload = 5, bytecount = 0, nread = 10)\n"),
            std::string::npos);
  EXPECT_TRUE(t.conn()->read_ahead_pending);

  // Once the headers are read, reads stop at the expected size: the
  // next response's bytes stay in the socket.
  TransferHarness u;
  ASSERT_TRUE(u.ok());
  u.begin();
  o = u.run({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "cd", "efgh"}, false);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.body, "abcdef");
  EXPECT_EQ(u.info().find("Rewinding stream"), std::string::npos);
  char rest[8];
  EXPECT_EQ(recv(u.conn()->read_socket, rest, sizeof rest, MSG_DONTWAIT), 2);
}

TEST(ReadWrite, IgnoredBodyIsRewoundSilently) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  plix_easy_setopt(t.handle(), PLIXOPT_FOLLOWLOCATION, 1L);
  Outcome o = t.run({"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 3\r\n\r\n"
                     "abcdef"},
                    false);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.body, "");
  EXPECT_EQ(o.bytecount, 3);
  EXPECT_NE(t.info().find("Ignoring the response-body\n"), std::string::npos);
  EXPECT_EQ(t.info().find("Rewinding stream"), std::string::npos);
}

// ---- before the first body byte ------------------------------------------

TEST(ReadWrite, PendingRedirectOnClosingConnectionEndsAtOnce) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  plix_easy_setopt(t.handle(), PLIXOPT_FOLLOWLOCATION, 1L);
  t.send("HTTP/1.1 301 Moved\r\nLocation: http://h/n\r\nConnection: close\r\n"
         "Content-Length: 100\r\n\r\nfirst body bytes");
  ASSERT_EQ(t.step(), PLIXE_OK);
  Outcome o = t.outcome();
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.body, "");
  EXPECT_EQ(o.bytecount, 0);
  EXPECT_EQ(std::string(t.req().newurl), "http://h/n");
  // No "bytes remaining" complaint for a body that was never wanted.
  EXPECT_EQ(o.error, "");
}

TEST(ReadWrite, ResumeNeedsTheRangeHonoured) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  t.data()->resume_from = 100;
  t.data()->set.httpreq = REQUEST_GET;
  Outcome o = t.run({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"});
  EXPECT_EQ(o.result, PLIXE_RANGE_NOT_DELIVERED);
  EXPECT_EQ(o.error, "HTTP server doesn't seem to support byte ranges. Cannot resume.");
  EXPECT_EQ(o.body, "");

  // Not for an upload, whose answer carries no range.
  TransferHarness u;
  ASSERT_TRUE(u.ok());
  u.begin();
  u.data()->resume_from = 100;
  u.data()->set.httpreq = REQUEST_PUT;
  o = u.run({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"});
  EXPECT_EQ(o.result, PLIXE_OK);
  EXPECT_EQ(o.body, "abc");
}

struct TimeConditionCase {
  long condition;
  long value_offset;  // time value minus the document's time
  bool use_range;
  const char* message;  // information when the body is refused, or null
};

// The document is dated 784111777 (Sun, 06 Nov 1994 08:49:37 GMT).
const TimeConditionCase kTimeConditions[] = {
    {PLIX_TIMECOND_IFMODSINCE, 1, false, "The requested document is not new enough\n"},
    {PLIX_TIMECOND_IFMODSINCE, 0, false, nullptr},
    {PLIX_TIMECOND_IFMODSINCE, -1, false, nullptr},
    {PLIX_TIMECOND_LASTMOD, 1, false, "The requested document is not new enough\n"},
    {PLIX_TIMECOND_IFUNMODSINCE, -1, false, "The requested document is not old enough\n"},
    {PLIX_TIMECOND_IFUNMODSINCE, 0, false, nullptr},
    {PLIX_TIMECOND_IFUNMODSINCE, 1, false, nullptr},
    {PLIX_TIMECOND_IFMODSINCE, 1, true, nullptr},  // a range request is exempt
};

TEST(ReadWrite, TimeConditions) {
  const long doc = 784111777;
  for (const TimeConditionCase& c : kTimeConditions) {
    SCOPED_TRACE(testing::Message() << c.condition << " " << c.value_offset
                                    << (c.use_range ? " range" : ""));
    TransferHarness t;
    ASSERT_TRUE(t.ok());
    t.begin();
    plix_easy_setopt(t.handle(), PLIXOPT_TIMECONDITION, c.condition);
    plix_easy_setopt(t.handle(), PLIXOPT_TIMEVALUE, doc + c.value_offset);
    t.data()->use_range = c.use_range;
    Outcome o = t.run({"HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                       "Content-Length: 4\r\n\r\nbody"},
                      false);
    EXPECT_EQ(o.result, PLIXE_OK);
    EXPECT_TRUE(o.done);
    if (c.message) {
      EXPECT_EQ(o.body, "");
      EXPECT_TRUE(t.data()->info.timecond);
      EXPECT_NE(t.info().find(c.message), std::string::npos);
      EXPECT_TRUE(t.conn()->close_after);  // the body is left unread
    } else {
      EXPECT_EQ(o.body, "body");
      EXPECT_FALSE(t.data()->info.timecond);
    }
  }
}

// ---- the end of a transfer -----------------------------------------------

TEST(ReadWrite, ClosedBeforeTheLengthIsReached) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  Outcome o = t.run({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"});
  EXPECT_EQ(o.result, PLIXE_PARTIAL_TRANSFER);
  EXPECT_EQ(o.error, "transfer closed with 5 bytes remaining to read");
  EXPECT_EQ(o.body, "short");

  // Closed with no length: the close ends the body.
  TransferHarness u;
  ASSERT_TRUE(u.ok());
  u.begin();
  o = u.run({"HTTP/1.1 200 OK\r\n\r\nuntil close"});
  EXPECT_EQ(o.result, PLIXE_OK);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.body, "until close");

  // Closed before any header line: nothing at all, and no error here.
  TransferHarness v;
  ASSERT_TRUE(v.ok());
  v.begin();
  o = v.run({});
  EXPECT_EQ(o.result, PLIXE_OK);
  EXPECT_TRUE(o.done);
}

// ---- the overall timeout and the 100-continue wait on a test clock --------

struct timeval g_now;
struct timeval test_clock() { return g_now; }

struct timeval at_ms(long ms) {
  struct timeval tv;
  tv.tv_sec = 1000000 + ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = at_ms(0);
    Plix_readwrite_set_clock(test_clock);
  }
  void TearDown() override { Plix_readwrite_set_clock(nullptr); }
};

TEST_F(ClockTest, ContinueWaitEndsAfterMoreThanASecond) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.data()->expect100 = true;
  t.data()->http_sending_body = true;
  t.begin(FIRSTSOCKET);
  ASSERT_EQ(t.req().exp100, EXPECT100_AWAITING_CONTINUE);
  ASSERT_EQ(t.req().keepon & KEEP_SENDING, 0);
  t.req().start100 = at_ms(0);

  g_now = at_ms(1000);
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_EQ(t.req().exp100, EXPECT100_AWAITING_CONTINUE);
  EXPECT_EQ(t.req().keepon & KEEP_SENDING, 0);

  g_now = at_ms(1001);
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_EQ(t.req().exp100, EXPECT100_SEND_DATA);
  EXPECT_NE(t.req().keepon & KEEP_SENDING, 0);
  EXPECT_NE(t.info().find("Done waiting for 100-continue\n"), std::string::npos);
}

TEST_F(ClockTest, FirstByteRestartsTheContinueWait) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.data()->expect100 = true;
  t.data()->http_sending_body = true;
  t.begin(FIRSTSOCKET);
  t.req().start100 = at_ms(0);

  g_now = at_ms(900);
  t.send("HTTP/1.1 2");  // a response starts arriving
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_EQ(plixx_tvdiff(t.req().start100, at_ms(900)), 0);

  g_now = at_ms(1500);  // over a second from the start, not from the byte
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_EQ(t.req().exp100, EXPECT100_AWAITING_CONTINUE);
  g_now = at_ms(1901);
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_EQ(t.req().exp100, EXPECT100_SEND_DATA);
}

TEST_F(ClockTest, SendStepStartsTheWaitOnceTheBodyIsDue) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.data()->expect100 = true;
  t.begin(FIRSTSOCKET);  // request head still being sent
  ASSERT_EQ(t.req().exp100, EXPECT100_SENDING_REQUEST);
  t.data()->http_sending_body = true;  // the head went out
  g_now = at_ms(250);
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_EQ(t.req().exp100, EXPECT100_AWAITING_CONTINUE);
  EXPECT_EQ(t.req().keepon & KEEP_SENDING, 0);
  EXPECT_EQ(plixx_tvdiff(t.req().start100, at_ms(250)), 0);
}

struct TimeoutCase {
  plix_off_t size;  // from a Content-Length, -1 none
  const char* message;
};

TEST_F(ClockTest, OverallTimeout) {
  const TimeoutCase cases[] = {
      {-1, "Operation timed out after 100 milliseconds with 2 bytes received"},
      {9, "Operation timed out after 100 milliseconds with 2 out of 9 bytes received"},
  };
  for (const TimeoutCase& c : cases) {
    TransferHarness t;
    ASSERT_TRUE(t.ok());
    t.begin();
    t.req().start = at_ms(0);
    plix_easy_setopt(t.handle(), PLIXOPT_TIMEOUT_MILLIS, 100L);
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (c.size != -1) head += "Content-Length: " + std::to_string(c.size) + "\r\n";
    g_now = at_ms(99);
    t.send(head + "\r\nab");
    ASSERT_EQ(t.step(), PLIXE_OK);
    g_now = at_ms(100);
    EXPECT_EQ(t.step(), PLIXE_TIMED_OUT);
    EXPECT_EQ(t.outcome().error, c.message);
  }
}

// ---- the send side -----------------------------------------------------------

// A read callback that hands out scripted answers.
struct Source {
  std::vector<std::string> pieces;
  std::size_t next = 0;
  std::size_t special = 0;  // returned instead of data when not 0
  static size_t read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Source*>(user);
    if (self->special) return self->special;
    if (self->next >= self->pieces.size()) return 0;
    const std::string& p = self->pieces[self->next++];
    std::memcpy(buffer, p.data(), std::min(p.size(), size * count));
    return p.size();
  }
};

// Starts an upload request whose head has gone out.
void begin_upload(TransferHarness& t, Source& source, bool chunked) {
  t.data()->http_sending_body = true;
  t.begin(FIRSTSOCKET);
  t.req().upload_chunky = chunked;
  t.conn()->fread_func = &Source::read;
  t.conn()->fread_in = &source;
}

struct UploadCase {
  const char* note;
  std::vector<std::string> pieces;
  bool chunked;
  bool crlf;
  const char* wire;
};

TEST(ReadWrite, UploadFraming) {
  const UploadCase cases[] = {
      {"26 bytes in one chunk, then the last chunk",
       {"abcdefghijklmnopqrstuvwxyz"}, true, false,
       "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
      {"nothing at all: only the last chunk", {}, true, false, "0\r\n\r\n"},
      {"CRLF conversion covers framing and data", {"a\nb"}, true, true,
       "3\r\na\r\nb\r\n0\r\n\r\n"},
      {"plain upload", {"one\n", "two"}, false, false, "one\ntwo"},
      {"plain upload with CRLF conversion", {"one\n", "two"}, false, true,
       "one\r\ntwo"},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.note);
    TransferHarness t;
    ASSERT_TRUE(t.ok());
    Source source{c.pieces};
    begin_upload(t, source, c.chunked);
    plix_easy_setopt(t.handle(), PLIXOPT_CRLF, c.crlf ? 1L : 0L);
    for (int i = 0; i < 10 && (t.req().keepon & KEEP_SENDING); ++i)
      ASSERT_EQ(t.step(), PLIXE_OK);
    EXPECT_EQ(t.req().keepon & KEEP_SENDING, 0);
    EXPECT_EQ(t.receive(), c.wire);
  }
}

TEST(ReadWrite, UploadPauseAbortAndFunnyValues) {
  struct {
    std::size_t answer;
    PLIXcode result;
    const char* error;
  } const cases[] = {
      {PLIX_READFUNC_PAUSE, PLIXE_OK, ""},
      {PLIX_READFUNC_ABORT, PLIXE_CALLBACK_ABORT, "operation aborted by callback"},
      {kBufferSize + 1, PLIXE_READ_FAILED, "read function returned funny value"},
  };
  for (const auto& c : cases) {
    TransferHarness t;
    ASSERT_TRUE(t.ok());
    Source source;
    source.special = c.answer;
    begin_upload(t, source, false);
    EXPECT_EQ(t.step(), c.result);
    EXPECT_EQ(t.outcome().error, c.error);
    EXPECT_EQ(t.receive(), "");
    if (c.result == PLIXE_OK) {
      EXPECT_NE(t.req().keepon & PAUSE_SENDING, 0);
      // Paused is not finished, even with nothing else to do.
      t.req().keepon &= ~KEEP_RECEIVING;
      EXPECT_EQ(t.step(), PLIXE_OK);
      EXPECT_FALSE(t.outcome().done);
    }
  }
}

TEST(ReadWrite, DoneReadingOnClosingConnectionStopsSending) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  Source source{{std::string(100, 'u')}};
  begin_upload(t, source, false);
  t.send("HTTP/1.1 413 Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_EQ(t.receive(), "");  // the upload never started
  EXPECT_EQ(t.req().keepon & (KEEP_SENDING | KEEP_RECEIVING), 0);
  EXPECT_NE(t.info().find("we are done reading and this is set to close, stop send\n"),
            std::string::npos);
}

// ---- sockets for the multi interface -------------------------------------

TEST(ReadWrite, SocketMasks) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin(FIRSTSOCKET);
  plix_socket_t socks[2] = {PLIX_SOCKET_BAD, PLIX_SOCKET_BAD};
  // One socket both ways: slot 0 for reading and writing.
  EXPECT_EQ(Plix_single_getsock(t.conn(), socks, 2), 0x10001);
  EXPECT_EQ(socks[0], t.conn()->read_socket);

  // Two sockets: the write socket in slot 1.
  t.conn()->write_socket = 77;
  socks[0] = socks[1] = PLIX_SOCKET_BAD;
  EXPECT_EQ(Plix_single_getsock(t.conn(), socks, 2), 0x20001);
  EXPECT_EQ(socks[0], t.conn()->read_socket);
  EXPECT_EQ(socks[1], 77);

  // Receiving paused: slot 1 stays the write slot, reading is not watched.
  t.req().keepon |= PAUSE_RECEIVING;
  EXPECT_EQ(Plix_single_getsock(t.conn(), socks, 2), 0x20000);
  // Only sending: slot 0.
  t.req().keepon = KEEP_SENDING;
  EXPECT_EQ(Plix_single_getsock(t.conn(), socks, 2), 0x10000);
  EXPECT_EQ(socks[0], 77);
  // Too small an array, and nothing wanted.
  EXPECT_EQ(Plix_single_getsock(t.conn(), socks, 1), 0);
  t.req().keepon = 0;
  EXPECT_EQ(Plix_single_getsock(t.conn(), socks, 2), 0);
}

}  // namespace
