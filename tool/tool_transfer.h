#ifndef PLIX_TOOL_TRANSFER_H
#define PLIX_TOOL_TRANSFER_H
// What one transfer of the driver is made of, shared by the serial loop of
// tool_driver.cc and the parallel runner of tool_parallel.cc: the Driver
// record (the run's state, and under -Z also one copy per transfer), the
// retry step and the end of a transfer. The caller owns every record.

#include <cstddef>

#include "plix/plix.h"
#include "tool_callbacks.h"
#include "tool_config.h"

struct ParallelRun;

constexpr size_t kErrorBufferSize = 256;
constexpr size_t kUserAgentSize = 256;

// State of one run, besides the ToolConfig. Under -Z every transfer works
// on a copy of its own, so that its output, input, error buffer and retry
// delay are its alone; the header target stays the run's.
struct Driver {
  ToolConfig *config;
  char error_buffer[kErrorBufferSize];
  OutputTarget outs;   // body data
  OutputTarget heads;  // headers (-D)
  InputSource input;
  ProgressBar bar;     // the "#" bar of -#
  char *query_fields;  // POST fields sent in the URL (-G)
  char user_agent[kUserAgentSize];
  bool user_agent_built;  // config->user_agent points at user_agent[]
  long retry_sleep_default;  // milliseconds
  long retry_sleep;
  int result;
  ParallelRun *parallel;  // -Z: the runner that performs the transfers
  // A serial run keeps an output file that is not a regular file (a
  // device, a FIFO) open from one URL to the next that writes to the same
  // name; kept_name (malloc) is the name it was opened by.
  FILE *kept_stream;
  char *kept_name;
  // The output name last found to be a regular file (malloc): it is closed
  // after each URL and not examined again.
  char *regular_name;
};

// What is left of --retry for one transfer.
struct RetryBudget {
  long retries_left;
  long start_ms;  // when the first attempt began (now_ms)
};

// Milliseconds of a monotonic clock.
long now_ms();

// Decides after an attempt of the transfer on `handle` that ended with
// `result` whether it is tried again. When it is: warns about the
// transient problem, throws away what the attempt wrote to a named output
// file, advances the delay and returns the milliseconds to wait before the
// next attempt. Returns -1 when the transfer is over.
long retry_after(Driver &d, PLIX *handle, RetryBudget &budget, int result);

// The end of a performed transfer: the bar's line end, the write-out
// report, the check of standard output, closing the output file (a failure
// to write either makes the result PLIXE_WRITE_FAILED), the error message
// and stamping the file with the remote time. Returns the final result.
int end_transfer(Driver &d, PLIX *handle, int result);

#endif  // PLIX_TOOL_TRANSFER_H
