/* Many small GETs over HTTP/2 on the library's multi interface: the client
 * of ours in the HTTP/2 benchmark (bench/http2/run.py), beside h2load.
 *
 *   h2_client URL COUNT PARALLEL
 *
 * Keeps PARALLEL transfers of URL going on one multi handle, driven through
 * the socket and timer callbacks and epoll; each handle is added again as
 * soon as its transfer ends, so all of them share the one HTTP/2
 * connection as streams. The server's certificate is not verified (the
 * server of the benchmark has a self-signed one). Bodies are counted and
 * dropped. On success it prints one line
 *
 *   requests N bytes B connections C allocs/request A
 *
 * where C adds up the new connections the transfers made
 * (PLIXINFO_NUM_CONNECTS) and A is the library's allocations per request
 * after the first PARALLEL requests, counted through plix_global_init_mem.
 * Exits 0 when every transfer ended with PLIXE_OK, a 200 and HTTP/2, else
 * 1 (2 for a usage error). */

#define _GNU_SOURCE

#include <errno.h>
#include <plix/multi.h>
#include <plix/plix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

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

struct Run {
  PLIXM *multi;
  int epfd;
  long timeout_ms; /* last value from the timer callback; -1 = none */
  long started, done, count, parallel;
  long connects;
  unsigned long long bytes;
  unsigned long steady; /* allocations once the first PARALLEL are done */
  int failed;
};

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  ((struct Run *)user)->bytes += size * count;
  return size * count;
}

static int on_socket(PLIX *easy, plix_socket_t fd, int action, void *user,
                     void *socket_pointer) {
  (void)easy;
  (void)socket_pointer;
  struct Run *run = user;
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
  ((struct Run *)user)->timeout_ms = timeout_ms;
  return 0;
}

static PLIX *new_handle(const char *url, struct Run *run) {
  PLIX *easy = plix_easy_init();
  if (easy == NULL) return NULL;
  plix_easy_setopt(easy, PLIXOPT_URL, url);
  plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, discard);
  plix_easy_setopt(easy, PLIXOPT_WRITEDATA, run);
  plix_easy_setopt(easy, PLIXOPT_HTTP_VERSION, (long)PLIX_HTTP_VERSION_2TLS);
  plix_easy_setopt(easy, PLIXOPT_SSL_VERIFYPEER, 0L);
  plix_easy_setopt(easy, PLIXOPT_SSL_VERIFYHOST, 0L);
  return easy;
}

static int finished_well(PLIX *easy, PLIXcode code, struct Run *run) {
  long status = 0, version = 0, connects = 0;
  plix_easy_getinfo(easy, PLIXINFO_HTTP_CODE, &status);
  plix_easy_getinfo(easy, PLIXINFO_HTTP_VERSION, &version);
  plix_easy_getinfo(easy, PLIXINFO_NUM_CONNECTS, &connects);
  run->connects += connects;
  if (code != PLIXE_OK || status != 200 || version != 20) {
    fprintf(stderr, "h2_client: transfer failed: %d (%s), status %ld, "
            "HTTP version %ld\n", (int)code, plix_easy_strerror(code), status,
            version);
    return 0;
  }
  return 1;
}

/* Reads the completion messages; adds each finished handle again while
 * requests are left. */
static void harvest(struct Run *run) {
  struct plix_msg *msg;
  int left;
  while ((msg = plix_multi_info_read(run->multi, &left)) != NULL) {
    if (msg->msg != PLIXMSG_DONE) continue;
    PLIX *easy = msg->easy_handle;
    if (!finished_well(easy, msg->data.result, run)) run->failed = 1;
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

static int run_all(const char *url, struct Run *run) {
  int running = 1;
  run->multi = plix_multi_init();
  run->epfd = epoll_create1(0);
  run->timeout_ms = -1;
  if (run->multi == NULL || run->epfd < 0) return -1;
  plix_multi_setopt(run->multi, PLIXMULTI_SOCKET_CALLBACK, on_socket);
  plix_multi_setopt(run->multi, PLIXMULTI_SOCKET_DATA, run);
  plix_multi_setopt(run->multi, PLIXMULTI_TIMER_CALLBACK, on_timer);
  plix_multi_setopt(run->multi, PLIXMULTI_TIMER_DATA, run);
  for (long i = 0; i < run->parallel && i < run->count; ++i) {
    PLIX *easy = new_handle(url, run);
    if (easy == NULL) return -1;
    ++run->started;
    plix_multi_add_handle(run->multi, easy);
  }
  while (run->done < run->started && !run->failed) {
    struct epoll_event events[64];
    int n = epoll_wait(run->epfd, events, 64, (int)run->timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      run->timeout_ms = -1;
      plix_multi_socket_action(run->multi, PLIX_SOCKET_TIMEOUT, 0, &running);
    }
    for (int i = 0; i < n; ++i) {
      int bits = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        bits |= PLIX_CSELECT_IN;
      if (events[i].events & EPOLLOUT) bits |= PLIX_CSELECT_OUT;
      plix_multi_socket_action(run->multi, events[i].data.fd, bits, &running);
    }
    /* A deadline already due (0) is handled before waiting again. */
    if (run->timeout_ms == 0) {
      run->timeout_ms = -1;
      plix_multi_socket_action(run->multi, PLIX_SOCKET_TIMEOUT, 0, &running);
    }
    harvest(run);
  }
  harvest(run); /* handles still in the multi handle after a failure */
  plix_multi_cleanup(run->multi);
  return run->failed || run->done != run->count ? -1 : 0;
}

int main(int argc, char **argv) {
  struct Run run = {0};
  if (argc != 4) {
    fputs("usage: h2_client URL COUNT PARALLEL\n", stderr);
    return 2;
  }
  run.count = strtol(argv[2], NULL, 10);
  run.parallel = strtol(argv[3], NULL, 10);
  if (run.count < 1 || run.parallel < 1) {
    fputs("h2_client: COUNT and PARALLEL must be at least 1\n", stderr);
    return 2;
  }
  if (plix_global_init_mem(PLIX_GLOBAL_ALL, count_malloc, free, count_realloc,
                           count_strdup, count_calloc) != PLIXE_OK)
    return 1;
  int rc = run_all(argv[1], &run);
  unsigned long total = g_allocs;
  plix_global_cleanup();
  if (rc != 0) return 1;
  long warm = run.parallel < run.count ? run.parallel : run.count;
  printf("requests %ld bytes %llu connections %ld allocs/request %.2f\n",
         run.done, run.bytes, run.connects,
         run.count > warm
             ? (double)(total - run.steady) / (double)(run.count - warm)
             : 0.0);
  return 0;
}
