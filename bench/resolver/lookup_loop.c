/* The lower bound of the name-lookup benchmark: looks up name0..nameN-1 at
 * once on one bare c-ares channel (DNS only, the given servers), driven
 * with select until every lookup has ended, with nothing else going on.
 *
 *   lookup_loop SERVERS any|ipv4 COUNT
 *
 * Prints "SECONDS FAILURES" and exits 0; gives up after 10 seconds. */

#include <ares.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

static int left;
static int failures;

static void lookup_done(void *arg, int status, int timeouts,
                        struct ares_addrinfo *result) {
  (void)arg;
  (void)timeouts;
  if (status != ARES_SUCCESS) ++failures;
  if (result) ares_freeaddrinfo(result);
  --left;
}

static double now(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char **argv) {
  struct ares_options options;
  ares_channel channel;
  char lookups[] = "b";
  double start;
  int count;
  int family;

  if (argc != 4) return 2;
  family = strcmp(argv[2], "ipv4") == 0 ? AF_INET : AF_UNSPEC;
  count = atoi(argv[3]);
  if (count < 1 || count > 100000) return 2;
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return 2;
  memset(&options, 0, sizeof options);
  options.lookups = lookups;
  if (ares_init_options(&channel, &options, ARES_OPT_LOOKUPS) != ARES_SUCCESS) return 2;
  if (ares_set_servers_ports_csv(channel, argv[1]) != ARES_SUCCESS) return 2;

  start = now();
  left = count;
  for (int i = 0; i < count; ++i) {
    char name[32];
    struct ares_addrinfo_hints hints;
    snprintf(name, sizeof name, "name%d", i);
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    ares_getaddrinfo(channel, name, "80", &hints, lookup_done, NULL);
  }
  while (left > 0 && now() - start < 10) {
    fd_set r, w;
    struct timeval tv = {0, 100000};
    int nfds;
    FD_ZERO(&r);
    FD_ZERO(&w);
    nfds = ares_fds(channel, &r, &w);
    select(nfds, &r, &w, NULL, &tv);
    ares_process(channel, &r, &w);
  }
  printf("%.6f %d\n", now() - start, failures + left);
  ares_destroy(channel);
  ares_library_cleanup();
  return 0;
}
