// The progress meter: its number and time texts, the meter lines driven by
// a fake clock, average and current speeds, the progress callback, the
// phase timers and the low-speed abort.

#include "core/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "easy_handle.h"
#include "plix/plix.h"

namespace {

// The time the code under test sees. ProgressTest::SetUp installs fake_clock, which returns this
// value, and the tests move it with set_now() or update_at(), so elapsed times are exact and
// nothing has to sleep. It is shared by the whole file, so SetUp puts it back to second 1000
// before each fixture test.
struct timeval g_now;

struct timeval fake_clock() { return g_now; }

// Sets the fake clock to `sec` seconds plus `usec` microseconds.
void set_now(long sec, long usec = 0) {
  g_now.tv_sec = sec;
  g_now.tv_usec = usec;
}

// Input and expected text for both formatter tests. PgrsTimeText uses it too, and there `bytes`
// holds a number of seconds.
struct SizeCase {
  plix_off_t bytes;
  const char* text;
};

// Each unit step at its last value and its first; the expected texts follow
// from the 1024-based steps by hand.
TEST(PgrsSizeText, UnitSteps) {
  // Texts are five characters wide, and fractions are cut, not rounded: 100000 / 1024 is 97.66 and
  // gives "  97k". A decimal appears only in M and G below 100, so 10240000 bytes (9.77 M) give "
  // 9.7M", but 10737418240000 bytes (9.77 T) give "   9T".
  static const SizeCase kCases[] = {
      {0, "    0"},
      {99999, "99999"},
      {100000, "  97k"},
      {10239999, "9999k"},
      {10240000, " 9.7M"},
      {104857500, "99.9M"},
      {104857600, " 100M"},
      {10485759999LL, "9999M"},
      {10485760000LL, " 9.7G"},
      {107300000000LL, "99.9G"},
      {107374182400LL, " 100G"},
      {10737418239999LL, "9999G"},
      {10737418240000LL, "   9T"},
      {10995116277759999LL, "9999T"},
      {10995116277760000LL, "   9P"},
      {INT64_MAX, "8191P"},
  };
  for (const SizeCase& c : kCases) {
    char buf[kPgrsTextMax];
    EXPECT_STREQ(Plix_pgrs_size_text(buf, sizeof buf, c.bytes), c.text)
        << c.bytes;
  }
}

TEST(PgrsTimeText, HoursThenDays) {
  // Texts are eight characters wide. Zero and negative counts mean no time and give dashes. From
  // 100 hours on the form changes to days and hours: 360000 s is 4 * 86400 + 4 * 3600, so "  4d
  // 04h". From 1000 days on the hours are dropped.
  static const SizeCase kCases[] = {
      {-5, "--:--:--"},
      {0, "--:--:--"},
      {1, " 0:00:01"},
      {3661, " 1:01:01"},
      {359999, "99:59:59"},
      {360000, "  4d 04h"},   // 100 hours
      {86399999, "999d 23h"},
      {86400000, "   1000d"},
  };
  for (const SizeCase& c : kCases) {
    char buf[kPgrsTextMax];
    EXPECT_STREQ(Plix_pgrs_time_text(buf, sizeof buf, c.bytes), c.text)
        << c.bytes;
  }
}

// A handle whose meter writes into memory, a connection owned by it, and
// the fake clock.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed first, so that the start time taken at the end of SetUp already comes from the
    // fake clock. TearDown passes nullptr to take it out again.
    Plix_pgrs_set_clock(fake_clock);
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    // The stream grows a heap buffer and stores its address and size in out_ and out_size_. The
    // two are valid only after a flush or close, and the buffer is the fixture's to free.
    stream_ = open_memstream(&out_, &out_size_);
    ASSERT_NE(stream_, nullptr);
    plix_easy_setopt(handle_, PLIXOPT_STDERR, stream_);
    plix_easy_setopt(handle_, PLIXOPT_ERRORBUFFER, error_);
    plix_easy_setopt(handle_, PLIXOPT_NOPROGRESS, 0L);
    // The connection is otherwise all zero. The owner pointer is what ties it to the handle whose
    // progress state the tests read back.
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data();
    // Second 1000 is the start of the operation in these tests, so update_at(1002) means two
    // seconds spent.
    set_now(1000);
    Plix_pgrsStartNow(data());
  }
  void TearDown() override {
    // The order matters: the handle still refers to stream_ as its error stream, so it goes first.
    // The stream must be closed before its buffer is freed, because closing may still write to the
    // buffer.
    plix_easy_cleanup(handle_);
    std::fclose(stream_);
    std::free(out_);
    Plix_pgrs_set_clock(nullptr);
  }

  EasyHandle* data() { return easy_from(handle_); }
  ProgressState& progress() { return data()->progress; }

  // Everything the meter wrote so far.
  std::string output() {
    // Without the flush, out_ and out_size_ could lag behind what was printed. The text is copied
    // because later writes may move the buffer.
    std::fflush(stream_);
    return std::string(out_, out_size_);
  }

  // Moves the clock, then runs one update. The result is 0 to go on; a progress callback that asks
  // to stop has its own value returned here.
  int update_at(long sec, long usec = 0) {
    set_now(sec, usec);
    return Plix_pgrsUpdate(&conn_);
  }

  PLIX* handle_ = nullptr;
  FILE* stream_ = nullptr;
  char* out_ = nullptr;
  std::size_t out_size_ = 0;
  char error_[256] = {};
  Connection conn_;
};

// The two title lines printed ahead of the first meter line. They contain no '\r', while each
// meter line starts with one, so tests can count lines by counting '\r'.
const char kHeader[] =
    "  % Total    % Received % Xferd  Average Speed   Time    Time     Time  "
    "Current\n"
    "                                 Dload  Upload   Total   Spent    Left  "
    "Speed\n";

// The size 102400 has six digits and is shown as 100k, while 51200 still fits the five-character
// column in full.
TEST_F(ProgressTest, FirstLineWithKnownDownloadSize) {
  Plix_pgrsSetDownloadSize(data(), 102400);
  Plix_pgrsSetDownloadCounter(data(), 51200);
  ASSERT_EQ(update_at(1002), 0);
  // 51200 bytes in 2 s of 102400: 50 %, 25600 bytes/s, 4 s total, 2 left.
  EXPECT_EQ(output(),
            std::string(kHeader) +
                "\r 50  100k   50 51200    0     0  25600      0  0:00:04  "
                "0:00:02  0:00:02 25600");
}

// A size that is not a multiple of 100 still ends at 100 % (dividing by
// size / 100 would show 104 % for 1993 of 1993 bytes).
TEST_F(ProgressTest, PercentOfAnOddSize) {
  Plix_pgrsSetDownloadSize(data(), 1993);
  Plix_pgrsSetDownloadCounter(data(), 1993);
  ASSERT_EQ(update_at(1001), 0);
  // Total and spent time are both 1 s, so 0 s are left, which the time text shows as dashes.
  EXPECT_EQ(output(),
            std::string(kHeader) +
                "\r100  1993  100  1993    0     0   1993      0  0:00:01  "
                "0:00:01 --:--:--  1993");
}

// Without known sizes the counters stand in for the expected total.
TEST_F(ProgressTest, UnknownSizesShowNoPercentAndNoEstimate) {
  // The total becomes 3000 + 1000 = 4000, equal to what has moved, hence 100 % overall. The
  // separate download and upload percentages stay 0, and the total and remaining times stay
  // dashes.
  Plix_pgrsSetDownloadCounter(data(), 3000);
  Plix_pgrsSetUploadCounter(data(), 1000);
  ASSERT_EQ(update_at(1001), 0);
  EXPECT_EQ(output(),
            std::string(kHeader) +
                "\r100  4000    0  3000    0  1000   3000   1000 --:--:--  "
                "0:00:01 --:--:--  3000");
}

TEST_F(ProgressTest, UploadEstimateAndResumeLine) {
  // The resume offset only adds the line ahead of the header. The percentage still comes from 2000
  // of 10000 bytes.
  data()->resume_from = 500;
  Plix_pgrsSetUploadSize(data(), 10000);
  Plix_pgrsSetUploadCounter(data(), 2000);
  ASSERT_EQ(update_at(1004), 0);
  // 500 bytes/s: 20 s for the whole upload, 16 left; 20 % done.
  EXPECT_EQ(output(),
            "** Resuming transfer from byte position 500\n" +
                std::string(kHeader) +
                "\r 20 10000    0     0   20  2000      0    500  0:00:20  "
                "0:00:04  0:00:16   500");
}

TEST_F(ProgressTest, OneLinePerSecondAndHeaderOnce) {
  ASSERT_EQ(update_at(1000, 500000), 0);
  std::string first = output();
  ASSERT_EQ(first.rfind(kHeader, 0), 0u);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\r'), 1);

  // Same second: no line, but the averages follow the counter.
  Plix_pgrsSetDownloadCounter(data(), 900);
  ASSERT_EQ(update_at(1000, 900000), 0);
  EXPECT_EQ(output(), first);
  // 900 bytes in 0.9 s.
  EXPECT_EQ(progress().dlspeed, 1000);
  EXPECT_DOUBLE_EQ(progress().timespent, 0.9);

  // Only 0.6 s after the first line, yet a new one is due: what counts is that the clock's whole
  // second changed, not that a full second went by.
  ASSERT_EQ(update_at(1001, 100000), 0);
  std::string second = output();
  EXPECT_EQ(std::count(second.begin(), second.end(), '\r'), 2);
  // The search starts at offset 1 to pass over the header at the very beginning.
  EXPECT_EQ(second.find(kHeader, 1), std::string::npos);
}

TEST_F(ProgressTest, DoneForcesAFinalLineInTheSameSecond) {
  ASSERT_EQ(update_at(1001, 100000), 0);
  // An ordinary update at this time would print nothing, since second 1001 already has its line.
  set_now(1001, 200000);
  ASSERT_EQ(Plix_pgrsDone(&conn_), 0);
  std::string out = output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 2);
  EXPECT_EQ(progress().sample_count, 0);
}

// The final update may take a second sample at the very instant of the
// last one; the span counts as 1 ms.
TEST_F(ProgressTest, DoneAtTheInstantOfTheLastSample) {
  Plix_pgrsSetDownloadCounter(data(), 100);
  ASSERT_EQ(update_at(1001), 0);
  Plix_pgrsSetDownloadCounter(data(), 103);
  ASSERT_EQ(Plix_pgrsDone(&conn_), 0);
  // (103 - 100) bytes over 1 ms is 3000 bytes/s. Without the minimum span this would divide by
  // zero.
  EXPECT_EQ(progress().current_speed, 3000);
}

TEST_F(ProgressTest, AverageSpeedsUseMicroseconds) {
  Plix_pgrsSetDownloadCounter(data(), 10000);
  Plix_pgrsSetUploadCounter(data(), 3000);
  ASSERT_EQ(update_at(1002, 500000), 0);
  // 10000 / 2.5 s is 4000; with whole seconds only it would be 5000. The upload is 3000 / 2.5 =
  // 1200.
  EXPECT_EQ(progress().dlspeed, 4000);
  EXPECT_EQ(progress().ulspeed, 1200);
}

TEST_F(ProgressTest, ZeroTimeSpentDividesByOne) {
  Plix_pgrsSetDownloadCounter(data(), 777);
  // The clock still stands at the start time, so the time spent is zero and the average equals the
  // byte count.
  ASSERT_EQ(update_at(1000), 0);
  EXPECT_EQ(progress().dlspeed, 777);
}

// One sample per second; the current speed spans at most the last six.
TEST_F(ProgressTest, CurrentSpeedOverTheLastSamples) {
  struct Step {
    plix_off_t bytes;
    plix_off_t speed;  // by hand: (newest - oldest) / seconds between them
  };
  // Six samples span five seconds, so from the seventh step on the divisor stays 5 while the
  // oldest sample moves along: (28500 - 3500) / 5 = 5000, then (36500 - 6500) / 5 = 6000.
  static const Step kSteps[] = {
      {500, 500},      // first sample: the average (500 bytes in 1 s)
      {1500, 1000},    {3500, 1500},    {6500, 2000},  {10500, 2500},
      {15500, 3000},   // six samples, oldest is the first
      {21500, 4000},   // (21500 - 1500) / 5: the first sample dropped out
      {28500, 5000},   {36500, 6000},
  };
  long sec = 1001;
  for (const Step& s : kSteps) {
    Plix_pgrsSetDownloadCounter(data(), s.bytes);
    ASSERT_EQ(update_at(sec), 0);
    EXPECT_EQ(progress().current_speed, s.speed) << "at " << sec;
    ++sec;
  }
}

// Each sample holds the larger of the two counters, not their sum: 1000 first, then 4000 from the
// upload although the download stands at 2000.
TEST_F(ProgressTest, CurrentSpeedTakesTheLargerCounterAndMilliseconds) {
  Plix_pgrsSetUploadCounter(data(), 1000);
  ASSERT_EQ(update_at(1001), 0);
  Plix_pgrsSetUploadCounter(data(), 4000);
  Plix_pgrsSetDownloadCounter(data(), 2000);
  ASSERT_EQ(update_at(1002, 500000), 0);
  EXPECT_EQ(progress().current_speed, 2000);  // 3000 bytes in 1500 ms
}

TEST_F(ProgressTest, HugeAmountDoesNotOverflow) {
  ASSERT_EQ(update_at(1001), 0);
  // 2^62 bytes in 2000 ms. Multiplying by 1000 before dividing by the milliseconds would exceed 64
  // bits, yet the expected speed is exactly 2^62 / 2.
  Plix_pgrsSetDownloadCounter(data(), INT64_C(1) << 62);
  ASSERT_EQ(update_at(1003), 0);
  EXPECT_EQ(progress().current_speed, INT64_C(1) << 61);
}

// Sizes announced as the largest offset, for an upload and a download at
// once: their sum stays at the largest offset.
TEST_F(ProgressTest, LargestSizesBothWays) {
  Plix_pgrsSetDownloadSize(data(), INT64_MAX);
  Plix_pgrsSetUploadSize(data(), INT64_MAX);
  ASSERT_EQ(update_at(1001), 0);
  EXPECT_EQ(output(), std::string(kHeader) +
                          "\r  0 8191P    0     0    0     0      0      0 "
                          "--:--:--  0:00:01 --:--:--     0");
}

// What record_progress saw and what it should answer. Each call adds one entry in the order
// download total, download so far, upload total, upload so far; a nonzero `result` aborts the
// transfer.
struct CallbackLog {
  int result = 0;
  std::vector<std::vector<double>> calls;
};

int record_progress(void* user, double dltotal, double dlnow, double ultotal,
                    double ulnow) {
  auto* log = static_cast<CallbackLog*>(user);
  log->calls.push_back({dltotal, dlnow, ultotal, ulnow});
  return log->result;
}

TEST_F(ProgressTest, CallbackReplacesTheMeterOnEveryUpdate) {
  CallbackLog log;
  plix_easy_setopt(handle_, PLIXOPT_PROGRESSFUNCTION, record_progress);
  plix_easy_setopt(handle_, PLIXOPT_PROGRESSDATA, &log);
  Plix_pgrsSetDownloadSize(data(), 5000);
  Plix_pgrsSetDownloadCounter(data(), 100);
  Plix_pgrsSetUploadSize(data(), 700);
  Plix_pgrsSetUploadCounter(data(), 70);
  ASSERT_EQ(update_at(1001), 0);
  ASSERT_EQ(update_at(1001, 500000), 0);  // same second: still called
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], (std::vector<double>{5000, 100, 700, 70}));
  // With a callback set not even the header is printed.
  EXPECT_EQ(output(), "");
}

TEST_F(ProgressTest, CallbackAbortReturnsItsValue) {
  CallbackLog log;
  log.result = 7;
  plix_easy_setopt(handle_, PLIXOPT_PROGRESSFUNCTION, record_progress);
  plix_easy_setopt(handle_, PLIXOPT_PROGRESSDATA, &log);
  EXPECT_EQ(update_at(1001), 7);
  EXPECT_STREQ(error_, "Callback aborted");
  EXPECT_EQ(output(), "");
}

TEST_F(ProgressTest, HiddenMeterNeverCallsNorPrints) {
  CallbackLog log;
  // A nonzero answer would make update_at() return 1, so a call made in spite of the hidden meter
  // would show twice.
  log.result = 1;
  plix_easy_setopt(handle_, PLIXOPT_PROGRESSFUNCTION, record_progress);
  plix_easy_setopt(handle_, PLIXOPT_PROGRESSDATA, &log);
  plix_easy_setopt(handle_, PLIXOPT_NOPROGRESS, 1L);
  Plix_pgrsSetDownloadCounter(data(), 2000);
  EXPECT_EQ(update_at(1002), 0);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(output(), "");
  // The speeds are kept up all the same.
  EXPECT_EQ(progress().dlspeed, 1000);
  EXPECT_EQ(progress().current_speed, 1000);
}

TEST_F(ProgressTest, SizesSetAndClearTheKnownBits) {
  struct Case {
    plix_off_t size;
    bool known;
  };
  // The order switches the bits on, off and on again, so clearing is tested on bits that were set.
  // A size of 0 or -1 is stored as given but counts as unknown.
  static const Case kCases[] = {{1, true}, {0, false}, {-1, false},
                                {INT64_MAX, true}};
  for (const Case& c : kCases) {
    Plix_pgrsSetDownloadSize(data(), c.size);
    Plix_pgrsSetUploadSize(data(), c.size);
    EXPECT_EQ(progress().size_dl, c.size);
    EXPECT_EQ(progress().size_ul, c.size);
    EXPECT_EQ((progress().flags & PGRS_DL_SIZE_KNOWN) != 0, c.known);
    EXPECT_EQ((progress().flags & PGRS_UL_SIZE_KNOWN) != 0, c.known);
  }
}

TEST_F(ProgressTest, PhaseTimesFromTheirStarts) {
  // The operation starts at 990 and the single transfer at 1000.25, so the two bases cannot be
  // confused. Phase times count from the second: 1001.0 - 1000.25 = 0.75. The redirect time counts
  // from the first: 1002.5 - 990 = 12.5.
  set_now(990);
  Plix_pgrsStartNow(data());
  set_now(1000, 250000);
  Plix_pgrsTime(data(), TIMER_STARTSINGLE);
  struct Case {
    int timer;
    long usec;  // after 1001.0
    double ProgressState::*field;
  };
  static const Case kCases[] = {
      {TIMER_NAMELOOKUP, 0, &ProgressState::t_nslookup},
      {TIMER_CONNECT, 100000, &ProgressState::t_connect},
      {TIMER_APPCONNECT, 200000, &ProgressState::t_appconnect},
      {TIMER_PRETRANSFER, 300000, &ProgressState::t_pretransfer},
      {TIMER_STARTTRANSFER, 400000, &ProgressState::t_starttransfer},
  };
  for (const Case& c : kCases) {
    set_now(1001, c.usec);
    Plix_pgrsTime(data(), c.timer);
    EXPECT_DOUBLE_EQ(progress().*c.field, 0.75 + c.usec / 1e6) << c.timer;
  }
  set_now(1002, 500000);
  Plix_pgrsTime(data(), TIMER_REDIRECT);
  EXPECT_DOUBLE_EQ(progress().t_redirect, 12.5);  // from the operation start
}

TEST_F(ProgressTest, OtherTimerIdsChangeNothing) {
  ProgressState& p = progress();
  // A marker value, and together with the jump to second 2000 below it makes a stray write to one
  // of these fields show up.
  p.t_nslookup = p.t_connect = p.t_appconnect = 1.5;
  p.t_pretransfer = p.t_starttransfer = p.t_redirect = 1.5;
  const struct timeval start = p.start;
  const struct timeval single = p.t_startsingle;
  set_now(2000);
  for (int id : {int{TIMER_NONE}, int{TIMER_POSTRANSFER}, 9, -1})
    Plix_pgrsTime(data(), id);
  for (double t : {p.t_nslookup, p.t_connect, p.t_appconnect,
                   p.t_pretransfer, p.t_starttransfer, p.t_redirect})
    EXPECT_EQ(t, 1.5);
  EXPECT_EQ(p.start.tv_sec, start.tv_sec);
  EXPECT_EQ(p.t_startsingle.tv_sec, single.tv_sec);
}

// The marker 1.5 shows which fields are cleared: four go back to zero, while the other two keep
// their value.
TEST_F(ProgressTest, ResetTimesKeepsAppConnectAndRedirect) {
  ProgressState& p = progress();
  p.t_nslookup = p.t_connect = p.t_appconnect = 1.5;
  p.t_pretransfer = p.t_starttransfer = p.t_redirect = 1.5;
  Plix_pgrsResetTimes(data());
  EXPECT_EQ(p.t_nslookup, 0.0);
  EXPECT_EQ(p.t_connect, 0.0);
  EXPECT_EQ(p.t_pretransfer, 0.0);
  EXPECT_EQ(p.t_starttransfer, 0.0);
  EXPECT_EQ(p.t_appconnect, 1.5);
  EXPECT_EQ(p.t_redirect, 1.5);
}

// Low-speed check: limit and time options, the current speed, and how long
// ago the mark was set (-1 = no mark).
TEST_F(ProgressTest, SpeedCheckTable) {
  struct Case {
    long limit;
    long time;
    plix_off_t speed;
    long since_mark_ms;
    PLIXcode result;
    bool mark_moves;
  };
  // A row times out only if the speed is below the limit and the whole seconds since the mark
  // exceed the time: 6000 ms gives 6 > 5, while 5999 ms gives 5 and passes. While the transfer is
  // slow but in time the mark must stay put, or the wait would never add up.
  static const Case kCases[] = {
      {1000, 5, 0, 6000, PLIXE_TIMED_OUT, false},
      {1000, 5, 999, 7500, PLIXE_TIMED_OUT, false},
      {1000, 5, 0, 5999, PLIXE_OK, false},     // 5 whole seconds: not over
      {1000, 5, 0, 100, PLIXE_OK, false},
      {1000, 5, 1000, 60000, PLIXE_OK, true},  // fast enough: new mark
      {1000, 5, 0, -1, PLIXE_OK, true},        // first slow measurement
      {1000, 0, 0, 60000, PLIXE_OK, true},     // no time set
      {0, 5, 0, 60000, PLIXE_OK, true},        // no limit: never too slow
      {1000, 5, -1, 60000, PLIXE_OK, true},
  };
  const struct timeval now = {5000, 0};
  for (const Case& c : kCases) {
    plix_easy_setopt(handle_, PLIXOPT_LOW_SPEED_LIMIT, c.limit);
    plix_easy_setopt(handle_, PLIXOPT_LOW_SPEED_TIME, c.time);
    progress().current_speed = c.speed;
    // Drops the mark left by the previous row; the -1 row depends on starting without one.
    Plix_speedinit(data());
    struct timeval mark = {0, 0};
    if (c.since_mark_ms >= 0) {
      mark.tv_sec = now.tv_sec - c.since_mark_ms / 1000;
      mark.tv_usec = 0;
      // Borrows a second so that tv_usec stays within 0 to 999999. For 7500 ms: 5000 - 7 - 1 =
      // 4992 s and (1000 - 500) * 1000 = 500000 us, which is 7.5 s before `now`.
      if (c.since_mark_ms % 1000) {
        mark.tv_sec -= 1;
        mark.tv_usec = (1000 - c.since_mark_ms % 1000) * 1000;
      }
      data()->keeps_speed = mark;
    }
    // The flag and the text are both reset, so each row is judged only by the message it causes
    // itself.
    data()->errorbuf_written = false;
    error_[0] = '\0';
    EXPECT_EQ(Plix_speedcheck(data(), now), c.result)
        << c.limit << " " << c.time << " " << c.speed << " "
        << c.since_mark_ms;
    const struct timeval want = c.mark_moves ? now : mark;
    EXPECT_EQ(data()->keeps_speed.tv_sec, want.tv_sec);
    EXPECT_EQ(data()->keeps_speed.tv_usec, want.tv_usec);
    // The text can be fixed because both rows that time out use limit 1000 and time 5.
    if (c.result == PLIXE_TIMED_OUT)
      EXPECT_STREQ(error_,
                   "Operation too slow. Less than 1000 bytes/sec transfered "
                   "the last 5 seconds");
    else
      EXPECT_STREQ(error_, "");
  }
}

TEST_F(ProgressTest, StuckTransferFailsAfterTheLowSpeedTime) {
  plix_easy_setopt(handle_, PLIXOPT_LOW_SPEED_LIMIT, 1000L);
  plix_easy_setopt(handle_, PLIXOPT_LOW_SPEED_TIME, 5L);
  Plix_speedinit(data());
  progress().current_speed = 0;
  long failed_at_ms = -1;
  // The first check, at 0 ms, only sets the mark. Checks every 250 ms then pass up to 5750 ms,
  // which is still 5 whole seconds, and the one at 6000 ms fails. The bound of 10000 ms ends the
  // loop if no check ever fails.
  for (long ms = 0; ms <= 10000 && failed_at_ms < 0; ms += 250) {
    struct timeval now = {3000 + ms / 1000, (ms % 1000) * 1000};
    if (Plix_speedcheck(data(), now) == PLIXE_TIMED_OUT) failed_at_ms = ms;
  }
  EXPECT_EQ(failed_at_ms, 6000);
}

// Limits beyond an int are reported as they were set.
TEST_F(ProgressTest, LowSpeedMessageKeepsLargeValues) {
  plix_easy_setopt(handle_, PLIXOPT_LOW_SPEED_LIMIT, LONG_MAX);
  plix_easy_setopt(handle_, PLIXOPT_LOW_SPEED_TIME, 1L);
  progress().current_speed = 0;
  // Sets the mark directly instead of making a first slow check. Two seconds later the wait is
  // over the 1 s allowed. The expected number is LONG_MAX for a 64-bit long.
  data()->keeps_speed = timeval{3000, 0};
  EXPECT_EQ(Plix_speedcheck(data(), timeval{3002, 0}), PLIXE_TIMED_OUT);
  EXPECT_STREQ(error_,
               "Operation too slow. Less than 9223372036854775807 bytes/sec "
               "transfered the last 1 seconds");
}

}  // namespace
