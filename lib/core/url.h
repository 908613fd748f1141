#ifndef PLIX_LIB_CORE_URL_H
#define PLIX_LIB_CORE_URL_H
// Splitting a URL into scheme, host part and path, choosing the protocol
// handler for its scheme, and taking the credentials and the port out of
// the host part. Called by the connection set-up for every new request.

#include <cstddef>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;
struct Plix_handler;

// Size of the buffers that hold a user name or password (255 characters).
constexpr std::size_t kCredentialSize = 256;

// The parts of a split URL. host and path point into buffers owned by the
// caller, each at least as large as the URL plus two bytes.
struct UrlParts {
  char scheme[16];
  char* host;
  char* path;
  bool guessed;  // the URL had no scheme
};

// Size of the host and path buffers for a URL of the given length.
std::size_t Plix_url_buffer_size(std::size_t url_length);

// Splits url into parts; for a bracketed IPv6 host with a "%25" zone the
// zone becomes conn->ipv6_scope_id (unless this is a followed redirect).
PLIXcode Plix_split_url(EasyHandle* data, Connection* conn, const char* url,
                        UrlParts* parts);

// Looks the scheme up in the handler table, checking the allowed (and, for
// a followed redirect, the redirect) scheme masks; null when the scheme is
// unknown or not allowed.
const Plix_handler* Plix_find_handler(const EasyHandle* data,
                                      const char* scheme);

// Takes "user:password@" off the front of the host part into the two
// buffers (kCredentialSize bytes each), URL-decoded.
PLIXcode Plix_take_url_credentials(EasyHandle* data, Connection* conn,
                                   char* host, char* user, char* password);

// Takes the port off the host part (which conn->target holds), handling
// IPv6 literals and the port option; may rebuild the handle's URL.
PLIXcode Plix_take_url_port(EasyHandle* data, Connection* conn,
                            const char* path);

// The handler a new connection starts with: no scheme, no operations.
extern const Plix_handler Plix_handler_none;

#endif  // PLIX_LIB_CORE_URL_H
