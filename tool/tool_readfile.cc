// Whole-file reading for option arguments.

#include "tool_readfile.h"

#include <cstdlib>
#include <cstring>

FILE *open_argument_file(const char *name) {
  if (strcmp(name, "-") == 0) return stdin;
  return fopen(name, "rb");
}

void close_argument_file(FILE *stream) {
  if (stream && stream != stdin) fclose(stream);
}

bool read_all_bytes(FILE *stream, FileBytes *out) {
  out->data = nullptr;
  out->length = 0;
  size_t capacity = 4096;
  char *data = static_cast<char *>(malloc(capacity));
  if (!data) return false;
  size_t length = 0;
  for (;;) {
    if (capacity - length < 2) {
      // Doubling keeps the number of copies small for large files.
      if (capacity > static_cast<size_t>(-1) / 2) {
        free(data);
        return false;
      }
      char *grown = static_cast<char *>(realloc(data, capacity * 2));
      if (!grown) {
        free(data);
        return false;
      }
      data = grown;
      capacity *= 2;
    }
    size_t got = fread(data + length, 1, capacity - length - 1, stream);
    length += got;
    if (got == 0) break;
  }
  data[length] = '\0';
  out->data = data;
  out->length = length;
  return true;
}

char *join_cut_lines(const char *data, size_t length) {
  char *joined = static_cast<char *>(malloc(length + 1));
  if (!joined) return nullptr;
  size_t used = 0;
  size_t i = 0;
  while (i < length) {
    // One line runs to its line feed; only its part before the first
    // carriage return, line feed or zero byte is kept.
    bool keeping = true;
    for (; i < length; i++) {
      char c = data[i];
      if (c == '\n') {
        i++;
        break;
      }
      if (c == '\r' || c == '\0') keeping = false;
      if (keeping) joined[used++] = c;
    }
  }
  joined[used] = '\0';
  return joined;
}
