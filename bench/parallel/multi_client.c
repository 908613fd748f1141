/* The reference of the parallel download benchmark: the smallest client we
 * write on the library's multi interface. It fetches every URL of a list
 * into a directory, at most N at a time, on one multi handle driven through
 * the socket callback and poll(); a handle whose transfer ended serves the
 * next URL, and the multi handle's cache keeps the connections.
 *
 *   multi_client LIST DIR [N]     (N defaults to 16)
 *
 * Each body goes to DIR/<the URL's last path segment>, written with write()
 * as it arrives. Exit status 0 when every transfer succeeded, else 1. */

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "plix/multi.h"
#include "plix/plix.h"

#define MAX_SLOTS 300
/* Sizes both the watched table and the copy main polls, so a full table still fits the copy. */
#define MAX_WATCH 1024

/* One easy handle and the file its current transfer writes to. The handle lasts the whole run,
   while start() replaces fd and url for each download. on_data gets the slot's address, so slots
   must stay in place while transfers run. */
struct slot {
  PLIX *easy;
  int fd;
  const char *url;
};

/* The first watched_count entries are live, in no particular order. */
static struct pollfd watched[MAX_WATCH];
static int watched_count;

static size_t on_data(char *data, size_t size, size_t count, void *user) {
  struct slot *s = user;
  size_t bytes = size * count, done = 0;
  /* write() may take only part of the data, so the rest is offered again. */
  while (done < bytes) {
    ssize_t n = write(s->fd, data + done, bytes - done);
    if (n <= 0) return 0;
    done += (size_t)n;
  }
  return bytes;
}

static int on_socket(PLIX *easy, plix_socket_t s, int action, void *user,
                     void *socket_pointer) {
  int i;
  (void)easy;
  (void)user;
  (void)socket_pointer;
  for (i = 0; i < watched_count; ++i)
    if (watched[i].fd == s) break;
  if (action == PLIX_POLL_REMOVE) {
    /* The last entry fills the gap: removing index 0 of 3 moves entry 2 there and leaves 2. */
    if (i < watched_count) watched[i] = watched[--watched_count];
    return 0;
  }
  if (i == watched_count) {
    if (watched_count == MAX_WATCH) return 0;
    ++watched_count;
  }
  watched[i].fd = s;
  watched[i].events = (short)(((action & PLIX_POLL_IN) ? POLLIN : 0) |
                              ((action & PLIX_POLL_OUT) ? POLLOUT : 0));
  return 0;
}

/* The caller frees each string and the array. The array is first allocated for the first non-empty
   line, so a list without one gives NULL, just as an unreadable file does. */
static char **read_list(const char *path, int *count) {
  FILE *f = fopen(path, "r");
  char line[4096];
  char **urls = NULL;
  int n = 0, room = 0;
  if (!f) return NULL;
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (!line[0]) continue;
    if (n == room) {
      room = room ? room * 2 : 256;
      urls = realloc(urls, (size_t)room * sizeof *urls);
      if (!urls) exit(1);
    }
    urls[n++] = strdup(line);
  }
  fclose(f);
  *count = n;
  return urls;
}

/* Points an idle slot at its next URL. The handle must be out of the multi handle by then, and the
   caller keeps the running count. */
static int start(PLIXM *multi, struct slot *s, const char *url,
                 const char *dir) {
  char path[4096];
  const char *name = strrchr(url, '/');
  snprintf(path, sizeof path, "%s/%s", dir, name ? name + 1 : url);
  s->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (s->fd < 0) return -1;
  s->url = url;
  plix_easy_setopt(s->easy, PLIXOPT_URL, url);
  plix_easy_setopt(s->easy, PLIXOPT_WRITEFUNCTION, on_data);
  plix_easy_setopt(s->easy, PLIXOPT_WRITEDATA, s);
  plix_easy_setopt(s->easy, PLIXOPT_NOPROGRESS, 1L);
  plix_multi_add_handle(multi, s->easy);
  return 0;
}

int main(int argc, char *argv[]) {
  int count = 0, next = 0, running = 0, failed = 0, most, i;
  char **urls;
  struct slot slots[MAX_SLOTS];
  PLIXM *multi;
  if (argc < 3) {
    fprintf(stderr, "usage: multi_client LIST DIR [N]\n");
    return 2;
  }
  most = argc > 3 ? atoi(argv[3]) : 16;
  /* An N out of range is not clamped: 500 gives 16, as does text that atoi turns into 0. */
  if (most < 1 || most > MAX_SLOTS) most = 16;
  urls = read_list(argv[1], &count);
  if (!urls) return 2;
  plix_global_init(PLIX_GLOBAL_ALL);
  multi = plix_multi_init();
  plix_multi_setopt(multi, PLIXMULTI_SOCKET_CALLBACK, on_socket);
  for (i = 0; i < most; ++i) slots[i].easy = plix_easy_init();

  for (i = 0; i < most && next < count; ++i, ++next, ++running)
    if (start(multi, &slots[i], urls[next], argv[2])) return 1;

  while (running > 0) {
    struct pollfd fds[MAX_WATCH];
    struct plix_msg *msg;
    long wait = -1;
    int n = watched_count, left, alive;
    /* Socket actions can run on_socket, which reorders watched, so the loop below walks a copy. */
    memcpy(fds, watched, (size_t)n * sizeof fds[0]);
    plix_multi_timeout(multi, &wait);
    /* No deadline (-1) or a distant one becomes one second, which bounds each poll(). */
    if (wait < 0 || wait > 1000) wait = 1000;
    if (poll(fds, (nfds_t)n, (int)wait) > 0) {
      for (i = 0; i < n; ++i) {
        int events = 0;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
          events |= PLIX_CSELECT_IN;
        if (fds[i].revents & (POLLOUT | POLLERR)) events |= PLIX_CSELECT_OUT;
        if (events) plix_multi_socket_action(multi, fds[i].fd, events, &alive);
      }
    }
    /* The socket actions above may have changed the deadline, so it is asked for again. */
    wait = -1;
    plix_multi_timeout(multi, &wait);
    if (wait == 0)
      plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &alive);
    while ((msg = plix_multi_info_read(multi, &left)) != NULL) {
      PLIX *easy = msg->easy_handle;
      long code = 0;
      if (msg->msg != PLIXMSG_DONE) continue;
      plix_easy_getinfo(easy, PLIXINFO_HTTP_CODE, &code);
      if (msg->data.result != PLIXE_OK || code != 200) failed = 1;
      plix_multi_remove_handle(multi, easy);
      --running;
      /* The slot is found by its handle, and its file is closed before start() overwrites fd.
         running drops by one and rises again only if a URL was left, so it reaches 0 once the list
         is used up. */
      for (i = 0; i < most; ++i) {
        if (slots[i].easy != easy) continue;
        close(slots[i].fd);
        if (next < count) {
          if (start(multi, &slots[i], urls[next++], argv[2])) return 1;
          ++running;
        }
        break;
      }
    }
  }
  for (i = 0; i < most; ++i) plix_easy_cleanup(slots[i].easy);
  plix_multi_cleanup(multi);
  plix_global_cleanup();
  for (i = 0; i < count; ++i) free(urls[i]);
  free(urls);
  return failed;
}
