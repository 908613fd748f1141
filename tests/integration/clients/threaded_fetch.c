/* Runs transfers in several threads at once, each thread with its own easy
 * handle, for the integration tests (and the ThreadSanitizer build).
 *
 *   threaded_fetch [--threads N] [--rounds N] [--cacert FILE]
 *                  [--form URL] [--refused URL] URL...
 *
 * Every thread sets PLIXOPT_NO_SIGNALS, as a threaded program must (the
 * odd-numbered ones also use the process-wide DNS cache), and then
 * does N rounds (default 3): each round fetches every URL in turn on the
 * thread's handle (reusing its connections), posts a multipart form to the
 * --form URL when given (any HTTP answer will do) and tries the --refused
 * URL, which must fail to connect. A thread prints "thread T: N transfers,
 * B bytes" when all of its transfers had the expected result, otherwise a
 * line naming the failed one. Exits with 0 when every thread succeeded. */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plix/plix.h"

#define MAX_THREADS 32
#define MAX_URLS 16

static const char *urls[MAX_URLS];
static int url_count;
static const char *cacert;
static const char *form_url;
static const char *refused_url;
static int rounds = 3;

struct worker {
  int index;
  int ok;
  long transfers;
  long bytes;
  char failure[512];
};

static size_t count_body(char *data, size_t size, size_t count, void *user) {
  (void)data;
  ((struct worker *)user)->bytes += (long)(size * count);
  return size * count;
}

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

/* One transfer of the handle's current settings; false (with the failure
 * noted) when its result is not the expected one. */
static int perform(struct worker *w, PLIX *easy, const char *url,
                   PLIXcode expected, const char *error) {
  PLIXcode result = plix_easy_perform(easy);
  ++w->transfers;
  if (result == expected) return 1;
  snprintf(w->failure, sizeof w->failure, "thread %d: %s gave %d, not %d: %s",
           w->index, url, (int)result, (int)expected, error);
  return 0;
}

static void *run_worker(void *arg) {
  struct worker *w = arg;
  char error[256]; /* the error buffer holds up to 256 bytes */
  int r, u;
  PLIX *easy = plix_easy_init();
  if (!easy) {
    snprintf(w->failure, sizeof w->failure, "thread %d: no handle", w->index);
    return NULL;
  }
  plix_easy_setopt(easy, PLIXOPT_NO_SIGNALS, 1L);
  if (w->index % 2) plix_easy_setopt(easy, PLIXOPT_GLOBAL_DNS_CACHE, 1L);
  plix_easy_setopt(easy, PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(easy, PLIXOPT_CONNECTTIMEOUT, 10L);
  plix_easy_setopt(easy, PLIXOPT_TIMEOUT, 30L);
  if (cacert) plix_easy_setopt(easy, PLIXOPT_CAINFO, cacert);
  for (r = 0; r < rounds; ++r) {
    plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, count_body);
    plix_easy_setopt(easy, PLIXOPT_WRITEDATA, w);
    for (u = 0; u < url_count; ++u) {
      error[0] = '\0';
      plix_easy_setopt(easy, PLIXOPT_URL, urls[u]);
      if (!perform(w, easy, urls[u], PLIXE_OK, error)) goto out;
    }
    plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, discard);
    if (form_url) {
      struct plix_httppost *post = NULL, *last = NULL;
      int ok;
      plix_formadd(&post, &last, PLIXFORM_NAME, "name", PLIXFORM_CONTENTS,
                   "value", PLIXFORM_END);
      plix_formadd(&post, &last, PLIXFORM_NAME, "other", PLIXFORM_CONTENTS,
                   "more", PLIXFORM_END);
      error[0] = '\0';
      plix_easy_setopt(easy, PLIXOPT_URL, form_url);
      plix_easy_setopt(easy, PLIXOPT_HTTPPOST, post);
      ok = perform(w, easy, form_url, PLIXE_OK, error);
      plix_easy_setopt(easy, PLIXOPT_HTTPPOST, (struct plix_httppost *)NULL);
      plix_easy_setopt(easy, PLIXOPT_DO_GET, 1L);
      plix_formfree(post);
      if (!ok) goto out;
    }
    if (refused_url) {
      error[0] = '\0';
      plix_easy_setopt(easy, PLIXOPT_URL, refused_url);
      if (!perform(w, easy, refused_url, PLIXE_CONNECT_FAILED, error)) goto out;
    }
  }
  w->ok = 1;
out:
  plix_easy_cleanup(easy);
  return NULL;
}

int main(int argc, char **argv) {
  struct worker workers[MAX_THREADS];
  pthread_t threads[MAX_THREADS];
  int thread_count = 8, i, status = 0;

  for (i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--threads") && i + 1 < argc) {
      thread_count = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--cacert") && i + 1 < argc) {
      cacert = argv[++i];
    } else if (!strcmp(argv[i], "--form") && i + 1 < argc) {
      form_url = argv[++i];
    } else if (!strcmp(argv[i], "--refused") && i + 1 < argc) {
      refused_url = argv[++i];
    } else if (url_count < MAX_URLS) {
      urls[url_count++] = argv[i];
    }
  }
  if (thread_count < 1 || thread_count > MAX_THREADS) {
    fprintf(stderr, "threaded_fetch: 1 to %d threads\n", MAX_THREADS);
    return 2;
  }
  /* The global initialisation comes first, before any other thread. */
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 2;

  memset(workers, 0, sizeof workers);
  for (i = 0; i < thread_count; ++i) {
    workers[i].index = i;
    if (pthread_create(&threads[i], NULL, run_worker, &workers[i]) != 0) {
      fprintf(stderr, "threaded_fetch: no thread %d\n", i);
      thread_count = i;
      status = 1;
      break;
    }
  }
  for (i = 0; i < thread_count; ++i) {
    pthread_join(threads[i], NULL);
    if (workers[i].ok) {
      printf("thread %d: %ld transfers, %ld bytes\n", i, workers[i].transfers,
             workers[i].bytes);
    } else {
      printf("%s\n", workers[i].failure);
      status = 1;
    }
  }
  plix_global_cleanup();
  return status;
}
