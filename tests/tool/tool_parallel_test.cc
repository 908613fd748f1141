// The meter line of -Z: figures in, the exact text out; and the byte
// counts as people read them.

#include <gtest/gtest.h>

#include <string>

#include "tool_parallel.h"

namespace {

constexpr plix_off_t kKiB = 1024;
constexpr plix_off_t kMiB = 1024 * kKiB;

TEST(ParallelMeter, LineFormat) {
  // Expected lines worked out by hand from the format: counts, bytes so
  // far, speed, and the time left = remaining / speed, rounded.
  static const struct {
    const char *what;
    ParallelFigures figures;
    const char *line;
  } kCases[] = {
      {"nothing yet", {0, 0, 200, 0, 0.0, -1},
       "0 done, 0 running, 200 queued, 0 B, 0 B/s, --:--:-- left"},
      {"running, total not known",
       {12, 20, 168, 3 * kMiB + 512 * kKiB, 1.5 * kMiB, -1},
       "12 done, 20 running, 168 queued, 3.5 MiB, 1.5 MiB/s, --:--:-- left"},
      {"total known: 90 s left", {190, 10, 0, 10 * kMiB, 1.0 * kMiB, 90 * kMiB},
       "190 done, 10 running, 0 queued, 10.0 MiB, 1.0 MiB/s, 0:01:30 left"},
      {"hours", {1, 1, 0, 1023, 1000.0, 3 * 3600 * 1000 + 61 * 1000},
       "1 done, 1 running, 0 queued, 1023 B, 1000 B/s, 3:01:01 left"},
      {"known remaining but no speed", {0, 4, 0, 0, 0.0, 4096},
       "0 done, 4 running, 0 queued, 0 B, 0 B/s, --:--:-- left"},
      {"all done", {3, 0, 0, 6 * kKiB, 2048.0, 0},
       "3 done, 0 running, 0 queued, 6.0 KiB, 2.0 KiB/s, 0:00:00 left"},
      {"beyond 100 hours", {0, 1, 0, 0, 1.0, 400000},
       "0 done, 1 running, 0 queued, 0 B, 1 B/s, --:--:-- left"},
      {"large counts", {123456, 300, 99999, 5 * 1024 * kMiB * 1024, 0.5, -1},
       "123456 done, 300 running, 99999 queued, 5.0 TiB, 0 B/s, --:--:-- "
       "left"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format_parallel_meter(c.figures), c.line);
  }
}

TEST(ParallelMeter, Sizes) {
  static const struct {
    double bytes;
    const char *text;
  } kCases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024.0 * 1024 - 1, "1024.0 KiB"},  // one decimal: rounds up in print
      {1024.0 * 1024, "1.0 MiB"},
      {20.25 * 1024 * 1024, "20.2 MiB"},
      {3.0 * 1024 * 1024 * 1024, "3.0 GiB"},
      {9.2e18, "8.0 EiB"},
      {1e30, "867361737988.4 EiB"},  // no unit past EiB
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.text);
  }
}

}  // namespace
