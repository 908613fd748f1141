// Entry of the plix program: sets up the settings record, makes sure the
// standard descriptors exist, runs the driver and returns its result as the
// exit status.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "plix/plix.h"
#include "tool_config.h"
#include "tool_driver.h"

namespace {

// Occupies any of descriptors 0, 1 and 2 that is closed, so that files the
// program opens never land on them (and writes meant for standard output or
// standard error never reach an output file). /dev/null takes them where it
// can: input ends at once, and output the caller closed is discarded
// instead of failing (or filling a pipe nobody reads); pipe ends are the
// fallback.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: those below it are open.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == fd) continue;
    if (opened >= 0) close(opened);
    break;
  }
  int fds[2];
  while (pipe(fds) == 0) {
    if (fds[0] > 2 && fds[1] > 2) {
      close(fds[0]);
      close(fds[1]);
      break;
    }
  }
}

// Writes out and closes standard output. Whatever went there (bodies,
// headers, reports, help and version texts) and failed to be written, now
// or earlier, makes a failed run with a message: the output is not what
// was asked for.
int close_standard_output(const ToolConfig &config, int result) {
  errno = 0;
  bool failed = fflush(stdout) != 0 || ferror(stdout);
  int error = errno;
  if (fclose(stdout) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  if (!failed) return result;
  // The reason is known only when the failing write happened just now.
  if (config.show_error)
    fprintf(stderr, "plix: (%d) Failed writing to standard output%s%s\n",
            PLIXE_WRITE_FAILED, error ? ": " : "", error ? strerror(error) : "");
  return result ? result : PLIXE_WRITE_FAILED;
}

}  // namespace

int main(int argc, char *argv[]) {
  // Output whose reader went away (plix URL | head) is a write error with
  // its exit status, never a death by SIGPIPE; the library raises no
  // SIGPIPE of its own.
  std::signal(SIGPIPE, SIG_IGN);
  ToolConfig config{};
  config.error_stream = stderr;
  ensure_standard_descriptors();
  int result = run_tool(&config, argc, argv);
  result = close_standard_output(config, result);
  release_config(&config);
  return result;
}
