/* Uploads a local file to a URL (HTTP PUT, or STOR for FTP).
 *
 *   upload_file URL FILE
 *
 * The read callback hands the library the file's bytes; the size is given
 * beforehand with PLIXOPT_INFILESIZE_LARGE so that HTTP can send a
 * Content-Length. The server's answer goes to standard output. See
 * plix_easy(3) and plix_options(3). */

#include <stdio.h>
#include <sys/stat.h>

#include <plix/plix.h>

/* Fills buffer with up to size * count bytes; 0 ends the upload. */
static size_t give(char *buffer, size_t size, size_t count, void *userdata) {
  return fread(buffer, size, count, (FILE *)userdata);
}

int main(int argc, char **argv) {
  struct stat info;
  PLIX *handle;
  PLIXcode result;
  FILE *file;

  if (argc != 3) {
    fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
    return 2;
  }
  file = fopen(argv[2], "rb");
  if (!file || fstat(fileno(file), &info) != 0) {
    perror(argv[2]);
    return 1;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 1;
  handle = plix_easy_init();
  if (!handle) return 1;
  plix_easy_setopt(handle, PLIXOPT_URL, argv[1]);
  plix_easy_setopt(handle, PLIXOPT_UPLOAD, 1L);
  plix_easy_setopt(handle, PLIXOPT_READFUNCTION, give);
  plix_easy_setopt(handle, PLIXOPT_READDATA, file);
  plix_easy_setopt(handle, PLIXOPT_INFILESIZE_LARGE, (plix_off_t)info.st_size);

  result = plix_easy_perform(handle);
  if (result != PLIXE_OK)
    fprintf(stderr, "failed: %s\n", plix_easy_strerror(result));
  plix_easy_cleanup(handle);
  fclose(file);
  plix_global_cleanup();
  return result == PLIXE_OK ? 0 : 1;
}
