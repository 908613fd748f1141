#ifndef PLIX_LIB_CORE_FOLLOW_H
#define PLIX_LIB_CORE_FOLLOW_H
// Following a redirect: the redirect limit, the auto-referer, resolving a
// relative Location against the current URL, and the request method a
// 301, 302 or 303 answer leaves.

#include "plix/plix.h"

struct EasyHandle;

// Moves the handle to new_url (whose ownership passes here in every case)
// for the given follow kind (FollowKind in core/transfer.h).
PLIXcode Plix_follow(EasyHandle* data, char* new_url, int kind);

// Resolves relative against base; a new text, or null when out of memory.
char* Plix_resolve_relative_url(const char* base, const char* relative);

// Whether url starts with a scheme followed by "://" and something more.
bool Plix_is_absolute_url(const char* url);

// Copies url with spaces before the first '?' as "%20" and after it as
// "+"; null when out of memory.
char* Plix_encode_url_spaces(const char* url);

// The Referer to send for a request that leaves url: url without any
// user name or password written in it; null when out of memory.
char* Plix_referer_from(const char* url);

#endif  // PLIX_LIB_CORE_FOLLOW_H
