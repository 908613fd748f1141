/* Per-request cost of the library: many small GETs against one server on
 * 127.0.0.1, driven through one of the library's interfaces. Run by
 * bench/http/perreq.py beside limit_client, wget and plix.
 *
 *   perreq_client easy   PORT PATH COUNT          one handle, reused
 *   perreq_client epoll  PORT PATH COUNT PARALLEL plix_multi_socket_action
 *   perreq_client select PORT PATH COUNT PARALLEL plix_multi_perform
 *   perreq_client init                            plix_global_init only
 *
 * Every transfer fetches http://127.0.0.1:PORT/PATH; the multi modes keep
 * PARALLEL transfers going, each handle re-added to the multi handle as soon
 * as its transfer ends (so its keep-alive connection is reused). Bodies are
 * counted and dropped. The library's allocations are counted through
 * plix_global_init_mem; with -a the count per request of the steady state
 * (after the first PARALLEL requests, which open the connections) is
 * printed on stdout as "allocs/request N", and in the epoll mode the
 * socket and timer callbacks per request.
 *
 * Exits 0 when every transfer ended with PLIXE_OK and a 200, else 1. */

#define _GNU_SOURCE

#include <errno.h>
#include <plix/multi.h>
#include <plix/plix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>

static unsigned long g_allocs;

static void *count_malloc(size_t size) {
  ++g_allocs;
  return malloc(size);
}
static void *count_calloc(size_t n, size_t size) {
  ++g_allocs;
  return calloc(n, size);
}
static void *count_realloc(void *ptr, size_t size) {
  ++g_allocs;
  return realloc(ptr, size);
}
static char *count_strdup(const char *text) {
  ++g_allocs;
  return strdup(text);
}

static unsigned long long g_bytes;
static unsigned long g_socket_calls, g_timer_calls;

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  g_bytes += size * count;
  return size * count;
}

static int check(PLIX *easy, PLIXcode code) {
  long status = 0;
  plix_easy_getinfo(easy, PLIXINFO_HTTP_CODE, &status);
  if (code != PLIXE_OK || status != 200) {
    fprintf(stderr, "perreq_client: transfer failed: %d (%s), status %ld\n",
            (int)code, plix_easy_strerror(code), status);
    return -1;
  }
  return 0;
}

static PLIX *new_handle(const char *url) {
  PLIX *easy = plix_easy_init();
  if (easy == NULL) return NULL;
  plix_easy_setopt(easy, PLIXOPT_URL, url);
  plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, discard);
  return easy;
}

static int run_easy(const char *url, long count, unsigned long *steady) {
  PLIX *easy = new_handle(url);
  if (easy == NULL) return -1;
  int rc = 0;
  for (long i = 0; i < count && rc == 0; ++i) {
    if (i == 1) *steady = g_allocs;
    rc = check(easy, plix_easy_perform(easy));
  }
  plix_easy_cleanup(easy);
  return rc;
}

/* -- multi --------------------------------------------------------------- */

struct MultiRun {
  PLIXM *multi;
  int epfd;
  long timeout_ms; /* last value from the timer callback; -1 = none */
  long started, done, count, parallel;
  unsigned long steady;
  int failed;
};

static int on_socket(PLIX *easy, plix_socket_t fd, int action, void *user,
                     void *socket_pointer) {
  (void)easy;
  (void)socket_pointer;
  struct MultiRun *run = user;
  ++g_socket_calls;
  if (action == PLIX_POLL_REMOVE) {
    epoll_ctl(run->epfd, EPOLL_CTL_DEL, fd, NULL);
    return 0;
  }
  struct epoll_event ev = {0};
  ev.data.fd = fd;
  if (action & PLIX_POLL_IN) ev.events |= EPOLLIN;
  if (action & PLIX_POLL_OUT) ev.events |= EPOLLOUT;
  if (epoll_ctl(run->epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
    epoll_ctl(run->epfd, EPOLL_CTL_ADD, fd, &ev);
  return 0;
}

static int on_timer(PLIXM *multi, long timeout_ms, void *user) {
  (void)multi;
  ++g_timer_calls;
  ((struct MultiRun *)user)->timeout_ms = timeout_ms;
  return 0;
}

/* Reads the completion messages; re-adds each finished handle while
 * requests are left. */
static void harvest(struct MultiRun *run) {
  struct plix_msg *msg;
  int left;
  while ((msg = plix_multi_info_read(run->multi, &left)) != NULL) {
    if (msg->msg != PLIXMSG_DONE) continue;
    PLIX *easy = msg->easy_handle;
    if (check(easy, msg->data.result) != 0) run->failed = 1;
    ++run->done;
    if (run->done == run->parallel) run->steady = g_allocs;
    plix_multi_remove_handle(run->multi, easy);
    if (run->started < run->count && !run->failed) {
      ++run->started;
      plix_multi_add_handle(run->multi, easy);
    } else {
      plix_easy_cleanup(easy);
    }
  }
}

static int run_multi(const char *url, long count, long parallel, int epoll,
                     unsigned long *steady) {
  struct MultiRun run = {0};
  run.multi = plix_multi_init();
  run.count = count;
  run.parallel = parallel;
  run.timeout_ms = -1;
  if (run.multi == NULL) return -1;
  if (epoll) {
    run.epfd = epoll_create1(0);
    plix_multi_setopt(run.multi, PLIXMULTI_SOCKET_CALLBACK, on_socket);
    plix_multi_setopt(run.multi, PLIXMULTI_SOCKET_DATA, &run);
    plix_multi_setopt(run.multi, PLIXMULTI_TIMER_CALLBACK, on_timer);
    plix_multi_setopt(run.multi, PLIXMULTI_TIMER_DATA, &run);
  }
  for (long i = 0; i < parallel && i < count; ++i) {
    PLIX *easy = new_handle(url);
    if (easy == NULL) return -1;
    ++run.started;
    plix_multi_add_handle(run.multi, easy);
  }
  int running = 1;
  if (epoll) {
    struct epoll_event events[128];
    while (run.done < run.started && !run.failed) {
      int n = epoll_wait(run.epfd, events, 128, (int)run.timeout_ms);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) {
        run.timeout_ms = -1;
        plix_multi_socket_action(run.multi, PLIX_SOCKET_TIMEOUT, 0, &running);
      }
      for (int i = 0; i < n; ++i) {
        int bits = 0;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
          bits |= PLIX_CSELECT_IN;
        if (events[i].events & EPOLLOUT) bits |= PLIX_CSELECT_OUT;
        plix_multi_socket_action(run.multi, events[i].data.fd, bits,
                                 &running);
      }
      /* A deadline already due (0) is handled before waiting again. */
      if (run.timeout_ms == 0) {
        run.timeout_ms = -1;
        plix_multi_socket_action(run.multi, PLIX_SOCKET_TIMEOUT, 0, &running);
      }
      harvest(&run);
    }
  } else {
    while (run.done < run.started && !run.failed) {
      plix_multi_perform(run.multi, &running);
      harvest(&run);
      if (run.done >= run.started) break;
      fd_set rd, wr, ex;
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      int maxfd = -1;
      long wait_ms = -1;
      plix_multi_fdset(run.multi, &rd, &wr, &ex, &maxfd);
      plix_multi_timeout(run.multi, &wait_ms);
      if (wait_ms == 0) continue;
      if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
      struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
      select(maxfd + 1, &rd, &wr, &ex, &tv);
    }
  }
  /* Handles still in the multi handle after a failure. */
  harvest(&run);
  plix_multi_cleanup(run.multi);
  *steady = run.steady;
  return run.failed || run.done != count ? -1 : 0;
}

int main(int argc, char **argv) {
  int show_allocs = 0;
  if (argc > 1 && strcmp(argv[1], "-a") == 0) {
    show_allocs = 1;
    --argc;
    ++argv;
  }
  if (argc == 2 && strcmp(argv[1], "init") == 0) {
    if (plix_global_init(PLIX_GLOBAL_NOTHING) != PLIXE_OK) return 1;
    plix_global_cleanup();
    return 0;
  }
  int is_easy = argc == 5 && strcmp(argv[1], "easy") == 0;
  int is_multi = argc == 6 && (strcmp(argv[1], "epoll") == 0 ||
                               strcmp(argv[1], "select") == 0);
  if (!is_easy && !is_multi) {
    fputs("usage: perreq_client [-a] easy PORT PATH COUNT\n"
          "       perreq_client [-a] epoll|select PORT PATH COUNT PARALLEL\n"
          "       perreq_client init\n",
          stderr);
    return 2;
  }
  if (plix_global_init_mem(PLIX_GLOBAL_NOTHING, count_malloc, free,
                           count_realloc, count_strdup,
                           count_calloc) != PLIXE_OK)
    return 1;
  char url[512];
  snprintf(url, sizeof url, "http://127.0.0.1:%s/%s", argv[2],
           argv[3][0] == '/' ? argv[3] + 1 : argv[3]);
  long count = strtol(argv[4], NULL, 10);
  unsigned long steady = 0;
  int rc;
  long warm;
  if (is_easy) {
    warm = 1;
    rc = run_easy(url, count, &steady);
  } else {
    warm = strtol(argv[5], NULL, 10);
    rc = run_multi(url, count, warm, strcmp(argv[1], "epoll") == 0, &steady);
  }
  unsigned long total = g_allocs;
  plix_global_cleanup();
  if (rc != 0) return 1;
  if (show_allocs && count > warm)
    printf("allocs/request %.2f\n",
           (double)(total - steady) / (double)(count - warm));
  if (show_allocs && !is_easy)
    printf("socket callbacks/request %.2f timer callbacks/request %.2f\n",
           (double)g_socket_calls / (double)count,
           (double)g_timer_calls / (double)count);
  return 0;
}
