#ifndef PLIX_LIB_CORE_URL_H
#define PLIX_LIB_CORE_URL_H
// Splitting a URL into scheme, host part and path, and choosing the
// protocol handler for its scheme from the table of handlers.

#include "plix/plix.h"

struct Connection;
struct EasyHandle;
struct Plix_handler;

// The parts of a split URL. host and path are the owned buffers of the
// caller; both are at least as large as the URL plus two bytes.
struct UrlParts {
  char scheme[16];
  char* host;
  char* path;
  bool guessed;  // the URL had no scheme
};

// Splits url into parts. The buffers must hold strlen(url) + 2 bytes each.
PLIXcode Plix_split_url(EasyHandle* data, const char* url, UrlParts* parts);

// Looks the scheme up in the handler table, checking the allowed (and, for
// a followed redirect, the redirect) scheme masks; null when the scheme is
// unknown or not allowed.
const Plix_handler* Plix_find_handler(const EasyHandle* data,
                                      const char* scheme);

// The handler a new connection starts with: no scheme, no operations.
extern const Plix_handler Plix_handler_none;

#endif  // PLIX_LIB_CORE_URL_H
