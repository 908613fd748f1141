// The rule by which the first argument skips the default configuration
// file: only a single-dash cluster in the first position that holds "q".

#include "tool_driver.h"

#include <gtest/gtest.h>

namespace {

TEST(SkipsDefaultConfig, Table) {
  const struct {
    const char *first;
    bool skips;
  } kCases[] = {
      {"-q", true},      {"-sq", true},  {"-qs", true},
      {"-s", false},     {"--q", false}, {"--quote", false},
      {"q", false},      {"-", false},   {"", false},
      {nullptr, false},  {"-Q", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.first ? c.first : "(none)");
    EXPECT_EQ(skips_default_config(c.first), c.skips);
  }
}

}  // namespace
