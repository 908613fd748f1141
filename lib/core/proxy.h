#ifndef PLIX_LIB_CORE_PROXY_H
#define PLIX_LIB_CORE_PROXY_H
// Choosing the proxy of a connection: the no-proxy list, the proxy
// environment variables, and the proxy text with its credentials and port.

#include "plix/plix.h"

struct Connection;
struct EasyHandle;

// Whether host (up to a ':' it may hold) matches the no-proxy list: "*",
// or a token the host ends with at a dot boundary. Tokens are separated by
// runs of ',' and ' '; a leading '.' of a token is ignored.
bool Plix_host_matches_no_proxy(const char* host, const char* list);

// The proxy the environment names for the connection's scheme, as an owned
// text, or null (no proxy, or no memory).
char* Plix_proxy_from_environment(Connection* conn);

// Applies a proxy text "[scheme://][user[:password]@]host[:port]" to the
// connection: proxy name, port and credentials. proxy is modified.
PLIXcode Plix_apply_proxy_string(EasyHandle* data, Connection* conn,
                                 char* proxy);

// Takes the proxy credentials from the options, URL-decoded.
PLIXcode Plix_apply_proxy_credentials(EasyHandle* data, Connection* conn);

#endif  // PLIX_LIB_CORE_PROXY_H
