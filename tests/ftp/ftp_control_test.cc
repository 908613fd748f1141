// The FTP control connection over a socket pair: responses assembled from
// any split of the server's bytes, multi-line replies, two responses in one
// read, over-long lines and endless replies, a closed peer; commands cut to
// their longest length and a partial write finished by the next step.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/handler.h"
#include "core/socket_connect.h"
#include "easy_handle.h"
#include "ftp/ftp_control.h"
#include "plix/plix.h"

namespace {

// The tests play the server by hand. They write bytes to pair_[1], while the code under test reads
// and writes pair_[0] through a zeroed Connection owned by a real easy handle. That handle's
// header and debug callbacks record into a Capture. step() makes one read-response call and yields
// the reply code, or 0 while the reply is incomplete, and sent() drains what the client side
// wrote. Everything runs in one thread, so a call that blocks would hang the test.
struct Capture {
  std::vector<std::string> headers;
  std::string info;
};

std::size_t on_header(char* ptr, std::size_t size, std::size_t n, void* user) {
  static_cast<Capture*>(user)->headers.emplace_back(ptr, size * n);
  return size * n;
}

// Keeps informational text only, so a search in info cannot match header or payload bytes that
// reach the same callback.
int on_debug(PLIX*, plix_debugkind kind, char* text, std::size_t size, void* user) {
  if (kind == PLIXDEBUG_TEXT) static_cast<Capture*>(user)->info.append(text, size);
  return 0;
}

class FtpControl : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    plix_easy_setopt(handle_, PLIXOPT_HEADER_CALLBACK, on_header);
    plix_easy_setopt(handle_, PLIXOPT_WRITEHEADER, &capture_);
    plix_easy_setopt(handle_, PLIXOPT_DEBUGFUNCTION, on_debug);
    plix_easy_setopt(handle_, PLIXOPT_DEBUGDATA, &capture_);
    plix_easy_setopt(handle_, PLIXOPT_VERBOSE, 1L);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    // The zero fill has to come before the assignments below, which it would otherwise wipe out.
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = easy_from(handle_);
    conn_.sockets[FIRSTSOCKET] = pair_[0];
    // Zero is a valid descriptor number, so an unused socket has to be marked explicitly after the
    // zero fill.
    conn_.sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
    conn_.read_socket = conn_.write_socket = PLIX_SOCKET_BAD;
    conn_.protocol_flags = SCHEME_FTP;
    conn_.ftpc.reply_timeout_ms = 5000;
    // One step may read on after the bytes it was given; on a blocking socket that extra read
    // would wait for a server that is this same thread.
    plixx_nonblock(pair_[0], true);
  }
  // The descriptors start at -1, so one that was never opened, or that a test closed and reset
  // itself, is skipped here.
  void TearDown() override {
    Plix_ftp_free_conn(&conn_.ftpc);
    if (pair_[0] >= 0) close(pair_[0]);
    if (pair_[1] >= 0) close(pair_[1]);
    plix_easy_cleanup(handle_);
  }
  // pair_[1] stays blocking: bytes that do not fit the socket buffers would stall here, as nothing
  // reads until the next step().
  void server_sends(const std::string& bytes) {
    ASSERT_EQ(write(pair_[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // One read-response step; the code (0 while incomplete).
  int step(PLIXcode* result = nullptr) {
    // Starting at -1 shows up a call that never sets the code, which 0 would pass off as an
    // incomplete reply.
    int code = -1;
    std::size_t size = 0;
    PLIXcode r = Plix_ftp_readresp(pair_[0], &conn_, &code, &size);
    if (result)
      *result = r;
    else
      EXPECT_EQ(r, PLIXE_OK);
    return code;
  }
  std::string reply_line() { return conn_.owner->buffer; }
  // Takes what is there without waiting; an empty socket (-1) or a closed one (0) ends the loop.
  std::string sent() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  PLIX* handle_ = nullptr;
  int pair_[2] = {-1, -1};
  Connection conn_;
  Capture capture_;
};

TEST_F(FtpControl, MultilineReplyInOneRead) {
  server_sends("220-Welcome\r\n220-to here\r\n220 ready\r\n");
  EXPECT_EQ(step(), 220);
  EXPECT_EQ(reply_line(), "220 ready\r");  // only the LF goes
  // The callback gets each line with its full CR LF, unlike the buffer, where the last line has
  // lost its LF.
  EXPECT_EQ(capture_.headers,
            (std::vector<std::string>{"220-Welcome\r\n", "220-to here\r\n",
                                      "220 ready\r\n"}));
  EXPECT_EQ(conn_.owner->info.httpcode, 220);
  EXPECT_FALSE(conn_.ftpc.reply_pending);
}

TEST_F(FtpControl, EverySplitPointGivesTheSameResponse) {
  const std::string reply =
      "230-Hello\r\n continuation line\r\n230-more\r\n230 Logged in\r\n";
  // The reply is 56 bytes, so cut runs from 1 to 55 and neither piece is empty. At 55 the second
  // piece is the final LF alone, and the first step must still report 0.
  for (std::size_t cut = 1; cut < reply.size(); ++cut) {
    capture_.headers.clear();
    server_sends(reply.substr(0, cut));
    ASSERT_EQ(step(), 0) << cut;
    server_sends(reply.substr(cut));
    ASSERT_EQ(step(), 230) << cut;
    EXPECT_EQ(reply_line(), "230 Logged in\r") << cut;
    EXPECT_EQ(capture_.headers.size(), 4u) << cut;
    // All cuts share one connection, so a leftover partial length would spoil the next round.
    EXPECT_EQ(conn_.ftpc.reply_length, 0u);
  }
}

TEST_F(FtpControl, LineWithCodeAndBlankEndsTheResponse) {
  // The closing line need not repeat the opening code: three digits and a blank suffice, so 123
  // ends a reply begun with 220.
  server_sends("220-first\r\n123 not meant as the end\r\n220 end\r\n");
  EXPECT_EQ(step(), 123);
  // The rest is held: it is the next response.
  EXPECT_EQ(step(), 220);
  EXPECT_EQ(conn_.ftpc.held_bytes, nullptr);
}

TEST_F(FtpControl, TwoResponsesInOneRead) {
  server_sends("331 Password\r\n230 Welcome\r\n");
  EXPECT_EQ(step(), 331);
  ASSERT_NE(conn_.ftpc.held_bytes, nullptr);
  EXPECT_EQ(std::string(conn_.ftpc.held_bytes, conn_.ftpc.held_size),
            "230 Welcome\r\n");
  // Nothing more is on the socket: the held bytes give the next response.
  ssize_t nread = 0;
  int code = 0;
  // This call waits on the socket when it has nothing to read, so it must use the held bytes first
  // or it would time out here.
  ASSERT_EQ(Plix_GetFTPResponse(&nread, &conn_, &code), PLIXE_OK);
  EXPECT_EQ(code, 230);
  EXPECT_EQ(reply_line(), "230 Welcome\r");
  EXPECT_EQ(conn_.ftpc.held_bytes, nullptr);
}

TEST_F(FtpControl, CrLfSplitBetweenReads) {
  server_sends("22");
  EXPECT_EQ(step(), 0);
  // The CR alone does not finish the line; the response is complete only once the LF arrives.
  server_sends("0 ok\r");
  EXPECT_EQ(step(), 0);
  server_sends("\n");
  EXPECT_EQ(step(), 220);
  EXPECT_EQ(reply_line(), "220 ok\r");
}

TEST_F(FtpControl, OverlongLineIsStrippedToItsCode) {
  // The buffers are raised to 1 MiB so that the single blocking write of 10003 bytes fits before
  // anything reads it.
  int big = 1 << 20;
  setsockopt(pair_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(pair_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  server_sends("220" + std::string(10000, 'x'));
  EXPECT_EQ(step(), 0);
  EXPECT_NE(capture_.info.find("Excessive FTP response line length received"),
            std::string::npos);
  // Only the first four bytes are kept, as the start of the line.
  EXPECT_EQ(conn_.ftpc.reply_length, 4u);
  EXPECT_EQ(std::string(conn_.owner->buffer, 4), "220x");
  // The CR LF ends the long line. What was kept, "220x", has no blank after the code, so the
  // response ends only with the next line.
  server_sends("\r\n220 now ok\r\n");
  EXPECT_EQ(step(), 220);
  EXPECT_EQ(reply_line(), "220 now ok\r");
}

TEST_F(FtpControl, LongLineInSmallPiecesStaysBounded) {
  // 200-byte pieces of one endless line: the partial line is moved out of
  // the buffer and then cut; memory stays bounded.
  for (int i = 0; i < 200; ++i) {
    // Each piece is 200 bytes, the first being 3 + 197, so 200 rounds send 40000 bytes, well over
    // the 16384 allowed below.
    server_sends(i == 0 ? "220" + std::string(197, 'y') : std::string(200, 'y'));
    ASSERT_EQ(step(), 0);
    EXPECT_LE(conn_.ftpc.held_size, 16384u);
    EXPECT_LE(conn_.ftpc.reply_length, 16384u);
  }
  server_sends("\r\n220 fine\r\n");
  EXPECT_EQ(step(), 220);
}

TEST_F(FtpControl, EndlessMultilineReplyFails) {
  const std::string line = "220-" + std::string(1000, 'z') + "\r\n";
  PLIXcode result = PLIXE_OK;
  std::size_t written = 0;
  // The 4 MiB cap makes a missing size limit fail the test instead of looping forever. Each line
  // is 1006 bytes, so the check below 2 MiB allows at most 2084 of them.
  while (result == PLIXE_OK && written < (4u << 20)) {
    server_sends(line);
    written += line.size();
    EXPECT_EQ(step(&result), 0);
  }
  EXPECT_EQ(result, PLIXE_RECEIVE_FAILED);
  EXPECT_LT(written, (2u << 20));
  EXPECT_STREQ(conn_.owner->message, "FTP response too large\n");
}

TEST_F(FtpControl, ClosedPeer) {
  server_sends("220-partial\r\n");
  close(pair_[1]);
  // Keeps TearDown from closing the same descriptor number a second time.
  pair_[1] = -1;
  PLIXcode result = PLIXE_OK;
  // A single step takes the waiting line and then meets the end of the stream; the code stays 0
  // because no final line came.
  EXPECT_EQ(step(&result), 0);
  EXPECT_EQ(result, PLIXE_RECEIVE_FAILED);
  EXPECT_STREQ(conn_.owner->message, "FTP response reading failed\n");
}

TEST_F(FtpControl, ReplyTimeout) {
  plix_easy_setopt(handle_, PLIXOPT_FTP_REPLY_TIMEOUT, 1L);
  ssize_t nread = 0;
  int code = 0;
  // Nothing is ever sent, so only the time-out can end this wait.
  EXPECT_EQ(Plix_GetFTPResponse(&nread, &conn_, &code), PLIXE_TIMED_OUT);
  EXPECT_STREQ(conn_.owner->message, "FTP response timeout\n");
}

TEST_F(FtpControl, CommandIsCutToItsLongestLength) {
  std::string name(2000, 'n');
  ASSERT_EQ(Plix_nbftpsendf(&conn_, "RETR %s", name.c_str()), PLIXE_OK);
  std::string out = sent();
  // The 2000-byte name is cut to 1015: 5 for "RETR ", 1015 and 2 for the line end make 1022. The
  // cut has to spare the CR LF, or the server would never see the command end.
  ASSERT_EQ(out.size(), 1022u);
  EXPECT_EQ(out.substr(0, 5), "RETR ");
  EXPECT_EQ(out.substr(1020), "\r\n");
  EXPECT_TRUE(conn_.ftpc.reply_pending);
  EXPECT_EQ(conn_.ftpc.unsent_left, 0u);
}

TEST_F(FtpControl, PartialWriteIsFinishedByTheNextStep) {
  // Fill the socket so that only part of the command fits.
  int small = 4096;
  setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string filler(1000, 'f');
  std::size_t stuffed = 0;
  for (;;) {
    ssize_t n = send(pair_[0], filler.data(), filler.size(), MSG_DONTWAIT);
    // A short send and a failed one (-1) both mean the socket is full; only the short one adds to
    // the count.
    if (n < static_cast<ssize_t>(filler.size())) {
      if (n > 0) stuffed += static_cast<std::size_t>(n);
      break;
    }
    stuffed += static_cast<std::size_t>(n);
  }
  std::string name(900, 'p');
  ASSERT_EQ(Plix_nbftpsendf(&conn_, "STOR %s", name.c_str()), PLIXE_OK);
  // Guards the set-up: had the whole command fitted, the checks below would prove nothing about a
  // partial write.
  ASSERT_GT(conn_.ftpc.unsent_left, 0u);
  EXPECT_EQ(Plix_ftp_getsock(&conn_, nullptr, 0), GETSOCK_BLANK);
  plix_socket_t socks[1];
  // With a tail unsent, the connection waits to write, not to read; it turns to reading once the
  // tail is gone.
  EXPECT_EQ(Plix_ftp_getsock(&conn_, socks, 1), GETSOCK_WRITESOCK(0));

  std::string out = sent();
  // The server's greeting is there, but the tail goes out first.
  server_sends("150 go ahead\r\n");
  // Each pass sends more of the tail and sent() makes room for the next. The waiting 150 must stay
  // unread meanwhile, since the last step() expects it.
  while (conn_.ftpc.unsent_left) {
    ASSERT_EQ(Plix_ftp_statemach_act(&conn_), PLIXE_OK);
    out += sent();
  }
  EXPECT_EQ(conn_.ftpc.unsent, nullptr);
  EXPECT_EQ(Plix_ftp_getsock(&conn_, socks, 1), GETSOCK_READSOCK(0));
  // Filler, "STOR ", the 900-byte name and CR LF: any byte lost or sent twice at the break would
  // change this sum.
  ASSERT_EQ(out.size(), stuffed + 5 + name.size() + 2);
  EXPECT_EQ(out.substr(stuffed), "STOR " + name + "\r\n");
  EXPECT_EQ(step(), 150);
}

}  // namespace
