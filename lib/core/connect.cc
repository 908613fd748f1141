// Preparing a connection for a transfer, ending a request on it and
// closing it.

#include "core/connect.h"

#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/conncache.h"
#include "core/connection.h"
#include "core/handler.h"
#include "core/memory.h"
#include "core/sendf.h"
#include "core/url.h"
#include "easy_handle.h"

namespace {

constexpr std::size_t kMinNameBuffer = 258;

void free_hostname(HostName* name) {
  Plix_cfree(name->buffer);
  name->buffer = name->name = name->display = nullptr;
}

// A new connection record for the handle: no sockets, not in the cache,
// closed after its request unless a protocol says otherwise.
Connection* new_connection(EasyHandle* data) {
  auto* conn = static_cast<Connection*>(Plix_ccalloc(1, sizeof(Connection)));
  if (!conn) return nullptr;
  conn->sockets[FIRSTSOCKET] = conn->sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
  conn->read_socket = conn->write_socket = PLIX_SOCKET_BAD;
  conn->connection_id = -1;
  conn->close_after = true;
  conn->handler = &Plix_handler_none;
  gettimeofday(&conn->created_time, nullptr);
  conn->owner = data;
  conn->proxy_kind = data->set.proxytype;
  return conn;
}

// Splits the handle's URL into the connection and picks its handler.
PLIXcode prepare_connection(EasyHandle* data, Connection* conn) {
  std::size_t url_len = std::strlen(data->url);
  std::size_t size = url_len < 256 ? kMinNameBuffer : url_len + 2;
  conn->target.buffer = static_cast<char*>(Plix_cmalloc(size));
  plix::CPtr<char> path(static_cast<char*>(Plix_cmalloc(size)));
  if (!conn->target.buffer || !path) return PLIXE_NO_MEMORY;
  conn->target.name = conn->target.display = conn->target.buffer;

  UrlParts parts{};
  parts.host = conn->target.buffer;
  parts.path = path.get();
  PLIXcode result = Plix_split_url(data, data->url, &parts);
  if (result != PLIXE_OK) return result;
  std::memcpy(conn->scheme, parts.scheme, sizeof conn->scheme);

  if (parts.guessed) {
    char* guessed = plix_maprintf("%s://%s", parts.scheme, data->url);
    if (!guessed) return PLIXE_NO_MEMORY;
    if (data->url_alloc) Plix_cfree(data->url);
    data->url = guessed;
    data->url_alloc = true;
  }

  const Plix_handler* handler = Plix_find_handler(data, conn->scheme);
  if (!handler) {
    Plix_failf(data, "Protocol %s not supported or disabled in libplix",
               conn->scheme);
    return PLIXE_PROTOCOL_UNSUPPORTED;
  }
  conn->handler = handler;
  if (handler->setup) {
    result = handler->setup(conn);
    if (result != PLIXE_OK) return result;
  }
  conn->connect_port = conn->handler->default_port;
  conn->remote_port = static_cast<unsigned short>(conn->handler->default_port);
  conn->protocol_flags |= conn->handler->protocol_flags;
  return PLIXE_OK;
}

}  // namespace

PLIXcode Plix_connect(EasyHandle* data, Connection** out, bool* async,
                      bool* protocol_done) {
  *out = nullptr;
  *async = false;
  (void)protocol_done;
  if (!data->url) return PLIXE_BAD_URL;

  Connection* conn = new_connection(data);
  if (!conn) return PLIXE_NO_MEMORY;
  PLIXcode result = prepare_connection(data, conn);
  if (result == PLIXE_OK) {
    // Opening the transport arrives with the network layer; until then no
    // handler exists to get here.
    result = PLIXE_PROTOCOL_UNSUPPORTED;
  }
  Plix_disconnect(conn);
  return result;
}

PLIXcode Plix_done(Connection** connp, PLIXcode status, bool premature) {
  Connection* conn = *connp;
  if (!conn || conn->done_called) return PLIXE_OK;
  conn->done_called = true;
  PLIXcode result = PLIXE_OK;
  if (conn->handler->done) result = conn->handler->done(conn, status, premature);
  EasyHandle* data = conn->owner;
  if (data->set.reuse_forbid || conn->close_after || premature ||
      conn->connection_id == -1) {
    PLIXcode close_result = Plix_disconnect(conn);
    if (result == PLIXE_OK) result = close_result;
    *connp = nullptr;
  } else {
    conn->in_use = false;
    data->lastconnect = conn->connection_id;
    Plix_infof(data, "Connection #%ld to host %s left intact\n",
               conn->connection_id,
               conn->via_http_proxy ? conn->proxy.display : conn->target.display);
  }
  return result;
}

PLIXcode Plix_disconnect(Connection* conn) {
  if (!conn || !conn->owner) return PLIXE_OK;
  EasyHandle* data = conn->owner;
  if (conn->handler->disconnect) conn->handler->disconnect(conn);
  if (conn->connection_id != -1 && data->connc) {
    Plix_infof(data, "Closing connection #%ld\n", conn->connection_id);
    if (conn->connection_id < data->connc->count)
      data->connc->slots[conn->connection_id] = nullptr;
  }
  if (data->current_conn == conn) data->current_conn = nullptr;
  Plix_release_connection(conn);
  return PLIXE_OK;
}

void Plix_release_connection(Connection* conn) {
  if (!conn) return;
  for (plix_socket_t& sock : conn->sockets) {
    if (sock != PLIX_SOCKET_BAD) close(sock);
    sock = PLIX_SOCKET_BAD;
  }
  Plix_cfree(conn->login_user);
  Plix_cfree(conn->login_password);
  Plix_cfree(conn->proxy_user);
  Plix_cfree(conn->proxy_password);
  free_hostname(&conn->target);
  free_hostname(&conn->proxy);
  Plix_cfree(conn);
}

void Plix_getconnectinfo(EasyHandle* data, plix_socket_t* sock,
                         Connection** connp) {
  *sock = PLIX_SOCKET_BAD;
  if (connp) *connp = nullptr;
  if (data->lastconnect < 0 || !data->connc ||
      data->lastconnect >= data->connc->count)
    return;
  Connection* conn = data->connc->slots[data->lastconnect];
  if (!conn) return;
  if (connp) *connp = conn;
  plix_socket_t fd = conn->sockets[FIRSTSOCKET];
  if (fd == PLIX_SOCKET_BAD) return;
  // A peek that reads 0 bytes means the peer has closed; data waiting or a
  // read that would block both mean the connection is alive.
  char byte;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
  *sock = fd;
}
