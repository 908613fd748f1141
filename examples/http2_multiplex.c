/* Fetches several URLs of one server over a single HTTP/2 connection: the
 * multi interface runs them as concurrent streams.
 *
 *   http2_multiplex URL...
 *
 * Every URL gets its own easy handle asking for HTTP/2 (through ALPN on
 * https://, with prior knowledge on http://), all added to one multi
 * handle. Handles to the same server share one connection, so the
 * transfers run side by side without a connection each. The loop is the
 * usual one: plix_multi_fdset and plix_multi_timeout tell what to wait
 * for, select() waits, plix_multi_perform does the work. The program prints
 * "URL RESULT BYTES" for each transfer as it ends, then "connections: N",
 * the number of connections that were opened (PLIXINFO_NUM_CONNECTS of
 * every handle added up). See plix_multi(3) and PLIXOPT_HTTP_VERSION in
 * plix_options(3). */

#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>

#include <plix/multi.h>
#include <plix/plix.h>

/* Counts the body bytes of one transfer (userdata points at its count). */
static size_t count(char *data, size_t size, size_t n, void *userdata) {
  (void)data;
  *(long *)userdata += (long)(size * n);
  return size * n;
}

int main(int argc, char **argv) {
  PLIXM *multi;
  PLIX **handles;
  long *bytes;
  long connections = 0;
  int running = 0, i, failed = 0;

  if (argc < 2) {
    fprintf(stderr, "usage: %s URL...\n", argv[0]);
    return 2;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 1;
  multi = plix_multi_init();
  handles = calloc((size_t)argc, sizeof(*handles));
  bytes = calloc((size_t)argc, sizeof(*bytes));
  if (!multi || !handles || !bytes) return 1;
  for (i = 1; i < argc; i++) {
    handles[i] = plix_easy_init();
    if (!handles[i]) return 1;
    plix_easy_setopt(handles[i], PLIXOPT_URL, argv[i]);
    /* HTTP/2 over TLS through ALPN, and from the first byte on http://. */
    plix_easy_setopt(handles[i], PLIXOPT_HTTP_VERSION, (long)PLIX_HTTP_VERSION_2_0);
    plix_easy_setopt(handles[i], PLIXOPT_WRITEFUNCTION, count);
    plix_easy_setopt(handles[i], PLIXOPT_WRITEDATA, &bytes[i]);
    plix_multi_add_handle(multi, handles[i]);
  }

  do {
    fd_set readable, writable, failing;
    int highest = -1;
    long timeout_ms = -1;
    struct timeval wait;
    struct plix_msg *message;
    int left;

    while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
    }
    while ((message = plix_multi_info_read(multi, &left))) {
      long opened = 0;
      if (message->msg != PLIXMSG_DONE) continue;
      for (i = 1; i < argc; i++)
        if (handles[i] == message->easy_handle) break;
      printf("%s %d %ld\n", argv[i], (int)message->data.result, bytes[i]);
      if (message->data.result != PLIXE_OK) failed = 1;
      plix_easy_getinfo(handles[i], PLIXINFO_NUM_CONNECTS, &opened);
      connections += opened;
    }
    if (!running) break;

    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failing);
    plix_multi_fdset(multi, &readable, &writable, &failing, &highest);
    plix_multi_timeout(multi, &timeout_ms);
    if (timeout_ms < 0 || timeout_ms > 1000) timeout_ms = 1000;
    wait.tv_sec = timeout_ms / 1000;
    wait.tv_usec = (timeout_ms % 1000) * 1000;
    select(highest + 1, &readable, &writable, &failing, &wait);
  } while (running);
  printf("connections: %ld\n", connections);

  for (i = 1; i < argc; i++) {
    plix_multi_remove_handle(multi, handles[i]);
    plix_easy_cleanup(handles[i]);
  }
  plix_multi_cleanup(multi);
  free(handles);
  free(bytes);
  plix_global_cleanup();
  return failed;
}
