// Out of memory while recording: the setting reports PLIXE_NO_MEMORY and
// the record, dropped by write_source, leaks nothing.

#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "tool_setopt.h"

namespace {

TEST(SetoptRecorderAlloc, RecordingFailsCleanly) {
  ASSERT_TRUE(plixtest::install_counting_allocator());
  ASSERT_EQ(plix_global_init(0), PLIXE_OK);
  char out[] = "/dev/null";
  ToolConfig config{};
  config.error_stream = stderr;
  config.source_output_file = out;

  // The baseline is taken after plix_global_init, so whatever the library holds until
  // plix_global_cleanup is in both counts. The closing comparison has to stay ahead of that
  // cleanup for the same reason.
  const long before = plixtest::live_blocks();
  const long allocations = plixtest::walk_allocation_failures([&] {
    bool ok = record_source_line(&config, "PLIX *hnd = plix_easy_init();") ==
              PLIXE_OK;
    SetoptValue url;
    url.pointer = "file:///x";
    const PLIXcode text = record_setopt(&config, kSetoptText, PLIXOPT_URL, url);
    // A failed step does not leave the lambda early: it clears ok and goes on, so write_source is
    // reached on every pass.
    if (text != PLIXE_OK) {
      EXPECT_EQ(text, PLIXE_NO_MEMORY);
      ok = false;
    }
    SetoptValue number;
    number.number = 5;
    const PLIXcode value =
        record_setopt(&config, kSetoptPointer, PLIXOPT_TIMEOUT, number);
    if (value != PLIXE_OK) {
      EXPECT_EQ(value, PLIXE_NO_MEMORY);
      ok = false;
    }
    // Dropping the record here lets each pass start empty.
    write_source(&config);
    return ok;
  });
  EXPECT_GT(allocations, 0);
  EXPECT_EQ(plixtest::live_blocks(), before);
  plix_global_cleanup();
}

}  // namespace
