/* Runs one program and reports what it cost: wall time, user and system CPU
 * time and peak resident size, from wait4() on the child.
 *
 *   rusage_exec OUTFILE PROGRAM [ARG...]
 *
 * writes one line "STATUS WALL_S USER_S SYS_S MAXRSS_KIB" to OUTFILE, where
 * STATUS is the exit code or minus the signal number. bench/http/run.py
 * measures every client through it instead of forking them itself: Linux
 * carries the peak size of the image a process replaces with exec into its
 * ru_maxrss, so a child of the Python runner would report at least the
 * runner's size. This program is small (linked statically where the build
 * allows it), so its own footprint stays below every measured client's. */

#define _DEFAULT_SOURCE /* wait4 */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval tv) {
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: rusage_exec OUTFILE PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    fprintf(stderr, "rusage_exec: %s: %s\n", argv[1], strerror(errno));
    return 2;
  }

  struct timespec start, stop;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "rusage_exec: fork: %s\n", strerror(errno));
    return 2;
  }
  if (pid == 0) {
    close(out);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "rusage_exec: %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }

  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "rusage_exec: wait4: %s\n", strerror(errno));
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &stop);

  int code = WIFEXITED(status) ? WEXITSTATUS(status)
             : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  double wall = (double)(stop.tv_sec - start.tv_sec) +
                (double)(stop.tv_nsec - start.tv_nsec) / 1e9;
  char line[256];
  int len = snprintf(line, sizeof line, "%d %.6f %.6f %.6f %ld\n", code, wall,
                     seconds(usage.ru_utime), seconds(usage.ru_stime),
                     usage.ru_maxrss);
  if (len <= 0 || write(out, line, (size_t)len) != len || close(out) != 0) {
    fprintf(stderr, "rusage_exec: cannot write %s\n", argv[1]);
    return 2;
  }
  return 0;
}
