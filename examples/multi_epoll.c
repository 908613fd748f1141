/* Fetches several URLs at once with the multi interface driven by epoll
 * and the socket and timer callbacks.
 *
 *   multi_epoll URL...
 *
 * Instead of asking for every descriptor on every pass, the application
 * is told about changes: the socket callback says which socket to watch
 * for what (or to forget it), the timer callback says when the library
 * wants to be called at the latest. The loop waits in epoll_wait and hands
 * each event to plix_multi_socket_action, or PLIX_SOCKET_TIMEOUT when the
 * time is up. Prints "URL RESULT BYTES" per transfer as it finishes. See
 * plix_multi(3). */

#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <plix/multi.h>
#include <plix/plix.h>

struct loop {
  int epoll_fd;
  long timeout_ms; /* -1: the library has no deadline */
};

static size_t count(char *data, size_t size, size_t n, void *userdata) {
  (void)data;
  *(long *)userdata += (long)(size * n);
  return size * n;
}

/* What the library wants watched on socket s. socket_pointer is whatever
 * plix_multi_assign stored (unused here). */
static int on_socket(PLIX *easy, plix_socket_t s, int action, void *userdata,
                     void *socket_pointer) {
  struct loop *loop = userdata;
  struct epoll_event event;
  (void)easy;
  (void)socket_pointer;
  if (action == PLIX_POLL_REMOVE) {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, s, NULL);
    return 0;
  }
  event.events = ((action & PLIX_POLL_IN) ? EPOLLIN : 0u) |
                 ((action & PLIX_POLL_OUT) ? EPOLLOUT : 0u);
  event.data.fd = s;
  /* The first time for this socket ADD, afterwards MODIFY. */
  if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, s, &event) != 0)
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, s, &event);
  return 0;
}

/* The library's next deadline, in milliseconds from now. */
static int on_timer(PLIXM *multi, long timeout_ms, void *userdata) {
  (void)multi;
  ((struct loop *)userdata)->timeout_ms = timeout_ms;
  return 0;
}

int main(int argc, char **argv) {
  struct loop loop = {-1, -1};
  PLIXM *multi;
  PLIX **handles;
  long *bytes;
  int running = 0, i, failed = 0;

  if (argc < 2) {
    fprintf(stderr, "usage: %s URL...\n", argv[0]);
    return 2;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 1;
  loop.epoll_fd = epoll_create1(0);
  multi = plix_multi_init();
  handles = calloc((size_t)argc, sizeof(*handles));
  bytes = calloc((size_t)argc, sizeof(*bytes));
  if (loop.epoll_fd < 0 || !multi || !handles || !bytes) return 1;
  plix_multi_setopt(multi, PLIXMULTI_SOCKET_CALLBACK, on_socket);
  plix_multi_setopt(multi, PLIXMULTI_SOCKET_DATA, &loop);
  plix_multi_setopt(multi, PLIXMULTI_TIMER_CALLBACK, on_timer);
  plix_multi_setopt(multi, PLIXMULTI_TIMER_DATA, &loop);
  for (i = 1; i < argc; i++) {
    handles[i] = plix_easy_init();
    if (!handles[i]) return 1;
    plix_easy_setopt(handles[i], PLIXOPT_URL, argv[i]);
    plix_easy_setopt(handles[i], PLIXOPT_WRITEFUNCTION, count);
    plix_easy_setopt(handles[i], PLIXOPT_WRITEDATA, &bytes[i]);
    plix_multi_add_handle(multi, handles[i]);
  }

  /* Start: let the library act on its deadlines, which opens sockets. */
  plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
  for (;;) {
    struct epoll_event events[16];
    struct plix_msg *message;
    int ready, left;

    while ((message = plix_multi_info_read(multi, &left))) {
      if (message->msg != PLIXMSG_DONE) continue;
      for (i = 1; i < argc; i++)
        if (handles[i] == message->easy_handle) break;
      printf("%s %d %ld\n", argv[i], (int)message->data.result, bytes[i]);
      if (message->data.result != PLIXE_OK) failed = 1;
    }
    if (!running) break;

    ready = epoll_wait(loop.epoll_fd, events, 16,
                       loop.timeout_ms < 0 ? 1000 : (int)loop.timeout_ms);
    if (ready <= 0) {
      plix_multi_socket_action(multi, PLIX_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    for (i = 0; i < ready; i++) {
      int mask = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) mask |= PLIX_CSELECT_IN;
      if (events[i].events & EPOLLOUT) mask |= PLIX_CSELECT_OUT;
      plix_multi_socket_action(multi, events[i].data.fd, mask, &running);
    }
  }

  for (i = 1; i < argc; i++) {
    plix_multi_remove_handle(multi, handles[i]);
    plix_easy_cleanup(handles[i]);
  }
  plix_multi_cleanup(multi);
  close(loop.epoll_fd);
  free(handles);
  free(bytes);
  plix_global_cleanup();
  return failed;
}
