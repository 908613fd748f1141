/* Fetches http://nameI:PORT/PATH for I = 0..COUNT-1 at once through the
 * multi interface (plix_multi_fdset, select and plix_multi_perform), each
 * transfer on its own handle so that each name is looked up.
 *
 *   names_client [--dns-servers LIST] [--resolve] [--ipv4] PORT PATH COUNT
 *
 * --resolve gives every handle a "nameI:PORT:127.0.0.1" entry instead of
 * a lookup; --ipv4 asks for IPv4 addresses only (one query per name). Prints "SECONDS FAILURES" for the whole run and exits 0; gives
 * up after 30 seconds. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>

#include "plix/multi.h"
#include "plix/plix.h"

#define MAX_COUNT 1000

static size_t drop(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

static double now(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char **argv) {
  const char *servers = NULL;
  int resolve = 0, ipv4 = 0, i = 1, count, running = 1, failures = 0, left;
  long port;
  PLIX *easy[MAX_COUNT];
  struct plix_slist *entries[MAX_COUNT];
  PLIXM *multi;
  struct plix_msg *msg;
  double start, stop;

  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (!strcmp(argv[i], "--dns-servers") && i + 1 < argc)
      servers = argv[++i];
    else if (!strcmp(argv[i], "--resolve"))
      resolve = 1;
    else if (!strcmp(argv[i], "--ipv4"))
      ipv4 = 1;
    else
      return 2;
  }
  if (argc - i != 3) return 2;
  port = atol(argv[i]);
  count = atoi(argv[i + 2]);
  if (count < 1 || count > MAX_COUNT) return 2;
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 2;
  multi = plix_multi_init();
  if (!multi) return 2;

  start = now();
  for (int n = 0; n < count; ++n) {
    char url[256], entry[128];
    snprintf(url, sizeof url, "http://name%d:%ld/%s", n, port, argv[i + 1]);
    easy[n] = plix_easy_init();
    entries[n] = NULL;
    plix_easy_setopt(easy[n], PLIXOPT_URL, url);
    plix_easy_setopt(easy[n], PLIXOPT_WRITEFUNCTION, drop);
    plix_easy_setopt(easy[n], PLIXOPT_CONNECTTIMEOUT_MILLIS, 10000L);
    if (ipv4) plix_easy_setopt(easy[n], PLIXOPT_IPRESOLVE, (long)PLIX_IPRESOLVE_V4);
    if (servers && plix_easy_setopt(easy[n], PLIXOPT_DNS_SERVERS, servers)) return 2;
    if (resolve) {
      snprintf(entry, sizeof entry, "name%d:%ld:127.0.0.1", n, port);
      entries[n] = plix_slist_append(NULL, entry);
      plix_easy_setopt(easy[n], PLIXOPT_RESOLVE, entries[n]);
    }
    plix_multi_add_handle(multi, easy[n]);
  }
  while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
  }
  while (running > 0 && now() - start < 30) {
    fd_set r, w, e;
    int maxfd = -1;
    long wait = -1;
    struct timeval tv;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    plix_multi_fdset(multi, &r, &w, &e, &maxfd);
    plix_multi_timeout(multi, &wait);
    if (wait < 0 || wait > 100) wait = 100;
    tv.tv_sec = 0;
    tv.tv_usec = wait * 1000;
    select(maxfd + 1, &r, &w, &e, &tv);
    while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
    }
  }
  stop = now();
  failures = running;
  while ((msg = plix_multi_info_read(multi, &left)) != NULL)
    if (msg->data.result != PLIXE_OK) ++failures;
  for (int n = 0; n < count; ++n) {
    plix_multi_remove_handle(multi, easy[n]);
    plix_easy_cleanup(easy[n]);
    plix_slist_free_all(entries[n]);
  }
  plix_multi_cleanup(multi);
  plix_global_cleanup();
  printf("%.6f %d\n", stop - start, failures);
  return 0;
}
