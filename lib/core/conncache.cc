// The connection cache: creating, resizing and freeing its slots.

#include "core/conncache.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "core/connect.h"
#include "core/handler.h"
#include "core/socket_connect.h"
#include "core/connection.h"
#include "core/pipeline.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "http/http2.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

constexpr long kMaxSlots = 0x1fffffff;
constexpr long kPrivateDefault = 5;
constexpr long kMultiDefault = 10;

}  // namespace

ConnectionCache* Plix_mk_connc(int kind, long count) {
  if (count < 1) count = kind == CONNCACHE_PRIVATE ? kPrivateDefault : kMultiDefault;
  if (count > kMaxSlots) count = kMaxSlots;
  auto* cache =
      static_cast<ConnectionCache*>(Plix_ccalloc(1, sizeof(ConnectionCache)));
  if (!cache) return nullptr;
  cache->slots = static_cast<Connection**>(
      Plix_ccalloc(static_cast<std::size_t>(count), sizeof(Connection*)));
  if (!cache->slots) {
    Plix_cfree(cache);
    return nullptr;
  }
  cache->count = count;
  cache->kind = kind;
  return cache;
}

PLIXcode Plix_ch_connc(EasyHandle* data, ConnectionCache* cache, long count) {
  if (count < 1) count = 1;
  if (count > kMaxSlots) count = kMaxSlots;
  if (!cache) {
    cache = Plix_mk_connc(CONNCACHE_PRIVATE, count);
    if (!cache) return PLIXE_NO_MEMORY;
    data->connc = cache;
    return PLIXE_OK;
  }
  if (count < cache->count) {
    for (long i = count; i < cache->count; ++i) {
      if (!cache->slots[i]) continue;
      cache->slots[i]->owner = data;
      Plix_disconnect(cache->slots[i]);
    }
    if (data->lastconnect >= count) data->lastconnect = -1;
  }
  auto* slots = static_cast<Connection**>(Plix_crealloc(
      cache->slots, static_cast<std::size_t>(count) * sizeof(Connection*)));
  if (!slots) return PLIXE_NO_MEMORY;
  for (long i = cache->count; i < count; ++i) slots[i] = nullptr;
  cache->slots = slots;
  cache->count = count;
  return PLIXE_OK;
}

void Plix_rm_connc(ConnectionCache* cache) {
  if (!cache) return;
  for (long i = 0; i < cache->count; ++i) Plix_release_connection(cache->slots[i]);
  Plix_cfree(cache->slots);
  Plix_cfree(cache);
}

namespace {

long age_ms(const Connection* conn, const struct timeval& now) {
  return (now.tv_sec - conn->last_setup_time.tv_sec) * 1000 +
         (now.tv_usec - conn->last_setup_time.tv_usec) / 1000;
}

// A connection waiting idle in the cache whose socket has something to
// read has been closed by the peer (or sent something unasked). One peek
// that never waits tells: nothing waiting (it would block) means alive;
// bytes, the end of the stream or an error mean dead. Over TLS the bytes
// may also be records without data, such as a late session ticket: the
// connection lives when the TLS layer finds neither an end nor data.
bool idle_socket_is_dead(Connection* conn) {
  if (conn->h2) return !Plix_h2_idle_alive(conn);
  char byte;
  if (recv(conn->sockets[FIRSTSOCKET], &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
      (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return false;
  if (!conn->ssl[FIRSTSOCKET].use) return true;
  return Plix_ssl_check_cxn(conn) != 1 || Plix_ssl_data_pending(conn, FIRSTSOCKET);
}

bool same_text(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return Plix_raw_equal(a, b);
}

// Credentials must match exactly: a connection authenticated with one
// password must never serve a request made with another.
bool same_exact(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

bool same_credentials(const Connection* a, const Connection* b) {
  return same_exact(a->login_user, b->login_user) &&
         same_exact(a->login_password, b->login_password);
}

bool same_proxy_credentials(const Connection* a, const Connection* b) {
  return same_exact(a->proxy_user, b->proxy_user) &&
         same_exact(a->proxy_password, b->proxy_password);
}

// A connection still being set up (joined by a further HTTP/2 stream) may
// not have finished its TLS handshake yet.
bool matches(const EasyHandle* data, const Connection* needle, const Connection* check,
             bool setting_up = false) {
  if ((needle->protocol_flags & SCHEME_TLS) != (check->protocol_flags & SCHEME_TLS))
    return false;
  // NTLM authenticates the connection itself, towards the server or the
  // proxy: once begun, the connection serves only the same credentials,
  // whatever method this request asks for.
  if (check->ntlm.state != NTLM_NONE && !same_credentials(needle, check)) return false;
  if (check->proxyntlm.state != NTLM_NONE && !same_proxy_credentials(needle, check))
    return false;
  if (needle->via_proxy != check->via_proxy) return false;
  if (!setting_up && !Plix_h2_reuse_ok(needle, check)) return false;

  bool direct_or_tunnel =
      !needle->via_http_proxy || (needle->protocol_flags & SCHEME_TLS) ||
      (needle->via_http_proxy && check->via_http_proxy && needle->tunnel &&
       check->tunnel && same_text(needle->proxy.name, check->proxy.name) &&
       needle->connect_port == check->connect_port);
  if (direct_or_tunnel) {
    if (!Plix_raw_equal(needle->scheme, check->scheme)) return false;
    if (!same_text(needle->target.name, check->target.name)) return false;
    if (needle->remote_port != check->remote_port) return false;
    if ((needle->protocol_flags & SCHEME_TLS) &&
        (!Plix_ssl_config_matches(&needle->ssl_config, &check->ssl_config) ||
         (check->ssl[FIRSTSOCKET].state != ssl_connection_complete && !setting_up)))
      return false;
    // The handler tells FTP even where an HTTP proxy's tunnel changed the
    // protocol flags.
    bool ftp = ((needle->protocol_flags | needle->handler->protocol_flags) &
                (SCHEME_FTP | SCHEME_FTPS)) != 0;
    bool ntlm_only = (needle->protocol_flags & SCHEME_HTTP) &&
                     data->set.httpauth == AUTH_NTLM;
    if ((ftp || ntlm_only) && !same_credentials(needle, check)) return false;
    return true;
  }
  return check->via_proxy && needle->proxy_kind == check->proxy_kind &&
         same_text(needle->proxy.name, check->proxy.name) &&
         needle->connect_port == check->connect_port;
}

long evict_oldest_idle(EasyHandle* data) {
  ConnectionCache* cache = data->connc;
  struct timeval now;
  gettimeofday(&now, nullptr);
  long oldest = -1;
  long highest = -1;
  for (long i = 0; i < cache->count; ++i) {
    Connection* conn = cache->slots[i];
    if (!conn || conn->in_use) continue;
    long age = age_ms(conn, now);
    if (age > highest) {
      highest = age;
      oldest = i;
    }
  }
  if (oldest >= 0) {
    Connection* conn = cache->slots[oldest];
    conn->owner = data;
    Plix_disconnect(conn);
    cache->slots[oldest] = nullptr;
  }
  return oldest;
}

}  // namespace

Connection* Plix_find_reusable_connection(EasyHandle* data,
                                          const Connection* needle) {
  ConnectionCache* cache = data->connc;
  const bool can_pipeline = Plix_handle_can_pipeline(data);
  for (long i = 0; i < cache->count; ++i) {
    Connection* check = cache->slots[i];
    if (!check) continue;
    const std::size_t pipe_length = Plix_pipe_length(check);
    if (check->connection_id == -1) check->connection_id = i;
    // An HTTP/2 connection's check reads the socket, through its owner.
    if (check->h2 && pipe_length == 0 && !check->in_use) check->owner = data;
    if (pipe_length == 0 && !check->in_use && idle_socket_is_dead(check)) {
      check->owner = data;
      Plix_infof(data, "Connection #%d seems to be dead!\n", static_cast<int>(i));
      Plix_disconnect(check);
      cache->slots[i] = nullptr;
      continue;
    }
    // Under the multi interface a busy HTTP/2 connection takes the
    // transfer as one more stream, or as a wait for a free one.
    if (pipe_length && !can_pipeline && data->multi && Plix_h2_may_join(needle, check)) {
      if (!matches(data, needle, check, !check->h2)) continue;
      Plix_infof(data, "Joining connection #%ld as a further HTTP/2 stream\n",
                 check->connection_id);
      return check;
    }
    if (can_pipeline) {
      // Join only a pipeline whose members can pipeline too.
      EasyHandle* head = Plix_pipe_head(&check->send_pipe);
      if (!head) head = Plix_pipe_head(&check->recv_pipe);
      if (head && !Plix_handle_can_pipeline(head)) continue;
    } else {
      if (pipe_length) continue;
      if (check->sockets[FIRSTSOCKET] == PLIX_SOCKET_BAD || check->close_after) {
        Plix_infof(data, "Connection #%ld isn't open enough, can't reuse\n",
                   check->connection_id);
        continue;
      }
      if (check->in_use) continue;
    }
    if (!matches(data, needle, check)) continue;
    check->in_use = true;
    return check;
  }
  return nullptr;
}

void Plix_cache_put_connection(EasyHandle* data, Connection* conn) {
  ConnectionCache* cache = data->connc;
  long slot = -1;
  for (long i = 0; i < cache->count; ++i) {
    if (!cache->slots[i]) {
      slot = i;
      break;
    }
  }
  if (slot == -1) {
    slot = evict_oldest_idle(data);
    if (slot == -1) {
      Plix_infof(data, "This connection did not fit in the connection cache\n");
      conn->connection_id = -1;
      conn->in_use = true;
      return;
    }
    Plix_infof(data, "Connection (#%ld) was killed to make room (holds %ld)\n",
               slot, cache->count);
  }
  cache->slots[slot] = conn;
  conn->connection_id = slot;
  conn->in_use = true;
  conn->owner = data;
}

void Plix_close_all_idle(EasyHandle* data) {
  while (evict_oldest_idle(data) != -1) {
  }
}
