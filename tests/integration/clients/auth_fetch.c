/* Fetches one URL with Digest authentication and the library's defaults
 * otherwise (redirects followed without limit), for the integration tests.
 *
 *   auth_fetch USER:PASSWORD URL
 *
 * Prints "RESULT ERRORTEXT" on one line. Gives up after 20 seconds. */

#include <stdio.h>

#include "plix/plix.h"

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

int main(int argc, char **argv) {
  char error[256] = ""; /* the error buffer holds up to 256 bytes */
  PLIX *easy;
  PLIXcode result;
  if (argc != 3) {
    fprintf(stderr, "usage: auth_fetch USER:PASSWORD URL\n");
    return 2;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 1;
  easy = plix_easy_init();
  if (!easy) return 1;
  plix_easy_setopt(easy, PLIXOPT_URL, argv[2]);
  plix_easy_setopt(easy, PLIXOPT_USERPWD, argv[1]);
  plix_easy_setopt(easy, PLIXOPT_HTTPAUTH, PLIXAUTH_DIGEST);
  plix_easy_setopt(easy, PLIXOPT_FOLLOWLOCATION, 1L);
  plix_easy_setopt(easy, PLIXOPT_TIMEOUT, 20L);
  plix_easy_setopt(easy, PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, discard);
  result = plix_easy_perform(easy);
  printf("%d %s\n", (int)result, error);
  plix_easy_cleanup(easy);
  plix_global_cleanup();
  return 0;
}
