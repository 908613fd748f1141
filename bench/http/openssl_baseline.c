/* Memory reference of the HTTP benchmark: a program that only initialises
 * OpenSSL's TLS library and exits. Its peak resident size is what any
 * client linked with OpenSSL pays before it transfers a byte; run.py
 * reports plix's peak size minus this one. */

#include <openssl/ssl.h>
#include <stdio.h>

int main(void) {
  if (OPENSSL_init_ssl(0, NULL) != 1) {
    fputs("openssl_baseline: OPENSSL_init_ssl failed\n", stderr);
    return 1;
  }
  return 0;
}
