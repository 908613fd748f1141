/* POSTs form fields to a URL.
 *
 *   post_form URL NAME=VALUE...
 *
 * Each NAME=VALUE argument becomes one field. The values are URL-encoded
 * with plix_easy_escape and joined with "&" into an
 * application/x-www-form-urlencoded body, which PLIXOPT_POSTFIELDS sends;
 * the server's answer goes to standard output. See plix_easy(3) and
 * plix_options(3). */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <plix/plix.h>

int main(int argc, char **argv) {
  PLIX *handle;
  PLIXcode result;
  char *body;
  size_t length = 0;
  int i;

  if (argc < 3) {
    fprintf(stderr, "usage: %s URL NAME=VALUE...\n", argv[0]);
    return 2;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 1;
  handle = plix_easy_init();
  if (!handle) return 1;

  /* Escaping can at most triple a value. */
  for (i = 2; i < argc; i++) length += 3 * strlen(argv[i]) + 1;
  body = malloc(length + 1);
  if (!body) return 1;
  body[0] = '\0';
  for (i = 2; i < argc; i++) {
    char *equals = strchr(argv[i], '=');
    size_t name_length = equals ? (size_t)(equals - argv[i]) : strlen(argv[i]);
    char *value = plix_easy_escape(handle, equals ? equals + 1 : "", 0);
    char *end = body + strlen(body);
    if (!value) return 1;
    if (i > 2) *end++ = '&';
    memcpy(end, argv[i], name_length);
    end[name_length] = '=';
    strcpy(end + name_length + 1, value);
    plix_free(value);
  }

  plix_easy_setopt(handle, PLIXOPT_URL, argv[1]);
  /* The library does not copy POSTFIELDS: body stays valid until the
   * transfer is over. */
  plix_easy_setopt(handle, PLIXOPT_POSTFIELDS, body);

  result = plix_easy_perform(handle);
  if (result != PLIXE_OK)
    fprintf(stderr, "failed: %s\n", plix_easy_strerror(result));
  plix_easy_cleanup(handle);
  free(body);
  plix_global_cleanup();
  return result == PLIXE_OK ? 0 : 1;
}
