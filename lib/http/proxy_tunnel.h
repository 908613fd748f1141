#ifndef PLIX_LIB_HTTP_PROXY_TUNNEL_H
#define PLIX_LIB_HTTP_PROXY_TUNNEL_H
// The tunnel through an HTTP proxy: CONNECT to the target host and port,
// with proxy authentication rounds, on the connection's socket `sockindex`.

#include "plix/plix.h"

struct Connection;

// Success with conn's tunnel-waiting flag still set means: call again
// later (multi interface only).
PLIXcode Plix_proxyCONNECT(Connection* conn, int sockindex, const char* hostname,
                           unsigned short remote_port);

#endif  // PLIX_LIB_HTTP_PROXY_TUNNEL_H
