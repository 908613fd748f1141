// Read and seek callbacks: the upload from a file or standard input.

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "tool_callbacks.h"
#include "tool_config.h"

size_t tool_read_callback(char *buffer, size_t size, size_t count,
                          void *source) {
  InputSource *in = static_cast<InputSource *>(source);
  ssize_t got = read(in->fd, buffer, size * count);
  if (got < 0 && errno == EAGAIN) {
    // Standard input is non-blocking and has nothing yet. Pausing would
    // leave the upload to be resumed by data from the server, which never
    // comes while the server waits for the upload: wait for the input.
    pollfd p{in->fd, POLLIN, 0};
    while (poll(&p, 1, -1) == -1 && errno == EINTR) {
    }
    got = read(in->fd, buffer, size * count);
  }
  if (got < 0) {
    if (errno == EAGAIN) {
      errno = 0;
      in->config->read_busy = true;
      return PLIX_READFUNC_PAUSE;
    }
    got = 0;  // any other failure ends the upload
  }
  in->config->read_busy = false;
  return static_cast<size_t>(got);
}

int tool_seek_callback(void *source, plix_off_t offset, int origin) {
  InputSource *in = static_cast<InputSource *>(source);
  if (lseek(in->fd, static_cast<off_t>(offset), origin) == -1)
    return PLIX_SEEKFUNC_CANTSEEK;
  return PLIX_SEEKFUNC_OK;
}
