/* Fetches several URLs at once, one thread per URL, each thread with an
 * easy handle of its own.
 *
 *   threads URL...
 *
 * A handle is used by one thread at a time; separate handles need no
 * locking (a share handle between them would, see share.c). The library
 * is initialised once, before any thread starts, and cleaned up after
 * they all end. Prints "URL RESULT BYTES" per URL in the order given. See
 * plix_easy(3). */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <plix/plix.h>

struct job {
  const char *url;
  long bytes;
  PLIXcode result;
};

static size_t count(char *data, size_t size, size_t n, void *userdata) {
  (void)data;
  ((struct job *)userdata)->bytes += (long)(size * n);
  return size * n;
}

static void *fetch(void *argument) {
  struct job *job = argument;
  PLIX *handle = plix_easy_init();
  if (!handle) {
    job->result = PLIXE_NO_MEMORY;
    return NULL;
  }
  plix_easy_setopt(handle, PLIXOPT_URL, job->url);
  plix_easy_setopt(handle, PLIXOPT_WRITEFUNCTION, count);
  plix_easy_setopt(handle, PLIXOPT_WRITEDATA, job);
  /* The time limit of a name lookup is kept with SIGALRM and a jump out
   * of the signal handler. Signals belong to the whole process, not to a
   * thread: the alarm of one thread could land in another. With threads,
   * turn that off. */
  plix_easy_setopt(handle, PLIXOPT_NO_SIGNALS, 1L);
  plix_easy_setopt(handle, PLIXOPT_CONNECTTIMEOUT, 10L);
  job->result = plix_easy_perform(handle);
  plix_easy_cleanup(handle);
  return NULL;
}

int main(int argc, char **argv) {
  pthread_t *threads;
  struct job *jobs;
  int i, failed = 0;

  if (argc < 2) {
    fprintf(stderr, "usage: %s URL...\n", argv[0]);
    return 2;
  }
  /* Not thread-safe itself: once, before the threads. */
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 1;
  threads = calloc((size_t)argc, sizeof(*threads));
  jobs = calloc((size_t)argc, sizeof(*jobs));
  if (!threads || !jobs) return 1;
  for (i = 1; i < argc; i++) {
    jobs[i].url = argv[i];
    if (pthread_create(&threads[i], NULL, fetch, &jobs[i]) != 0) return 1;
  }
  for (i = 1; i < argc; i++) {
    pthread_join(threads[i], NULL);
    printf("%s %d %ld\n", jobs[i].url, (int)jobs[i].result, jobs[i].bytes);
    if (jobs[i].result != PLIXE_OK) failed = 1;
  }
  free(threads);
  free(jobs);
  plix_global_cleanup();
  return failed;
}
