// The "#" progress bar: the exact line for known totals at a given COLUMNS,
// one "#" per 1024 bytes for unknown totals, resumed transfers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture.h"
#include "tool_callbacks.h"
#include "tool_config.h"

namespace {

class Bar : public ::testing::Test {
 protected:
  void SetUp() override { config_.error_stream = out_.stream(); }
  void TearDown() override { unsetenv("COLUMNS"); }

  // Initialises the bar with COLUMNS set to columns (unset for null).
  void init(const char *columns) {
    if (columns)
      setenv("COLUMNS", columns, 1);
    else
      unsetenv("COLUMNS");
    progress_bar_init(&bar_, &config_);
  }

  Capture out_;
  ToolConfig config_{};
  ProgressBar bar_{};
};

std::string line(int hashes, int width, const char *percent) {
  return "\r" + std::string(hashes, '#') + std::string(width - hashes, ' ') +
         " " + percent;
}

TEST_F(Bar, KnownTotalDrawsTheLine) {
  struct {
    const char *columns;
    double dl_total, dl_now, ul_total, ul_now;
    std::string want;
  } const cases[] = {
      {"40", 100, 50, 0, 0, line(16, 33, " 50.0%")},
      {"40", 100, 0, 0, 0, line(0, 33, "  0.0%")},
      {"40", 100, 100, 0, 0, line(33, 33, "100.0%")},
      {"40", 3, 1, 0, 0, line(11, 33, " 33.3%")},
      {"40", 0, 0, 200, 150, line(24, 33, " 75.0%")},
      {"40", 10, 20, 0, 0, line(33, 33, "100.0%")},  // more than announced
      {nullptr, 1000, 500, 0, 0, line(36, 72, " 50.0%")},
      {"80x", 1000, 999, 0, 0, line(72, 73, " 99.9%")},  // atoi reads 80
      // A wide terminal: the bar stops at 255 "#", the line keeps its width.
      {"1007", 1, 1, 0, 0, line(255, 1000, "100.0%")},
      // Narrower than the percentage: no room for any "#".
      {"3", 2, 1, 0, 0, "\r  50.0%"},
      // Out of all proportion: the width stops at 10000, a negative one
      // counts as 0.
      {"99999999999", 1, 1, 0, 0, line(255, 9993, "100.0%")},
      {"999999999", 2, 1, 0, 0, line(255, 9993, " 50.0%")},
      {"-40", 2, 1, 0, 0, "\r  50.0%"},
      {"-99999999999", 2, 1, 0, 0, "\r  50.0%"},
  };
  for (const auto &c : cases) {
    Capture out;
    config_.error_stream = out.stream();
    init(c.columns);
    EXPECT_EQ(tool_progress_callback(&bar_, c.dl_total, c.dl_now, c.ul_total,
                                     c.ul_now),
              0);
    EXPECT_EQ(out.text(), c.want) << (c.columns ? c.columns : "unset");
    EXPECT_EQ(bar_.calls, 1);
  }
}

TEST_F(Bar, UnknownTotalPrintsOneHashPerKilobyte) {
  init("40");
  std::string want;
  struct {
    double now;
    const char *adds;
  } const steps[] = {
      {0, ""}, {1023, ""}, {1024, "#"}, {1500, ""}, {5000, "###"}, {5000, ""},
  };
  for (const auto &s : steps) {
    tool_progress_callback(&bar_, 0, s.now, 0, 0);
    want += s.adds;
    EXPECT_EQ(out_.text(), want) << s.now;
  }
  EXPECT_EQ(bar_.calls, 6);
  EXPECT_EQ(bar_.previous, 5000);
}

TEST_F(Bar, ResumedTransferCountsTheInitialSize) {
  config_.use_resume = true;
  config_.resume_from = 50;
  init("40");
  EXPECT_EQ(bar_.initial_size, 50);
  tool_progress_callback(&bar_, 50, 0, 0, 0);  // 50 of 100 bytes
  EXPECT_EQ(out_.text(), line(16, 33, " 50.0%"));
}

TEST_F(Bar, InitStartsAfresh) {
  init("40");
  tool_progress_callback(&bar_, 0, 4096, 0, 0);
  EXPECT_EQ(bar_.calls, 1);
  init(nullptr);
  EXPECT_EQ(bar_.calls, 0);
  EXPECT_EQ(bar_.previous, 0);
  EXPECT_EQ(bar_.width, 79);
  EXPECT_EQ(bar_.stream, out_.stream());
  EXPECT_EQ(bar_.initial_size, 0);
}

TEST_F(Bar, OddValuesStayInRange) {
  init("40");
  // Negative, NaN and huge figures must not wrap the offsets.
  EXPECT_EQ(tool_progress_callback(&bar_, -5, -1, 0, 0), 0);
  EXPECT_EQ(tool_progress_callback(&bar_, 1e30, 1e30, 0, 0), 0);
  EXPECT_EQ(tool_progress_callback(&bar_, __builtin_nan(""), 5, 0, 0), 0);
  EXPECT_EQ(bar_.calls, 3);
}

}  // namespace
