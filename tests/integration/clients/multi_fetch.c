/* Fetches several URLs at once through the multi interface, for the
 * integration tests.
 *
 *   multi_fetch [--cacert FILE] [--pipelining] [--sockets] [--verbose]
 *               [--http2] URL...
 *
 * Drives the transfers with plix_multi_fdset/select and plix_multi_perform,
 * or with --sockets through the socket and timer callbacks with poll().
 * Prints one line per URL in the order given: "INDEX RESULT BYTES" where
 * BYTES counts the body received. Gives up after 30 seconds. */

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

#include "plix/multi.h"
#include "plix/plix.h"

#define MAX_URLS 64
#define MAX_WATCH 256

struct transfer {
  PLIX *easy;
  long bytes;
  int result;
  int done;
};

struct watch {
  plix_socket_t socket;
  int action;
};

static struct watch watched[MAX_WATCH];
static int watched_count;
static long timer_ms = -1;

static size_t count_body(char *data, size_t size, size_t count, void *user) {
  (void)data;
  ((struct transfer *)user)->bytes += (long)(size * count);
  return size * count;
}

static int on_socket(PLIX *easy, plix_socket_t s, int action, void *user, void *sp) {
  int i;
  (void)easy;
  (void)user;
  (void)sp;
  for (i = 0; i < watched_count; ++i)
    if (watched[i].socket == s) break;
  if (action == PLIX_POLL_REMOVE) {
    if (i < watched_count) watched[i] = watched[--watched_count];
    return 0;
  }
  if (i == watched_count) {
    if (watched_count == MAX_WATCH) return 0;
    ++watched_count;
  }
  watched[i].socket = s;
  watched[i].action = action;
  return 0;
}

static int on_timer(PLIXM *multi, long ms, void *user) {
  (void)multi;
  (void)user;
  timer_ms = ms;
  return 0;
}

static void run_select(PLIXM *multi, time_t stop) {
  int running = 1;
  while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
  }
  while (running > 0 && time(NULL) < stop) {
    fd_set r, w, e;
    int maxfd = -1;
    long wait = -1;
    struct timeval tv;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    plix_multi_fdset(multi, &r, &w, &e, &maxfd);
    plix_multi_timeout(multi, &wait);
    if (wait < 0 || wait > 200) wait = 200;
    tv.tv_sec = 0;
    tv.tv_usec = wait * 1000;
    select(maxfd + 1, &r, &w, &e, &tv);
    while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
    }
  }
}

static void run_sockets(PLIXM *multi, time_t stop) {
  int running = 1;
  plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
  while (running > 0 && time(NULL) < stop) {
    struct pollfd fds[MAX_WATCH];
    int n = watched_count, i, ready, wait;
    for (i = 0; i < n; ++i) {
      fds[i].fd = watched[i].socket;
      fds[i].events = (short)(((watched[i].action & PLIX_POLL_IN) ? POLLIN : 0) |
                              ((watched[i].action & PLIX_POLL_OUT) ? POLLOUT : 0));
      fds[i].revents = 0;
    }
    wait = (timer_ms < 0 || timer_ms > 200) ? 200 : (int)timer_ms;
    ready = poll(fds, (nfds_t)n, wait);
    if (ready <= 0) {
      plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    for (i = 0; i < n; ++i) {
      int events = 0;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) events |= PLIX_CSELECT_IN;
      if (fds[i].revents & POLLOUT) events |= PLIX_CSELECT_OUT;
      if (events) plix_multi_socket_action(multi, fds[i].fd, events, &running);
    }
  }
}

int main(int argc, char **argv) {
  struct transfer transfers[MAX_URLS];
  const char *cacert = NULL;
  int pipelining = 0, sockets = 0, verbose = 0, http2 = 0, count = 0, i;
  PLIXM *multi;
  struct plix_msg *msg;
  int left;

  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 2;
  multi = plix_multi_init();
  if (!multi) return 2;
  memset(transfers, 0, sizeof transfers);
  for (i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--cacert") && i + 1 < argc) {
      cacert = argv[++i];
    } else if (!strcmp(argv[i], "--pipelining")) {
      pipelining = 1;
    } else if (!strcmp(argv[i], "--sockets")) {
      sockets = 1;
    } else if (!strcmp(argv[i], "--verbose")) {
      verbose = 1;
    } else if (!strcmp(argv[i], "--http2")) {
      http2 = 1;
    } else if (count < MAX_URLS) {
      struct transfer *t = &transfers[count++];
      t->easy = plix_easy_init();
      t->result = -1;
      plix_easy_setopt(t->easy, PLIXOPT_URL, argv[i]);
      plix_easy_setopt(t->easy, PLIXOPT_WRITEFUNCTION, count_body);
      plix_easy_setopt(t->easy, PLIXOPT_WRITEDATA, t);
      if (cacert) plix_easy_setopt(t->easy, PLIXOPT_CAINFO, cacert);
      if (verbose) plix_easy_setopt(t->easy, PLIXOPT_VERBOSE, 1L);
      if (http2)
        plix_easy_setopt(t->easy, PLIXOPT_HTTP_VERSION, (long)PLIX_HTTP_VERSION_2_0);
    }
  }
  plix_multi_setopt(multi, PLIXMULTI_PIPELINING, (long)pipelining);
  if (sockets) {
    plix_multi_setopt(multi, PLIXMULTI_SOCKET_CALLBACK, on_socket);
    plix_multi_setopt(multi, PLIXMULTI_TIMER_CALLBACK, on_timer);
  }
  for (i = 0; i < count; ++i) plix_multi_add_handle(multi, transfers[i].easy);

  if (sockets)
    run_sockets(multi, time(NULL) + 30);
  else
    run_select(multi, time(NULL) + 30);

  while ((msg = plix_multi_info_read(multi, &left)) != NULL) {
    for (i = 0; i < count; ++i) {
      if (transfers[i].easy == msg->easy_handle) {
        transfers[i].result = (int)msg->data.result;
        transfers[i].done = 1;
      }
    }
  }
  for (i = 0; i < count; ++i) {
    printf("%d %d %ld\n", i, transfers[i].result, transfers[i].bytes);
    plix_multi_remove_handle(multi, transfers[i].easy);
    plix_easy_cleanup(transfers[i].easy);
  }
  plix_multi_cleanup(multi);
  plix_global_cleanup();
  return 0;
}
