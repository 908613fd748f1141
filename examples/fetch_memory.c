/* Fetches a URL into memory with the easy interface.
 *
 *   fetch_memory URL
 *
 * The write callback appends each piece of the body to a buffer that
 * grows as data arrives. At the end the program prints the response code,
 * the number of bytes and the body itself. See plix_easy(3). */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <plix/plix.h>

struct memory {
  char *data;
  size_t size;
};

/* Called for every piece of the body; returning less than size * count
 * makes the transfer fail with PLIXE_WRITE_FAILED. */
static size_t keep(char *piece, size_t size, size_t count, void *userdata) {
  struct memory *memory = userdata;
  size_t bytes = size * count;
  char *grown = realloc(memory->data, memory->size + bytes + 1);
  if (!grown) return 0;
  memory->data = grown;
  memcpy(memory->data + memory->size, piece, bytes);
  memory->size += bytes;
  memory->data[memory->size] = '\0';
  return bytes;
}

int main(int argc, char **argv) {
  struct memory body = {NULL, 0};
  char error[256] = "";  /* the first error message, at most 255 characters */
  PLIX *handle;
  PLIXcode result;
  long code = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 1;
  handle = plix_easy_init();
  if (!handle) return 1;
  plix_easy_setopt(handle, PLIXOPT_URL, argv[1]);
  plix_easy_setopt(handle, PLIXOPT_WRITEFUNCTION, keep);
  plix_easy_setopt(handle, PLIXOPT_WRITEDATA, &body);
  plix_easy_setopt(handle, PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(handle, PLIXOPT_FOLLOWLOCATION, 1L);

  result = plix_easy_perform(handle);
  if (result == PLIXE_OK) {
    plix_easy_getinfo(handle, PLIXINFO_HTTP_CODE, &code);
    printf("%ld %lu bytes\n", code, (unsigned long)body.size);
    if (body.size) fwrite(body.data, 1, body.size, stdout);
  } else {
    fprintf(stderr, "failed: %s\n", error[0] ? error : plix_easy_strerror(result));
  }
  plix_easy_cleanup(handle);
  free(body.data);
  plix_global_cleanup();
  return result == PLIXE_OK ? 0 : 1;
}
