// Entry of the plix program: sets up the settings record, makes sure the
// standard descriptors exist, runs the driver and returns its result as the
// exit status.

#include <unistd.h>

#include <cstdio>

#include "tool_config.h"
#include "tool_driver.h"

namespace {

// Occupies any of descriptors 0, 1 and 2 that is closed with a pipe end, so
// that files the program opens never land on them (and writes meant for
// standard output or standard error never reach an output file).
void ensure_standard_descriptors() {
  int fds[2];
  while (pipe(fds) == 0) {
    if (fds[0] > 2 && fds[1] > 2) {
      close(fds[0]);
      close(fds[1]);
      break;
    }
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  ToolConfig config{};
  config.error_stream = stderr;
  ensure_standard_descriptors();
  int result = run_tool(&config, argc, argv);
  release_config(&config);
  return result;
}
