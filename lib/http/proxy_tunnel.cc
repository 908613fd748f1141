// The tunnel through an HTTP proxy.

#include "http/proxy_tunnel.h"

#include "core/connection.h"
#include "core/sendf.h"

PLIXcode Plix_proxyCONNECT(Connection* conn, int, const char*, unsigned short) {
  Plix_failf(conn->owner, "Tunnelling through an HTTP proxy is not supported yet");
  return PLIXE_PROTOCOL_UNSUPPORTED;
}
