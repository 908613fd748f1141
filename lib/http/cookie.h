#ifndef PLIX_LIB_HTTP_COOKIE_H
#define PLIX_LIB_HTTP_COOKIE_H
// The cookie engine as the response side sees it: storing the cookie of a
// "Set-Cookie:" header line in the handle's cookie store. Called by the
// response-header parser (core/header_parse). Not written yet: there is no
// cookie store, so received cookies are dropped.

#include "plix/plix.h"

struct EasyHandle;

// Adds the cookie in text (the part after "Set-Cookie:") to the handle's
// cookie store, if it has one, under the share's cookie lock; domain and
// path are the defaults for a cookie that names none. A rejected cookie is
// not an error.
inline PLIXcode Plix_cookie_add_header_line(EasyHandle* data, const char* text,
                                            const char* domain,
                                            const char* path) {
  (void)data;
  (void)text;
  (void)domain;
  (void)path;
  return PLIXE_OK;
}

#endif  // PLIX_LIB_HTTP_COOKIE_H
