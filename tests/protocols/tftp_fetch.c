/* Moves one file over tftp: with a chosen block size, which the
 * command-line program has no option for, for the integration tests.
 *
 *   tftp_fetch get URL BLKSIZE OUTFILE    download into OUTFILE
 *   tftp_fetch put URL BLKSIZE INFILE     upload INFILE (size announced)
 *
 * BLKSIZE 0 leaves the option unset. Verbose text goes to standard error,
 * then "result=N" and the error text. Exits with the result code. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "plix/plix.h"

int main(int argc, char **argv) {
  PLIX *easy;
  PLIXcode result;
  char error[256] = "";
  FILE *file;
  long blksize;
  int upload;

  if (argc != 5 || (strcmp(argv[1], "get") && strcmp(argv[1], "put"))) {
    fprintf(stderr, "usage: tftp_fetch get|put URL BLKSIZE FILE\n");
    return 2;
  }
  upload = !strcmp(argv[1], "put");
  blksize = strtol(argv[3], NULL, 10);
  file = fopen(argv[4], upload ? "rb" : "wb");
  if (!file) {
    perror(argv[4]);
    return 2;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 2;
  easy = plix_easy_init();
  if (!easy) return 2;
  plix_easy_setopt(easy, PLIXOPT_URL, argv[2]);
  plix_easy_setopt(easy, PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(easy, PLIXOPT_VERBOSE, 1L);
  plix_easy_setopt(easy, PLIXOPT_TIMEOUT, 60L);
  if (blksize) plix_easy_setopt(easy, PLIXOPT_TFTP_BLOCK_SIZE, blksize);
  if (upload) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) return 2;
    plix_easy_setopt(easy, PLIXOPT_UPLOAD, 1L);
    plix_easy_setopt(easy, PLIXOPT_READDATA, file);
    plix_easy_setopt(easy, PLIXOPT_INFILESIZE_LARGE, (plix_off_t)st.st_size);
  } else {
    plix_easy_setopt(easy, PLIXOPT_WRITEDATA, file);
  }
  result = plix_easy_perform(easy);
  fclose(file);
  fprintf(stderr, "result=%d %s\n", (int)result, error);
  plix_easy_cleanup(easy);
  plix_global_cleanup();
  return (int)result;
}
