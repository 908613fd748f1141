// Numbers at the edges of their types in the library's time and offset
// arithmetic: time limits given in seconds, time-stamp differences, the
// time left of a transfer, range offsets, and a transfer step under the
// largest time limit. The sanitizer build runs these with the
// undefined-behaviour checks, so a product that wraps or a negated most
// negative value fails here even where the wrapped value looks harmless.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/connect.h"
#include "core/connection.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "plix/multi.h"
#include "plix/plix.h"
#include "support/memory.h"
#include "transfer_harness.h"

namespace {

using plixtest::TransferHarness;

class NumberLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data();
  }
  void TearDown() override { plix_easy_cleanup(handle_); }

  EasyHandle* data() { return easy_from(handle_); }

  PLIX* handle_ = nullptr;
  Connection conn_;
};

enum class Field { kTimeout, kConnect, kFtpReply };

struct SecondsCase {
  PLIXoption option;
  long value;
  Field field;
  long stored_ms;
};

// Seconds beyond LONG_MAX / 1000 have no millisecond count: they keep the
// largest one (a limit never reached), the smallest for negative ones.
const SecondsCase kSecondsCases[] = {
    {PLIXOPT_TIMEOUT, 5, Field::kTimeout, 5000},
    {PLIXOPT_TIMEOUT, LONG_MAX / 1000, Field::kTimeout, LONG_MAX / 1000 * 1000},
    {PLIXOPT_TIMEOUT, LONG_MAX / 1000 + 1, Field::kTimeout, LONG_MAX},
    {PLIXOPT_TIMEOUT, LONG_MAX, Field::kTimeout, LONG_MAX},
    {PLIXOPT_TIMEOUT, LONG_MIN, Field::kTimeout, LONG_MIN},
    {PLIXOPT_TIMEOUT_MILLIS, LONG_MAX, Field::kTimeout, LONG_MAX},
    {PLIXOPT_CONNECTTIMEOUT, LONG_MAX, Field::kConnect, LONG_MAX},
    {PLIXOPT_CONNECTTIMEOUT, LONG_MIN / 1000 - 1, Field::kConnect, LONG_MIN},
    {PLIXOPT_FTP_REPLY_TIMEOUT, LONG_MAX, Field::kFtpReply, LONG_MAX},
    {PLIXOPT_FTP_REPLY_TIMEOUT, 7, Field::kFtpReply, 7000},
};

TEST_F(NumberLimits, SecondsOptionsSaturate) {
  for (const SecondsCase& c : kSecondsCases) {
    ASSERT_EQ(plix_easy_setopt(handle_, c.option, c.value), PLIXE_OK);
    const UserDefined& set = data()->set;
    const long stored = c.field == Field::kTimeout   ? set.timeout
                        : c.field == Field::kConnect ? set.connecttimeout
                                                     : set.ftp_response_timeout;
    EXPECT_EQ(stored, c.stored_ms) << c.option << " " << c.value;
  }
}

struct DiffCase {
  struct timeval newer;
  struct timeval older;
  long ms;
};

TEST(NumberLimitsTime, DifferencesSaturate) {
  static const DiffCase kCases[] = {
      {{9223372036854, 0}, {0, 0}, 9223372036854000L},  // still exact
      {{9223372036854775, 0}, {0, 0}, LONG_MAX},        // usec overflow
      {{0, 0}, {9223372036854775, 0}, LONG_MIN},
      {{LONG_MAX, 999999}, {LONG_MIN, 0}, LONG_MAX},  // seconds overflow
      {{LONG_MIN, 0}, {LONG_MAX, 0}, LONG_MIN},
  };
  for (const DiffCase& c : kCases)
    EXPECT_EQ(plixx_tvdiff(c.newer, c.older), c.ms) << c.newer.tv_sec;
}

TEST(NumberLimitsTime, MillisecondsLeftAndIntWaits) {
  struct LeftCase {
    long limit;
    long elapsed;
    long left;
  };
  static const LeftCase kLeft[] = {
      {10, 3, 7},
      {10, 30, -20},
      {LONG_MAX, 5, LONG_MAX - 5},
      {LONG_MAX, -5, LONG_MAX},  // the clock stepped back
      {LONG_MIN, 5, LONG_MIN},
      {0, LONG_MIN, LONG_MAX},
  };
  for (const LeftCase& c : kLeft)
    EXPECT_EQ(plixx_ms_left(c.limit, c.elapsed), c.left)
        << c.limit << " " << c.elapsed;

  EXPECT_EQ(plixx_ms_int(5), 5);
  EXPECT_EQ(plixx_ms_int(-5), -5);
  EXPECT_EQ(plixx_ms_int(LONG_MAX), INT_MAX);
  EXPECT_EQ(plixx_ms_int(LONG_MIN), INT_MIN);
}

// The largest limits leave the largest time, wherever the clock stands.
TEST_F(NumberLimits, TimeleftUnderTheLargestLimits) {
  struct Case {
    long timeout_s;
    long connect_s;
    bool duringconnect;
    struct timeval now;
    long left;
  };
  const struct timeval start{1000, 0};
  static const Case kCases[] = {
      {LONG_MAX, 0, false, {1010, 0}, LONG_MAX - 10000},
      {LONG_MAX, 0, false, {900, 0}, LONG_MAX},  // clock stepped back
      {0, LONG_MAX, true, {1001, 0}, LONG_MAX - 1000},
      {LONG_MAX, LONG_MAX, true, {1000, 0}, LONG_MAX},
      {LONG_MAX, 0, false, {LONG_MIN / 2, 0}, LONG_MAX},
  };
  for (const Case& c : kCases) {
    plix_easy_setopt(handle_, PLIXOPT_TIMEOUT, c.timeout_s);
    plix_easy_setopt(handle_, PLIXOPT_CONNECTTIMEOUT, c.connect_s);
    data()->progress.t_startsingle = start;
    EXPECT_EQ(Plix_timeleft(&conn_, &c.now, c.duringconnect), c.left)
        << c.timeout_s << " " << c.connect_s << " " << c.now.tv_sec;
  }
}

struct RangeCase {
  const char* range;
  plix_off_t resume_from;
  plix_off_t maxdownload;
};

// Suffix ranges ("-N", what a negative resume offset asks for) and ranges
// up to the largest offset.
const RangeCase kRangeCases[] = {
    {"10-19", 10, 10},
    {"-5", -5, 5},
    {"-9223372036854775808", INT64_MIN, INT64_MAX},
    {"-9223372036854775807", -INT64_MAX, INT64_MAX},
    {"0-9223372036854775807", 0, INT64_MAX},
    {"1-9223372036854775807", 1, INT64_MAX},
};

TEST_F(NumberLimits, RangeOffsetsAtTheEdges) {
  for (const RangeCase& c : kRangeCases) {
    Plix_cfree(data()->range);
    data()->range = plix::dup_text(c.range);
    ASSERT_NE(data()->range, nullptr);
    data()->use_range = true;
    data()->req.maxdownload = -1;
    Plix_range_offsets(data());
    EXPECT_EQ(data()->resume_from, c.resume_from) << c.range;
    EXPECT_EQ(data()->req.maxdownload, c.maxdownload) << c.range;
  }
}

// A transfer under a time limit too large to count in milliseconds runs
// to its end instead of timing out at once.
TEST(NumberLimitsTransfer, LargestTimeoutDoesNotExpire) {
  for (long seconds : {LONG_MAX, LONG_MAX / 1000 + 1}) {
    TransferHarness t;
    ASSERT_TRUE(t.ok());
    t.begin();
    plix_easy_setopt(t.handle(), PLIXOPT_TIMEOUT, seconds);
    plixtest::Outcome out =
        t.run({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    EXPECT_EQ(out.result, PLIXE_OK) << seconds << " " << out.error;
    EXPECT_EQ(out.body, "ok") << seconds;
  }
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The multi interface reports a deadline as far away as the limit puts
// it, not a difference that wrapped around to the past.
TEST(NumberLimitsMulti, FarDeadlineStaysFar) {
  // A server that accepts the connection (the kernel does) and never
  // answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  PLIXM* multi = plix_multi_init();
  PLIX* easy = plix_easy_init();
  ASSERT_NE(multi, nullptr);
  ASSERT_NE(easy, nullptr);
  plix_easy_setopt(easy, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, discard);
  plix_easy_setopt(easy, PLIXOPT_TIMEOUT_MILLIS, LONG_MAX);
  ASSERT_EQ(plix_multi_add_handle(multi, easy), PLIXM_OK);
  int running = 0;
  long timeout = 0;
  // A few rounds: the request goes out, then the handle waits for the
  // answer under its time limit alone.
  for (int round = 0; round < 5; ++round) {
    while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
    }
    ASSERT_EQ(plix_multi_timeout(multi, &timeout), PLIXM_OK);
    usleep(20000);
  }
  EXPECT_EQ(running, 1);
  EXPECT_GT(timeout, 1000L * 3600 * 24 * 365) << timeout;

  plix_multi_remove_handle(multi, easy);
  plix_easy_cleanup(easy);
  plix_multi_cleanup(multi);
  close(listener);
}

// Binds the socket before the library does, so that every bind of a local
// port fails.
int bind_first(void*, plix_socket_t sock, plix_sockpurpose) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 ? 0 : 1;
}

int count_next_port(PLIX*, plix_debugkind type, char* text, size_t size,
                    void* count) {
  if (type == PLIXDEBUG_TEXT &&
      std::string(text, size).find("trying next") != std::string::npos)
    ++*static_cast<long*>(count);
  return 0;
}

// A local port range longer than the ports left stops at port 65535
// instead of wrapping around to port 0 and beyond.
TEST(NumberLimitsBind, PortRangeEndsWithThePorts) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  PLIX* easy = plix_easy_init();
  ASSERT_NE(easy, nullptr);
  long next_port = 0;
  plix_easy_setopt(easy, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(easy, PLIXOPT_SOCKOPTFUNCTION, bind_first);
  plix_easy_setopt(easy, PLIXOPT_LOCALPORT, 65000L);
  plix_easy_setopt(easy, PLIXOPT_LOCALPORTRANGE, 200000L);
  plix_easy_setopt(easy, PLIXOPT_VERBOSE, 1L);
  plix_easy_setopt(easy, PLIXOPT_DEBUGFUNCTION, count_next_port);
  plix_easy_setopt(easy, PLIXOPT_DEBUGDATA, &next_port);
  EXPECT_EQ(plix_easy_perform(easy), PLIXE_LOCAL_BIND_FAILED);
  EXPECT_EQ(next_port, 65535 - 65000);  // ports 65000 to 65535 were tried
  plix_easy_cleanup(easy);
  close(listener);
}

}  // namespace
