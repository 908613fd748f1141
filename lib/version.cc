// The library's version text and version record.

#include <cstring>

#include "core/hostip.h"
#include "plix/plix.h"
#include "http/content_encoding.h"
#include "http/http2.h"
#include "tls/sslgen.h"

#ifndef PLIX_HOST_TRIPLET
#define PLIX_HOST_TRIPLET "unknown"
#endif

namespace {

// The null entry marks the end, as the list carries no count.
const char* const kProtocols[] = {"tftp", "ftp",   "telnet", "dict", "http",
                                  "file", "https", "ftps",   nullptr};

// Static storage backs the returned pointers, so callers must not free them, and a later call
// rewrites what an earlier caller still holds.
char g_version_text[200];
char g_tls_version[80];

// The initialisers are positional and must follow the struct's field order. The TLS, zlib and
// resolver fields start empty until plix_version_info fills them.
plix_version_info_data g_version_info = {
    PLIXVERSION_NOW,
    PLIX_VERSION,
    PLIX_VERSION_NUM,
    PLIX_HOST_TRIPLET,
    PLIX_VERSION_IPV6 | PLIX_VERSION_SSL | PLIX_VERSION_NTLM |
        PLIX_VERSION_LARGEFILE
#ifdef PLIX_HAVE_ZLIB
        | PLIX_VERSION_LIBZ
#endif
#ifdef PLIX_HAVE_BROTLI
        | PLIX_VERSION_BROTLI
#endif
#ifdef PLIX_HAVE_ZSTD
        | PLIX_VERSION_ZSTD
#endif
#ifdef PLIX_USE_CARES
        | PLIX_VERSION_ASYNCHDNS
#endif
    ,
    nullptr,
    0,
    nullptr,
    kProtocols,
    nullptr,
    0,
    nullptr,
    0,
};

}  // namespace

extern "C" {

PLIX_EXTERN char* plix_version(void) {
  char tls[80];
  std::size_t tls_len = Plix_ssl_version(tls, sizeof tls);
  // The decoder libraries follow, each after a blank.
  char codecs[100];
  Plix_content_versions(codecs, sizeof codecs);
  // The codec text brings its own leading blank, so without a TLS text the format drops its blank
  // too.
  if (tls_len)
    plix_msnprintf(g_version_text, sizeof g_version_text, "divavad/%s %s%s",
                   PLIX_VERSION, tls, codecs);
  else
    plix_msnprintf(g_version_text, sizeof g_version_text, "divavad/%s%s",
                   PLIX_VERSION, codecs);
  char h2[40];
  if (Plix_h2_version(h2, sizeof h2)) {
    // Appending starts on the terminator: with 60 characters used, the HTTP/2 text goes in at
    // index 60 with 140 bytes left.
    std::size_t used = std::strlen(g_version_text);
    plix_msnprintf(g_version_text + used, sizeof g_version_text - used, " %s", h2);
  }
  return g_version_text;
}

// The age is ignored, so every caller gets the same shared record.
PLIX_EXTERN plix_version_info_data* plix_version_info(int age) {
  (void)age;
  Plix_ssl_version(g_tls_version, sizeof g_tls_version);
  g_version_info.ssl_version = g_tls_version;
  g_version_info.libz_version = Plix_zlib_version();
  g_version_info.ares = Plix_resolver_version(&g_version_info.ares_num);
  // This bit depends on a run-time check, unlike the compile-time ones above; setting it again on
  // later calls changes nothing.
  if (Plix_h2_available()) g_version_info.features |= PLIX_VERSION_HTTP2;
  return &g_version_info;
}

}  // extern "C"
