/* The smallest HTTP/1.1 download client we can write: the reference speed
 * ("the limit") that the benchmark runner compares plix and other clients
 * against. One connection to 127.0.0.1:PORT, one GET per path in turn over
 * that connection (keep-alive), headers read up to the empty line, then the
 * body with recv() of 16 KiB until Content-Length is reached. Each piece is
 * either dropped or, with -w, written to /dev/null with write().
 * Plain POSIX sockets, no library; run by bench/http/run.py.
 *
 *   limit_client [-w] PORT PATH...     fetch each PATH in turn
 *   limit_client [-w] -l FILE PORT     fetch the paths listed in FILE
 *
 * Exits 0 when every response was a 200 with its whole body, else 1 with a
 * message on stderr. */

#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kReadSize = 16 * 1024, kMaxHeader = 16 * 1024 };

static char g_buf[kReadSize];
static char g_head[kMaxHeader + 1];

/* Reports a failure; errno is shown when the failure set it (callers
 * clear it for protocol errors). */
static int fail(const char *what) {
  if (errno != 0)
    fprintf(stderr, "limit_client: %s: %s\n", what, strerror(errno));
  else
    fprintf(stderr, "limit_client: %s\n", what);
  return -1;
}

static int send_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("send");
    }
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

static int write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

/* Finds the Content-Length value in a header block that ends with an empty
 * line; -1 when there is none or it does not parse. */
static long long content_length(const char *head) {
  const char *line = strstr(head, "\r\n");
  while (line != NULL && line[2] != '\r') {
    line += 2;
    if (strncasecmp(line, "Content-Length:", 15) == 0) {
      char *end = NULL;
      errno = 0;
      long long value = strtoll(line + 15, &end, 10);
      if (errno != 0 || end == line + 15 || value < 0) return -1;
      return value;
    }
    line = strstr(line, "\r\n");
  }
  return -1;
}

/* One request and its response. out_fd < 0 drops the body. */
static int fetch(int sock, int out_fd, const char *path) {
  char request[4096];
  int len = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Connection: keep-alive\r\n\r\n", path);
  if (len < 0 || (size_t)len >= sizeof request) {
    errno = 0;
    return fail("path too long");
  }
  if (send_all(sock, request, (size_t)len) != 0) return -1;

  /* Headers: read until the empty line; what follows it is body. */
  size_t have = 0;
  char *end_of_head = NULL;
  while (end_of_head == NULL) {
    if (have == kMaxHeader) {
      errno = 0;
      return fail("header block too large");
    }
    ssize_t n = recv(sock, g_head + have, kMaxHeader - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return fail("connection ended in the headers");
    }
    have += (size_t)n;
    g_head[have] = '\0';
    end_of_head = strstr(g_head, "\r\n\r\n");
  }
  if (strncmp(g_head, "HTTP/1.1 200 ", 13) != 0 &&
      strncmp(g_head, "HTTP/1.0 200 ", 13) != 0) {
    errno = 0;
    fprintf(stderr, "limit_client: %s: %.*s\n", path,
            (int)strcspn(g_head, "\r\n"), g_head);
    return -1;
  }
  long long remaining = content_length(g_head);
  if (remaining < 0) {
    errno = 0;
    return fail("response without a usable Content-Length");
  }
  size_t body_start = (size_t)(end_of_head + 4 - g_head);
  size_t early = have - body_start;
  if ((long long)early > remaining) {
    errno = 0;
    return fail("more data than the announced length");
  }
  if (early > 0 && out_fd >= 0 &&
      write_all(out_fd, g_head + body_start, early) != 0)
    return -1;
  remaining -= (long long)early;

  while (remaining > 0) {
    ssize_t n = recv(sock, g_buf, kReadSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return fail("connection ended in the body");
    }
    if (n > remaining) {
      errno = 0;
      return fail("more data than the announced length");
    }
    if (out_fd >= 0 && write_all(out_fd, g_buf, (size_t)n) != 0) return -1;
    remaining -= n;
  }
  return 0;
}

static int usage(void) {
  fprintf(stderr, "usage: limit_client [-w] PORT PATH...\n"
                  "       limit_client [-w] -l FILE PORT\n");
  return 2;
}

int main(int argc, char **argv) {
  int write_devnull = 0;
  const char *list = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "wl:")) != -1) {
    if (opt == 'w') write_devnull = 1;
    else if (opt == 'l') list = optarg;
    else return usage();
  }
  if (optind >= argc) return usage();
  char *end = NULL;
  long port = strtol(argv[optind++], &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return usage();
  if ((list == NULL) == (optind >= argc)) return usage();

  FILE *paths = NULL;
  if (list != NULL && (paths = fopen(list, "r")) == NULL) {
    fail(list);
    return 1;
  }

  int out_fd = -1;
  if (write_devnull && (out_fd = open("/dev/null", O_WRONLY)) < 0) {
    fail("/dev/null");
    return 1;
  }

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    fail("socket");
    return 1;
  }
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) {
    fail("connect");
    return 1;
  }

  int status = 0;
  if (paths != NULL) {
    char line[2048];
    while (status == 0 && fgets(line, sizeof line, paths) != NULL) {
      line[strcspn(line, "\r\n")] = '\0';
      if (line[0] != '\0' && fetch(sock, out_fd, line) != 0) status = 1;
    }
    fclose(paths);
  } else {
    for (int i = optind; status == 0 && i < argc; ++i)
      if (fetch(sock, out_fd, argv[i]) != 0) status = 1;
  }
  close(sock);
  if (out_fd >= 0) close(out_fd);
  return status;
}
