// Write callback: received data into the body or header output target.

#include <sys/stat.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "tool_callbacks.h"
#include "tool_config.h"
#include "tool_msgs.h"

bool open_output(OutputTarget *out, const char *mode) {
  out->stream = fopen(out->file_name, mode);
  if (!out->stream) return false;
  // Received data comes in pieces of up to 16 KiB. Unbuffered, each piece
  // is one write of its own, never copied through a stdio buffer that the
  // pieces would straddle.
  setvbuf(out->stream, nullptr, _IONBF, 0);
  if (out->examine) {
    struct stat st;
    out->keep_open =
        fstat(fileno(out->stream), &st) == 0 && !S_ISREG(st.st_mode);
  }
  return true;
}

bool close_output(OutputTarget *out) {
  bool ok = true;
  if (out->stream) {
    ok = !ferror(out->stream);
    if (fclose(out->stream) != 0) ok = false;
  }
  out->stream = nullptr;
  return ok;
}

size_t tool_write_callback(char *data, size_t size, size_t count,
                           void *target) {
  OutputTarget *out = static_cast<OutputTarget *>(target);
  ToolConfig *config = out->config;
  const size_t bytes = size * count;

  // The file is created on the first data so that a transfer that
  // delivers nothing leaves no file behind.
  if (!out->stream) {
    if (out->file_name) open_output(out, "wb");
    if (!out->stream) {
      warn(config, "Failed to create the file %s\n",
           out->file_name ? out->file_name : "");
      return bytes ? 0 : 1;  // anything but `bytes` fails the transfer
    }
  }

  if (out->check_binary) {
    out->check_binary = false;
    if (memchr(data, '\0', bytes)) {
      warn(config,
           "Binary data is not written to a terminal. Use \"-o -\" to write "
           "it there anyway, or \"-o FILE\" to save it.\n");
      return bytes ? 0 : 1;
    }
  }

  size_t written = fwrite(data, 1, bytes, out->stream);
  // A buffered stream (standard output) may have failed to write out an
  // earlier piece while taking this one in: that data is lost too.
  if (ferror(out->stream)) written = 0;
  if (written == bytes) out->bytes_written += static_cast<plix_off_t>(written);

  // An upload from standard input that paused for lack of data gets another
  // chance now that the transfer is moving.
  if (config->read_busy) {
    config->read_busy = false;
    plix_easy_pause(config->easy_handle, PLIXPAUSE_CONT);
  }

  if (config->no_buffer && fflush(out->stream) != 0) return 0;
  return written;
}
