/* Fetches several URLs at once through the multi interface, for the
 * integration tests.
 *
 *   multi_fetch [--cacert FILE] [--pipelining] [--sockets] [--verbose]
 *               [--sequential] [--step-pause MS] [--gap MS] [--time-limit S]
 *               [--done-ms] [--times] [--dns-servers LIST]
 *               [--resolve ENTRY] [--connect-timeout-ms N] [--http2]
 *               [--out-dir DIR] [--remove-after INDEX BYTES]
 *               [--post INDEX DATA] [--post-size INDEX N]
 *               [--put-file INDEX FILE] [--form-file INDEX NAME FILE]
 *               [--pause INDEX BYTES] [--calls] [--encoding]
 *               [--peak-memory FILE] URL...
 *
 * Drives the transfers with plix_multi_fdset/select and plix_multi_perform,
 * or with --sockets through the socket and timer callbacks with poll().
 * With --sequential the transfers run one after the other on the same multi
 * handle (each handle is removed when done, its connection stays cached);
 * --step-pause then sleeps MS milliseconds after each of the first three
 * perform calls of every transfer but the first (the steps that pick a
 * cached connection and send on it), so that a server can close in between;
 * --gap sleeps MS milliseconds before each transfer but the first is added,
 * so that a server can close the idle connection before it is picked.
 * Prints one line per URL in the order given: "INDEX RESULT BYTES" where
 * BYTES counts the body received; with --done-ms a fourth column gives the
 * milliseconds from the start until the transfer ended; with --times the
 * line goes on with the name-lookup, connect, TLS, pre-transfer,
 * start-transfer and total times. --dns-servers ("" for the system's),
 * --resolve (adds an entry) and --connect-timeout-ms apply to the URLs after
 * them. --out-dir writes the body of transfer INDEX to DIR/INDEX.
 * --remove-after takes transfer INDEX out of the multi handle once it has
 * received BYTES body bytes; its line then shows the result -2. --post
 * makes transfer INDEX a POST of DATA, --post-size a POST of N bytes of a
 * pattern (byte i is (INDEX * 31 + i * 7) % 251), --put-file an upload of
 * FILE through the read callback, its size not given (so the body is sent
 * without a length), --form-file a multipart form POST with FILE as part
 * NAME; each may be given for several transfers. --pause
 * pauses the receiving of transfer INDEX once it has BYTES body bytes and
 * resumes it when every other transfer has ended. --encoding asks the URLs
 * after it for every content coding there is, and decodes. --peak-memory installs
 * counting memory functions and writes the most bytes the library held at
 * once to FILE. --calls prints a last line "calls N": how many times
 * plix_multi_perform and plix_multi_socket_action were called, which
 * tells how often the library asked to be run.
 * Gives up after S seconds (default 30): unfinished transfers show -1. */

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "plix/multi.h"
#include "plix/plix.h"

#define MAX_URLS 64
#define MAX_WATCH 256

struct transfer {
  PLIX *easy;
  long bytes;
  int result;
  int done;
  long done_ms;
  struct plix_slist *resolve;
  FILE *out;
};

static struct transfer transfers[MAX_URLS];
static int transfer_count;
static struct timeval started;
static int remove_index = -1;
static long remove_bytes;
static char *post_bodies[MAX_URLS];
static long post_sizes[MAX_URLS];
static FILE *put_files[MAX_URLS];
static struct plix_httppost *forms[MAX_URLS];
static int pause_index = -1;
static long pause_bytes;
static int paused, resumed;
static long calls;

/* The multi calls, counted. */
static PLIXMcode perform(PLIXM *multi, int *running) {
  ++calls;
  return plix_multi_perform(multi, running);
}

static PLIXMcode socket_action(PLIXM *multi, plix_socket_t s, int events, int *running) {
  ++calls;
  return plix_multi_socket_action(multi, s, events, running);
}

/* Counting memory functions: each block is preceded by its size. */
#define MEM_HEAD 16
static size_t mem_now, mem_peak;

static void *count_malloc(size_t n) {
  char *p = malloc(n + MEM_HEAD);
  if (!p) return NULL;
  *(size_t *)p = n;
  mem_now += n;
  if (mem_now > mem_peak) mem_peak = mem_now;
  return p + MEM_HEAD;
}

static void count_free(void *ptr) {
  char *p;
  if (!ptr) return;
  p = (char *)ptr - MEM_HEAD;
  mem_now -= *(size_t *)p;
  free(p);
}

static void *count_realloc(void *ptr, size_t n) {
  char *p;
  size_t old;
  if (!ptr) return count_malloc(n);
  if (n == 0) {
    count_free(ptr);
    return NULL;
  }
  p = (char *)ptr - MEM_HEAD;
  old = *(size_t *)p;
  p = realloc(p, n + MEM_HEAD);
  if (!p) return NULL;
  *(size_t *)p = n;
  mem_now = mem_now - old + n;
  if (mem_now > mem_peak) mem_peak = mem_now;
  return p + MEM_HEAD;
}

static char *count_strdup(const char *text) {
  size_t n = strlen(text) + 1;
  char *copy = count_malloc(n);
  if (copy) memcpy(copy, text, n);
  return copy;
}

static void *count_calloc(size_t n, size_t size) {
  void *p;
  if (size && n > (size_t)-1 / size) return NULL;
  p = count_malloc(n * size);
  if (p) memset(p, 0, n * size);
  return p;
}

static long elapsed_ms(void) {
  struct timeval now;
  gettimeofday(&now, NULL);
  return (long)(now.tv_sec - started.tv_sec) * 1000 +
         (long)(now.tv_usec - started.tv_usec) / 1000;
}

/* Notes the end of every transfer that has finished since the last call. */
static void read_messages(PLIXM *multi) {
  struct plix_msg *msg;
  int left, i;
  if (remove_index >= 0 && remove_index < transfer_count &&
      !transfers[remove_index].done && transfers[remove_index].bytes >= remove_bytes) {
    plix_multi_remove_handle(multi, transfers[remove_index].easy);
    transfers[remove_index].done = 1;
    transfers[remove_index].result = -2;
    transfers[remove_index].done_ms = elapsed_ms();
  }
  if (paused && !resumed) {
    int others_done = 1;
    for (i = 0; i < transfer_count; ++i)
      if (i != pause_index && !transfers[i].done) others_done = 0;
    if (others_done) {
      resumed = 1;
      plix_easy_pause(transfers[pause_index].easy, PLIXPAUSE_CONT);
    }
  }
  while ((msg = plix_multi_info_read(multi, &left)) != NULL) {
    for (i = 0; i < transfer_count; ++i) {
      if (transfers[i].easy == msg->easy_handle && !transfers[i].done) {
        transfers[i].result = (int)msg->data.result;
        transfers[i].done = 1;
        transfers[i].done_ms = elapsed_ms();
      }
    }
  }
}

struct watch {
  plix_socket_t socket;
  int action;
};

static struct watch watched[MAX_WATCH];
static int watched_count;
static long timer_ms = -1;

static size_t count_body(char *data, size_t size, size_t count, void *user) {
  struct transfer *t = (struct transfer *)user;
  if (pause_index >= 0 && t == &transfers[pause_index] && !paused &&
      t->bytes >= pause_bytes) {
    paused = 1;
    return PLIX_WRITEFUNC_PAUSE;
  }
  t->bytes += (long)(size * count);
  if (t->out && fwrite(data, size, count, t->out) != count) return 0;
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

static void run_select(PLIXM *multi, time_t stop, long pause_ms) {
  int running = 1, i;
  for (i = 0; pause_ms > 0 && i < 3; ++i) {
    perform(multi, &running);
    usleep((useconds_t)pause_ms * 1000);
  }
  while (perform(multi, &running) == PLIXM_CALL_AGAIN) {
  }
  read_messages(multi);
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
    while (perform(multi, &running) == PLIXM_CALL_AGAIN) {
    }
    read_messages(multi);
  }
}

static void run_sockets(PLIXM *multi, time_t stop) {
  int running = 1;
  socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
  read_messages(multi);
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
      /* A timer that ran out is gone: the library reports a deadline only
         when it changes, so the next one comes through the callback. */
      if (timer_ms >= 0 && timer_ms <= 200) timer_ms = -1;
      socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
      read_messages(multi);
      continue;
    }
    for (i = 0; i < n; ++i) {
      int events = 0;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) events |= PLIX_CSELECT_IN;
      if (fds[i].revents & POLLOUT) events |= PLIX_CSELECT_OUT;
      if (events) socket_action(multi, fds[i].fd, events, &running);
    }
    read_messages(multi);
  }
}

static void run(PLIXM *multi, int sockets, time_t stop, long pause_ms) {
  if (sockets)
    run_sockets(multi, stop);
  else
    run_select(multi, stop, pause_ms);
}

static void print_times(PLIX *easy) {
  static const PLIXINFO ids[] = {PLIXINFO_TIME_NAMELOOKUP, PLIXINFO_TIME_CONNECT,
                                 PLIXINFO_TIME_APPCONNECT, PLIXINFO_TIME_PRETRANSFER,
                                 PLIXINFO_TIME_STARTTRANSFER, PLIXINFO_TIME_TOTAL};
  size_t i;
  for (i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
    double t = -1;
    plix_easy_getinfo(easy, ids[i], &t);
    printf(" %.6f", t);
  }
}

int main(int argc, char **argv) {
  const char *cacert = NULL;
  const char *dns_servers = NULL;
  struct plix_slist *resolve = NULL;
  long connect_timeout_ms = 0;
  int pipelining = 0, sockets = 0, verbose = 0, sequential = 0, times = 0;
  int done_ms = 0, http2 = 0, encoding = 0, count = 0, show_calls = 0, i;
  const char *out_dir = NULL;
  const char *peak_file = NULL;
  long pause_ms = 0, gap_ms = 0, limit = 30;
  PLIXM *multi;
  time_t stop;

  for (i = 1; i + 1 < argc; ++i)
    if (!strcmp(argv[i], "--peak-memory")) peak_file = argv[i + 1];
  if (peak_file ? plix_global_init_mem(PLIX_GLOBAL_ALL, count_malloc, count_free,
                                       count_realloc, count_strdup, count_calloc)
                : plix_global_init(PLIX_GLOBAL_ALL))
    return 2;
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
    } else if (!strcmp(argv[i], "--sequential")) {
      sequential = 1;
    } else if (!strcmp(argv[i], "--done-ms")) {
      done_ms = 1;
    } else if (!strcmp(argv[i], "--times")) {
      times = 1;
    } else if (!strcmp(argv[i], "--step-pause") && i + 1 < argc) {
      pause_ms = atol(argv[++i]);
    } else if (!strcmp(argv[i], "--gap") && i + 1 < argc) {
      gap_ms = atol(argv[++i]);
    } else if (!strcmp(argv[i], "--time-limit") && i + 1 < argc) {
      limit = atol(argv[++i]);
    } else if (!strcmp(argv[i], "--dns-servers") && i + 1 < argc) {
      dns_servers = *argv[++i] ? argv[i] : NULL;
    } else if (!strcmp(argv[i], "--resolve") && i + 1 < argc) {
      resolve = plix_slist_append(resolve, argv[++i]);
    } else if (!strcmp(argv[i], "--connect-timeout-ms") && i + 1 < argc) {
      connect_timeout_ms = atol(argv[++i]);
    } else if (!strcmp(argv[i], "--http2")) {
      http2 = 1;
    } else if (!strcmp(argv[i], "--calls")) {
      show_calls = 1;
    } else if (!strcmp(argv[i], "--out-dir") && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (!strcmp(argv[i], "--remove-after") && i + 2 < argc) {
      remove_index = atoi(argv[++i]);
      remove_bytes = atol(argv[++i]);
    } else if (!strcmp(argv[i], "--post") && i + 2 < argc) {
      int at = atoi(argv[++i]);
      ++i;
      if (at < 0 || at >= MAX_URLS) return 2;
      post_sizes[at] = (long)strlen(argv[i]);
      post_bodies[at] = malloc((size_t)post_sizes[at] + 1);
      if (!post_bodies[at]) return 2;
      memcpy(post_bodies[at], argv[i], (size_t)post_sizes[at] + 1);
    } else if (!strcmp(argv[i], "--post-size") && i + 2 < argc) {
      int at = atoi(argv[++i]);
      long n = atol(argv[++i]), k;
      if (at < 0 || at >= MAX_URLS || n < 0) return 2;
      post_sizes[at] = n;
      post_bodies[at] = malloc((size_t)n + 1);
      if (!post_bodies[at]) return 2;
      for (k = 0; k < n; ++k) post_bodies[at][k] = (char)((at * 31 + k * 7) % 251);
    } else if (!strcmp(argv[i], "--put-file") && i + 2 < argc) {
      int at = atoi(argv[++i]);
      if (at < 0 || at >= MAX_URLS) return 2;
      put_files[at] = fopen(argv[++i], "rb");
      if (!put_files[at]) return 2;
    } else if (!strcmp(argv[i], "--form-file") && i + 3 < argc) {
      int at = atoi(argv[++i]);
      struct plix_httppost *last = NULL;
      if (at < 0 || at >= MAX_URLS || forms[at]) return 2;
      if (plix_formadd(&forms[at], &last, PLIXFORM_NAME, argv[i + 1], PLIXFORM_FILE,
                       argv[i + 2], PLIXFORM_END) != PLIX_FORMADD_OK)
        return 2;
      i += 2;
    } else if (!strcmp(argv[i], "--pause") && i + 2 < argc) {
      pause_index = atoi(argv[++i]);
      pause_bytes = atol(argv[++i]);
    } else if (!strcmp(argv[i], "--peak-memory") && i + 1 < argc) {
      peak_file = argv[++i];
    } else if (!strcmp(argv[i], "--encoding")) {
      encoding = 1;
    } else if (count < MAX_URLS) {
      struct transfer *t = &transfers[count++];
      t->easy = plix_easy_init();
      t->result = -1;
      plix_easy_setopt(t->easy, PLIXOPT_URL, argv[i]);
      plix_easy_setopt(t->easy, PLIXOPT_WRITEFUNCTION, count_body);
      plix_easy_setopt(t->easy, PLIXOPT_WRITEDATA, t);
      if (cacert) plix_easy_setopt(t->easy, PLIXOPT_CAINFO, cacert);
      if (verbose) plix_easy_setopt(t->easy, PLIXOPT_VERBOSE, 1L);
      if (encoding) plix_easy_setopt(t->easy, PLIXOPT_ENCODING, "");
      if (dns_servers && plix_easy_setopt(t->easy, PLIXOPT_DNS_SERVERS, dns_servers))
        return 2;
      plix_easy_setopt(t->easy, PLIXOPT_CONNECTTIMEOUT_MILLIS, connect_timeout_ms);
      plix_easy_setopt(t->easy, PLIXOPT_RESOLVE, resolve);
      /* The list belongs to the first transfer that uses it. */
      t->resolve = resolve;
      resolve = NULL;
      if (t->resolve) {
        struct plix_slist *l;
        for (l = t->resolve; l; l = l->next) resolve = plix_slist_append(resolve, l->data);
      }
      if (http2)
        plix_easy_setopt(t->easy, PLIXOPT_HTTP_VERSION, (long)PLIX_HTTP_VERSION_2_0);
      if (post_bodies[count - 1]) {
        plix_easy_setopt(t->easy, PLIXOPT_POSTFIELDS, post_bodies[count - 1]);
        plix_easy_setopt(t->easy, PLIXOPT_POSTFIELDSIZE_LARGE, (plix_off_t)post_sizes[count - 1]);
      }
      if (forms[count - 1]) plix_easy_setopt(t->easy, PLIXOPT_HTTPPOST, forms[count - 1]);
      if (put_files[count - 1]) {
        plix_easy_setopt(t->easy, PLIXOPT_UPLOAD, 1L);
        plix_easy_setopt(t->easy, PLIXOPT_READDATA, put_files[count - 1]);
      }
      if (out_dir) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%d", out_dir, count - 1);
        t->out = fopen(path, "wb");
        if (!t->out) return 2;
      }
    }
  }
  transfer_count = count;
  gettimeofday(&started, NULL);
  plix_multi_setopt(multi, PLIXMULTI_PIPELINING, (long)pipelining);
  if (sockets) {
    plix_multi_setopt(multi, PLIXMULTI_SOCKET_CALLBACK, on_socket);
    plix_multi_setopt(multi, PLIXMULTI_TIMER_CALLBACK, on_timer);
  }
  stop = time(NULL) + limit;
  if (sequential) {
    for (i = 0; i < count; ++i) {
      if (i > 0 && gap_ms > 0) poll(NULL, 0, (int)gap_ms);
      plix_multi_add_handle(multi, transfers[i].easy);
      run(multi, sockets, stop, i > 0 ? pause_ms : 0);
      read_messages(multi);
      plix_multi_remove_handle(multi, transfers[i].easy);
    }
  } else {
    for (i = 0; i < count; ++i) plix_multi_add_handle(multi, transfers[i].easy);
    run(multi, sockets, stop, 0);
    read_messages(multi);
  }
  for (i = 0; i < count; ++i) {
    printf("%d %d %ld", i, transfers[i].result, transfers[i].bytes);
    if (done_ms) printf(" %ld", transfers[i].done_ms);
    if (times) print_times(transfers[i].easy);
    printf("\n");
    plix_multi_remove_handle(multi, transfers[i].easy);
    plix_easy_cleanup(transfers[i].easy);
    plix_slist_free_all(transfers[i].resolve);
    if (transfers[i].out) fclose(transfers[i].out);
    if (put_files[i]) fclose(put_files[i]);
    plix_formfree(forms[i]);
    free(post_bodies[i]);
  }
  if (show_calls) printf("calls %ld\n", calls);
  plix_slist_free_all(resolve);
  plix_multi_cleanup(multi);
  plix_global_cleanup();
  if (peak_file) {
    FILE *f = fopen(peak_file, "w");
    if (!f) return 2;
    fprintf(f, "%lu\n", (unsigned long)mem_peak);
    fclose(f);
  }
  return 0;
}
