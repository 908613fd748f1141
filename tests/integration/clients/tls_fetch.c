/* Fetches one URL with the TLS options the command-line program does not
 * offer, for the integration tests: a revocation list, an issuer
 * certificate and the certificate-chain report.
 *
 *   tls_fetch URL [--cacert FILE] [--crl FILE] [--issuer FILE] [--insecure]
 *             [--certinfo] [--ctx-callback RESULT] [--cert FILE --key FILE
 *             --pass TEXT] [--no-cert] [--times] [--url URL] [--then ...]
 *
 * --then performs the transfer with the options so far and prints its
 * result as "first_result=N"; the options after it are added to the same
 * handle for a second transfer of the URL, which may reuse the first one's
 * connection or TLS session. --no-cert clears the client certificate and
 * key; --url sets another URL (for the second transfer).
 *
 * --ctx-callback installs a TLS context callback that returns RESULT; the
 * number of its calls is printed as "ctx_calls=N".
 *
 * The body is discarded. Prints "result=N" and "verify=N"; with --certinfo
 * every entry of the chain report as "cert I: LABEL:VALUE" (line breaks of
 * a value, as in PEM text, are printed as "\n"). With --times each result
 * line is followed by "times=" and the name-lookup, connect, TLS,
 * pre-transfer, start-transfer and total times. The error text goes to
 * standard error. Exits with the transfer's result code. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plix/plix.h"

static int ctx_result;
static int ctx_calls;

static PLIXcode on_tls_context(PLIX *easy, void *context, void *user) {
  (void)easy;
  (void)user;
  if (context) ++ctx_calls;
  return (PLIXcode)ctx_result;
}

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

static void print_times(PLIX *easy) {
  static const PLIXINFO ids[] = {PLIXINFO_TIME_NAMELOOKUP, PLIXINFO_TIME_CONNECT,
                                 PLIXINFO_TIME_APPCONNECT, PLIXINFO_TIME_PRETRANSFER,
                                 PLIXINFO_TIME_STARTTRANSFER, PLIXINFO_TIME_TOTAL};
  size_t i;
  printf("times=");
  for (i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
    double t = -1;
    plix_easy_getinfo(easy, ids[i], &t);
    printf("%s%.6f", i ? " " : "", t);
  }
  printf("\n");
}

int main(int argc, char **argv) {
  PLIX *easy;
  PLIXcode result;
  char error[256] = ""; /* the error buffer holds up to 256 bytes */
  long verify = -1;
  int certinfo = 0;
  int ctx_callback = 0;
  int times = 0;
  int i;

  if (argc < 2) {
    fprintf(stderr, "usage: tls_fetch URL [options]\n");
    return 2;
  }
  if (plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK) return 2;
  easy = plix_easy_init();
  if (!easy) return 2;
  plix_easy_setopt(easy, PLIXOPT_URL, argv[1]);
  plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, discard);
  plix_easy_setopt(easy, PLIXOPT_ERRORBUFFER, error);
  for (i = 2; i < argc; ++i) {
    const char *arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : "";
    if (!strcmp(arg, "--cacert")) {
      plix_easy_setopt(easy, PLIXOPT_CAINFO, value);
      ++i;
    } else if (!strcmp(arg, "--crl")) {
      plix_easy_setopt(easy, PLIXOPT_REVOCATION_LIST_FILE, value);
      ++i;
    } else if (!strcmp(arg, "--issuer")) {
      plix_easy_setopt(easy, PLIXOPT_ISSUER_CERT_FILE, value);
      ++i;
    } else if (!strcmp(arg, "--insecure")) {
      plix_easy_setopt(easy, PLIXOPT_SSL_VERIFYPEER, 0L);
      plix_easy_setopt(easy, PLIXOPT_SSL_VERIFYHOST, 0L);
    } else if (!strcmp(arg, "--ctx-callback")) {
      ctx_result = atoi(value);
      ctx_callback = 1;
      plix_easy_setopt(easy, PLIXOPT_TLS_CONTEXT_FUNCTION, on_tls_context);
      ++i;
    } else if (!strcmp(arg, "--cert")) {
      plix_easy_setopt(easy, PLIXOPT_SSLCERT, value);
      ++i;
    } else if (!strcmp(arg, "--key")) {
      plix_easy_setopt(easy, PLIXOPT_SSLKEY, value);
      ++i;
    } else if (!strcmp(arg, "--pass")) {
      plix_easy_setopt(easy, PLIXOPT_KEYPASSWD, value);
      ++i;
    } else if (!strcmp(arg, "--no-cert")) {
      plix_easy_setopt(easy, PLIXOPT_SSLCERT, (char *)NULL);
      plix_easy_setopt(easy, PLIXOPT_SSLKEY, (char *)NULL);
    } else if (!strcmp(arg, "--then")) {
      result = plix_easy_perform(easy);
      printf("first_result=%d\n", (int)result);
      if (times) print_times(easy);
      if (result != PLIXE_OK) fprintf(stderr, "first: %s\n", error);
      error[0] = '\0';
    } else if (!strcmp(arg, "--url")) {
      plix_easy_setopt(easy, PLIXOPT_URL, value);
      ++i;
    } else if (!strcmp(arg, "--times")) {
      times = 1;
    } else if (!strcmp(arg, "--certinfo")) {
      plix_easy_setopt(easy, PLIXOPT_COLLECT_CERT_CHAIN, 1L);
      certinfo = 1;
    } else {
      fprintf(stderr, "tls_fetch: unknown option %s\n", arg);
      return 2;
    }
  }

  result = plix_easy_perform(easy);
  plix_easy_getinfo(easy, PLIXINFO_SSL_VERIFY_RESULT, &verify);
  printf("result=%d\nverify=%ld\n", (int)result, verify);
  if (times) print_times(easy);
  if (ctx_callback) printf("ctx_calls=%d\n", ctx_calls);
  if (certinfo) {
    struct plix_certinfo *chain = NULL;
    plix_easy_getinfo(easy, PLIXINFO_CERT_CHAIN, &chain);
    if (chain) {
      int c;
      for (c = 0; c < chain->num_of_certs; ++c) {
        const struct plix_slist *item;
        for (item = chain->certinfo[c]; item; item = item->next) {
          const char *p;
          printf("cert %d: ", c);
          for (p = item->data; *p; ++p) {
            if (*p == '\n')
              fputs("\\n", stdout);
            else
              putchar(*p);
          }
          putchar('\n');
        }
      }
    }
  }
  if (result != PLIXE_OK) fprintf(stderr, "%s\n", error);
  plix_easy_cleanup(easy);
  plix_global_cleanup();
  return (int)result;
}
