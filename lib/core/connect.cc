// Preparing a connection for a transfer (URL, handler, proxy, credentials,
// reuse), opening it, ending a request on it and closing it.

#include "core/connect.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/conncache.h"
#include "core/connection.h"
#include "core/handler.h"
#include "core/hostip.h"
#include "core/progress.h"
#include "core/proxy.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/socks.h"
#include "core/url.h"
#include "core/pipeline.h"
#include "easy_handle.h"
#include "http/http2.h"
#include "multi_handle.h"
#include "http/chunk.h"
#include "support/memory.h"
#include "support/netrc.h"
#include "support/strequal.h"

namespace {

// Password of anonymous FTP logins (an address-like text, as is the custom).
constexpr char kAnonymousPassword[] = "ftp@example.com";

void free_hostname(HostName* name) {
  Plix_cfree(name->buffer);
  name->buffer = name->name = name->display = nullptr;
  name->room = 0;
}

// Everything a connection record owns, but not the record itself.
void release_connection_parts(Connection* conn);

// A new connection record for the handle: no sockets, not in the cache,
// closed after its request unless a protocol says otherwise.
Connection* new_connection(EasyHandle* data) {
  Connection* conn = data->spare_conn;
  if (conn) {
    // The record the last connect found a cached connection with, emptied;
    // its host buffer serves again.
    data->spare_conn = nullptr;
  } else {
    conn = static_cast<Connection*>(Plix_ccalloc(1, sizeof(Connection)));
    if (!conn) return nullptr;
  }
  conn->sockets[FIRSTSOCKET] = conn->sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
  conn->read_socket = conn->write_socket = PLIX_SOCKET_BAD;
  conn->connection_id = -1;
  conn->close_after = true;
  conn->handler = &Plix_handler_none;
  conn->socket_type = SOCK_STREAM;
  gettimeofday(&conn->created_time, nullptr);
  conn->owner = data;
  const UserDefined& set = data->set;
  conn->proxy_kind = set.proxytype;
  conn->via_proxy = set.str[STRING_PROXY] && *set.str[STRING_PROXY];
  conn->via_http_proxy =
      conn->via_proxy && (conn->proxy_kind == PLIXPROXY_HTTP ||
                          conn->proxy_kind == PLIXPROXY_HTTP_1_0);
  conn->has_proxy_login = set.str[STRING_PROXYUSERNAME] != nullptr;
  conn->tunnel = set.tunnel_thru_httpproxy;
  conn->has_login = set.str[STRING_USERNAME] != nullptr;
  conn->ftp_use_epsv = set.ftp_use_epsv;
  conn->ftp_use_eprt = set.ftp_use_eprt;
  return conn;
}

// Chooses the handler for the URL's scheme and runs its set-up.
PLIXcode select_protocol_handler(EasyHandle* data, Connection* conn) {
  conn->socket_type = SOCK_STREAM;
  const Plix_handler* handler = Plix_find_handler(data, conn->scheme);
  if (!handler) {
    Plix_failf(data, "Protocol %s not supported or disabled in libplix",
               conn->scheme);
    return PLIXE_PROTOCOL_UNSUPPORTED;
  }
  conn->handler = handler;
  if (handler->setup) {
    PLIXcode result = handler->setup(conn);
    if (result != PLIXE_OK) return result;
  }
  conn->connect_port = conn->handler->default_port;
  conn->remote_port = static_cast<unsigned short>(conn->handler->default_port);
  conn->protocol_flags |= conn->handler->protocol_flags;
  return PLIXE_OK;
}

// Works out the proxy: the option or the environment, unless the no-proxy
// list names the host.
PLIXcode choose_proxy(EasyHandle* data, Connection* conn) {
  const char* option = data->set.str[STRING_PROXY];
  plix::CPtr<char> proxy;
  if (option) {
    proxy.reset(plix::dup_text(option));
    if (!proxy) {
      Plix_failf(data, "memory shortage");
      return PLIXE_NO_MEMORY;
    }
  }
  const char* no_proxy = data->set.str[STRING_NOPROXY];
  if (no_proxy && Plix_host_matches_no_proxy(conn->target.name, no_proxy)) {
    proxy.reset();
  } else if (!option) {
    proxy.reset(Plix_proxy_from_environment(conn));
  }
  if (proxy && !*proxy) proxy.reset();

  if (!proxy) {
    conn->via_proxy = conn->via_http_proxy = false;
    conn->has_proxy_login = conn->tunnel = false;
    return PLIXE_OK;
  }
  if (conn->proxy_kind == PLIXPROXY_HTTP || conn->proxy_kind == PLIXPROXY_HTTP_1_0) {
    conn->protocol_flags &= SCHEME_HTTPS | SCHEME_TLS | SCHEME_GUESSED;
    conn->protocol_flags |= SCHEME_HTTP;
    conn->via_http_proxy = true;
  }
  conn->via_proxy = true;
  return Plix_apply_proxy_string(data, conn, proxy.get());
}

// Records where the transfer's credentials belong (its first URL) and
// whether this request goes there: a redirect to another scheme, host or
// port must not carry them unless the application allows it.
PLIXcode note_credential_scope(EasyHandle* data, const Connection* conn) {
  // The same host as for the last transfer keeps its copy.
  if (!data->this_is_a_follow &&
      !(data->auth_host && std::strcmp(data->auth_host, conn->target.name) == 0)) {
    char* host = plix::dup_text(conn->target.name);
    if (!host) return PLIXE_NO_MEMORY;
    Plix_cfree(data->auth_host);
    data->auth_host = host;
  }
  if (!data->this_is_a_follow) {
    std::memcpy(data->auth_scheme, conn->scheme, sizeof data->auth_scheme);
    data->auth_port = conn->remote_port;
  }
  data->auth_scope_ok = !data->this_is_a_follow || data->set.unrestricted_auth ||
                        (data->auth_host && Plix_raw_equal(data->auth_scheme, conn->scheme) &&
                         Plix_raw_equal(data->auth_host, conn->target.name) &&
                         data->auth_port == conn->remote_port);
  return PLIXE_OK;
}

// Overrides the URL's credentials with the options and the netrc file. The
// login options apply only within the credentials' scope; a login written
// in the URL is that URL's own.
void apply_option_credentials(EasyHandle* data, Connection* conn, char* user,
                              char* password) {
  const UserDefined& set = data->set;
  if (!data->auth_scope_ok) {
    conn->has_login = conn->login_in_url && set.netrc != PLIX_NETRC_REQUIRED;
  } else {
    if (set.str[STRING_USERNAME])
      plix_msnprintf(user, kCredentialSize, "%s", set.str[STRING_USERNAME]);
    if (set.str[STRING_PASSWORD])
      plix_msnprintf(password, kCredentialSize, "%s", set.str[STRING_PASSWORD]);
  }
  conn->netrc_used = false;
  if (set.netrc == PLIX_NETRC_IGNORED) return;
  int found = Plix_parsenetrc(conn->target.name, user, password,
                              set.str[STRING_NETRC_FILE]);
  if (found > 0) {
    Plix_infof(data,
               "Couldn't find host %s in the .netrc file; using defaults\n",
               conn->target.name);
  } else if (found == 0) {
    conn->netrc_used = true;
    conn->has_login = true;
  }
}

// A copy of text: the kept one when it holds the same, else a new one.
char* reuse_or_dup(char** kept, const char* text) {
  char* copy = *kept;
  *kept = nullptr;
  if (copy && std::strcmp(copy, text) == 0) return copy;
  Plix_cfree(copy);
  return plix::dup_text(text);
}

PLIXcode settle_login(Connection* conn, const char* user, const char* password) {
  bool anonymous = (conn->protocol_flags & SCHEME_FTP) && !conn->has_login;
  conn->login_user =
      reuse_or_dup(&conn->kept_login_user, anonymous ? "anonymous" : user);
  conn->login_password = reuse_or_dup(&conn->kept_login_password,
                                      anonymous ? kAnonymousPassword : password);
  return conn->login_user && conn->login_password ? PLIXE_OK : PLIXE_NO_MEMORY;
}

PLIXcode compute_range(EasyHandle* data) {
  data->resume_from = data->set.set_resume_from;
  if (data->resume_from || data->set.str[STRING_SET_RANGE]) {
    Plix_cfree(data->range);
    // A negative offset counts from the end: the suffix range "-N". Printed
    // unsigned it would ask for a position far beyond any file.
    if (data->resume_from > 0)
      data->range = plix_maprintf(
          "%llu-", static_cast<unsigned long long>(data->resume_from));
    else if (data->resume_from < 0)
      data->range =
          plix_maprintf("%lld", static_cast<long long>(data->resume_from));
    else
      data->range = plix::dup_text(data->set.str[STRING_SET_RANGE]);
    if (!data->range) return PLIXE_NO_MEMORY;
    data->use_range = true;
  } else {
    data->use_range = false;
  }
  return PLIXE_OK;
}

// Takes the fresh record's request details into the cached connection it
// is going to reuse.
void adopt_cached_connection(Connection* fresh, Connection* cached) {
  cached->owner = fresh->owner;
  cached->has_login = fresh->has_login;
  if (fresh->has_login) {
    std::swap(cached->login_user, fresh->login_user);
    std::swap(cached->login_password, fresh->login_password);
  }
  cached->login_in_url = fresh->login_in_url;
  cached->netrc_used = fresh->netrc_used;
  cached->has_proxy_login = fresh->has_proxy_login;
  if (fresh->has_proxy_login) {
    std::swap(cached->proxy_user, fresh->proxy_user);
    std::swap(cached->proxy_password, fresh->proxy_password);
  }
  if (cached->via_proxy) {
    // Through a plain HTTP proxy the request may name another host and
    // port than the one the connection was first made for.
    std::swap(cached->target, fresh->target);
    cached->remote_port = fresh->remote_port;
    cached->ipv6_literal = fresh->ipv6_literal;
  }
  cached->reused = true;
}

// Fills the handle's TLS settings from its options (texts borrowed) and
// gives the connection its own copy, compared when it is reused.
PLIXcode take_tls_settings(EasyHandle* data, Connection* conn) {
  SslConfig& config = data->ssl_config;
  const UserDefined& set = data->set;
  config.version = set.ssl_version;
  config.verifypeer = set.ssl_verifypeer;
  config.verifyhost = set.ssl_verifyhost;
  config.CApath = set.str[STRING_SSL_CAPATH];
  config.CAfile = set.str[STRING_SSL_CAFILE];
  config.CRLfile = set.str[STRING_SSL_CRLFILE];
  config.issuercert = set.str[STRING_SSL_ISSUERCERT];
  config.random_file = set.str[STRING_SSL_RANDOM_FILE];
  config.egdsocket = set.str[STRING_SSL_EGDSOCKET];
  config.cipher_list = set.str[STRING_SSL_CIPHER_LIST];
  config.numsessions = set.max_ssl_sessions;
  config.fsslctx = set.ssl_ctx_func;
  config.fsslctxp = set.ssl_ctx_data;
  config.sessionid = set.ssl_sessionid;
  config.certinfo = set.ssl_certinfo;
  config.clientcert = set.str[STRING_CERT];
  config.clientkey = set.str[STRING_KEY];
  if (!Plix_clone_ssl_config(&config, &conn->ssl_config)) return PLIXE_NO_MEMORY;
  return PLIXE_OK;
}

// The failure of a lookup of the target or of the proxy.
PLIXcode unresolved(EasyHandle* data, Connection* conn, bool proxy) {
  if (proxy) {
    Plix_failf(data, "Couldn't resolve proxy '%s'", conn->proxy.display);
    return PLIXE_PROXY_UNRESOLVED;
  }
  Plix_failf(data, "Couldn't resolve host '%s'", conn->target.display);
  return PLIXE_HOST_UNRESOLVED;
}

// Resolves what the connection connects to. *pending is set when the
// lookup goes on asynchronously; Plix_async_resolved continues then.
PLIXcode resolve_target(EasyHandle* data, Connection* conn, DnsEntry** entry,
                        bool* pending) {
  *entry = nullptr;
  *pending = false;
  if (conn->reused) return PLIXE_OK;
  long limit = data->set.timeout;
  if (data->set.connecttimeout && (!limit || data->set.connecttimeout < limit))
    limit = data->set.connecttimeout;
  const char* name;
  int port;
  if (conn->via_proxy) {
    name = conn->proxy.name;
    port = static_cast<int>(conn->connect_port);
  } else {
    conn->connect_port = conn->remote_port;
    name = conn->target.name;
    port = static_cast<int>(conn->remote_port);
  }
  int rc = Plix_resolv_timeout(conn, name, port, entry, limit);
  if (rc == PLIXRESOLV_PENDING) {
    conn->resolving_proxy = conn->via_proxy;
    *pending = true;
    return PLIXE_OK;
  }
  if (rc == PLIXRESOLV_TIMEDOUT) return PLIXE_TIMED_OUT;
  if (rc == PLIXRESOLV_NO_MEMORY) return PLIXE_NO_MEMORY;
  if (!*entry) return unresolved(data, conn, conn->via_proxy);
  return PLIXE_OK;
}

// Empties the record that served to find a cached connection and keeps
// it, with its host buffer and login texts, for the handle's next connect.
void keep_spare_connection(EasyHandle* data, Connection* conn) {
  if (data->spare_conn) {
    Plix_release_connection(conn);
    return;
  }
  HostName target = conn->target;
  conn->target = HostName{};
  char* user = conn->login_user;
  char* password = conn->login_password;
  conn->login_user = conn->login_password = nullptr;
  release_connection_parts(conn);
  std::memset(static_cast<void*>(conn), 0, sizeof *conn);
  // Zero is a descriptor: the emptied record names no socket.
  conn->sockets[FIRSTSOCKET] = conn->sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
  conn->read_socket = conn->write_socket = PLIX_SOCKET_BAD;
  conn->target.buffer = target.buffer;
  conn->target.room = target.room;
  conn->kept_login_user = user;
  conn->kept_login_password = password;
  data->spare_conn = conn;
}

// Splits the handle's URL into the connection, chooses handler, proxy and
// credentials, and either reuses a cached connection or stores this one.
PLIXcode prepare_connection(EasyHandle* data, Connection** connp,
                            DnsEntry** entry, bool* pending) {
  *entry = nullptr;
  *pending = false;
  if (!data->url) return PLIXE_BAD_URL;
  Connection* conn = *connp;

  std::size_t size = Plix_url_buffer_size(std::strlen(data->url));
  if (!conn->target.buffer || conn->target.room < size) {
    Plix_cfree(conn->target.buffer);
    conn->target.buffer = static_cast<char*>(Plix_cmalloc(size));
    conn->target.room = conn->target.buffer ? size : 0;
  }
  // The last request's path buffer serves again when it is large enough.
  if (!data->path || data->path_room < size) {
    Plix_cfree(data->path);
    data->path = static_cast<char*>(Plix_cmalloc(size));
    data->path_room = data->path ? size : 0;
  }
  if (!conn->target.buffer || !data->path) return PLIXE_NO_MEMORY;
  conn->target.name = conn->target.display = conn->target.buffer;

  UrlParts parts{};
  parts.host = conn->target.buffer;
  parts.path = data->path;
  PLIXcode result = Plix_split_url(data, conn, data->url, &parts);
  if (result != PLIXE_OK) return result;
  std::memcpy(conn->scheme, parts.scheme, sizeof conn->scheme);
  if (parts.guessed) {
    char* guessed = plix_maprintf("%s://%s", parts.scheme, data->url);
    if (!guessed) return PLIXE_NO_MEMORY;
    if (data->url_alloc) Plix_cfree(data->url);
    data->url = guessed;
    data->url_alloc = true;
  }

  result = select_protocol_handler(data, conn);
  if (result != PLIXE_OK) return result;

  char user[kCredentialSize];
  char password[kCredentialSize];
  result = Plix_take_url_credentials(data, conn, conn->target.name, user, password);
  if (result != PLIXE_OK) return result;
  if (conn->has_proxy_login) {
    result = Plix_apply_proxy_credentials(data, conn);
    if (result != PLIXE_OK) return result;
  }
  result = choose_proxy(data, conn);
  if (result != PLIXE_OK) return result;

  if (conn->protocol_flags & SCHEME_FILE) {
    bool done = false;
    if (conn->handler->connect_it) {
      result = conn->handler->connect_it(conn, &done);
      if (result != PLIXE_OK) return result;
    }
    conn->tcp_connected = true;
    Plix_cache_put_connection(data, conn);
    result = compute_range(data);
    if (result != PLIXE_OK) {
      if (conn->handler->done) conn->handler->done(conn, result, false);
      return result;
    }
    Plix_setup_transfer(conn, -1, -1, false, nullptr, -1, nullptr);
    return PLIXE_OK;
  }

  if ((conn->protocol_flags & SCHEME_TLS) && conn->via_http_proxy)
    conn->tunnel = true;
  result = Plix_take_url_port(data, conn, data->path);
  if (result != PLIXE_OK) return result;
  result = note_credential_scope(data, conn);
  if (result != PLIXE_OK) return result;
  apply_option_credentials(data, conn, user, password);
  result = settle_login(conn, user, password);
  if (result != PLIXE_OK) return result;
  result = take_tls_settings(data, conn);
  if (result != PLIXE_OK) return result;

  Connection* reuse = nullptr;
  if (!data->set.reuse_fresh || data->this_is_a_follow)
    reuse = Plix_find_reusable_connection(data, conn);
  if (reuse) {
    adopt_cached_connection(conn, reuse);
    keep_spare_connection(data, conn);
    *connp = conn = reuse;
    Plix_infof(data, "Re-using existing connection! (#%ld) with host %s\n",
               conn->connection_id,
               conn->via_http_proxy ? conn->proxy.display : conn->target.display);
    std::memcpy(data->info.ip, conn->primary_ip, sizeof data->info.ip);
  } else {
    Plix_cache_put_connection(data, conn);
  }
  result = compute_range(data);
  if (result != PLIXE_OK) return result;
  conn->fread_func = data->set.fread_func;
  conn->fread_in = data->set.in;
  conn->seek_func = data->set.seek_func;
  conn->seek_client = data->set.seek_client;
  return resolve_target(data, conn, entry, pending);
}

void report_connected(EasyHandle* data, Connection* conn) {
  Plix_infof(data, "Connected to %s (%s) port %ld (#%ld)\n",
             conn->via_proxy ? conn->proxy.display : conn->target.display,
             conn->primary_ip, conn->connect_port, conn->connection_id);
}

PLIXcode connect_to_target(EasyHandle* data, Connection* conn, DnsEntry* entry,
                           bool* connected) {
  *connected = false;
  Plix_infof(data, "About to connect() to %s%s port %ld (#%ld)\n",
             conn->via_proxy ? "proxy " : "",
             conn->via_proxy ? conn->proxy.name : conn->target.name,
             conn->connect_port, conn->connection_id);
  plix_socket_t sock = PLIX_SOCKET_BAD;
  const AddressInfo* address = nullptr;
  bool done = false;
  PLIXcode result = Plix_connecthost(conn, entry, &sock, &address, &done);
  if (result != PLIXE_OK) return result;
  conn->sockets[FIRSTSOCKET] = sock;
  conn->dns_entry = entry;
  conn->connected_address = address;
  if (done) result = Plix_connected_proxy(conn);
  *connected = done && result == PLIXE_OK;
  return result;
}

PLIXcode open_transport(EasyHandle* data, Connection* conn, DnsEntry* entry,
                        bool* protocol_done) {
  // The name is resolved by now (a reused connection resolves nothing).
  Plix_pgrsTime(data, TIMER_NAMELOOKUP);
  if (conn->protocol_flags & SCHEME_FILE) {
    *protocol_done = true;
    return PLIXE_OK;
  }
  *protocol_done = false;
  data->req.headerbytecount = 0;
  data->ascii_removed = 0;
  data->prev_block_had_trailing_cr = false;

  if (conn->sockets[FIRSTSOCKET] != PLIX_SOCKET_BAD) {
    // A reused connection: already connected, its TLS handshake done.
    Plix_pgrsTime(data, TIMER_CONNECT);
    Plix_pgrsTime(data, TIMER_APPCONNECT);
    conn->tcp_connected = true;
    *protocol_done = true;
    report_connected(data, conn);
    gettimeofday(&conn->last_setup_time, nullptr);
    return PLIXE_OK;
  }
  PLIXcode result = PLIXE_OK;
  do {
    conn->proxy_connect_closed = false;
    bool connected = false;
    result = connect_to_target(data, conn, entry, &connected);
    if (result == PLIXE_OK && connected) {
      result = Plix_protocol_connect(conn, protocol_done);
      conn->tcp_connected = result == PLIXE_OK;
    } else {
      conn->tcp_connected = false;
    }
    if (conn->proxy_connect_closed) {
      // The proxy closed the connection after an authentication reply:
      // connect again and repeat the tunnel request with the credentials.
      if (data->set.errorbuffer) data->set.errorbuffer[0] = '\0';
      data->errorbuf_written = false;
      // An NTLM exchange belongs to the closed connection.
      Plix_ntlm_cleanup(conn);
    }
  } while (conn->proxy_connect_closed && conn->sockets[FIRSTSOCKET] == PLIX_SOCKET_BAD);
  if (result == PLIXE_OK) gettimeofday(&conn->last_setup_time, nullptr);
  return result;
}

}  // namespace

void Plix_range_offsets(EasyHandle* data) {
  if (!data->use_range || !data->range) return;
  char* rest = nullptr;
  plix_off_t from = std::strtoll(data->range, &rest, 0);
  while (*rest && (std::strchr(" \t\r\n\f\v", *rest) || *rest == '-')) ++rest;
  char* end = nullptr;
  plix_off_t to = std::strtoll(rest, &end, 0);
  if (end == rest) to = -1;

  if (to == -1 && from >= 0) {
    data->resume_from = from;
  } else if (from < 0) {
    // The most negative offset has no positive twin: the largest length.
    data->req.maxdownload = from == LLONG_MIN ? LLONG_MAX : -from;
    data->resume_from = from;
  } else {
    // A range up to the largest offset is as long as a length can be.
    plix_off_t length = 0;
    if (__builtin_add_overflow(to - from, 1, &length)) length = LLONG_MAX;
    data->req.maxdownload = length;
    data->resume_from = from;
  }
}

PLIXcode Plix_connected_proxy(Connection* conn) {
  // HTTP proxies need nothing after the TCP connect; SOCKS proxies are
  // asked to connect onward to the target.
  if (conn->tcp_connected || !conn->via_proxy) return PLIXE_OK;
  switch (conn->proxy_kind) {
    case PLIXPROXY_SOCKS4:
    case PLIXPROXY_SOCKS4A:
      return Plix_SOCKS4(conn->proxy_user, conn->target.name, conn->remote_port,
                         FIRSTSOCKET, conn, conn->proxy_kind == PLIXPROXY_SOCKS4A);
    case PLIXPROXY_SOCKS5:
    case PLIXPROXY_SOCKS5_HOSTNAME:
      return Plix_SOCKS5(conn->proxy_user, conn->proxy_password, conn->target.name,
                         conn->remote_port, FIRSTSOCKET, conn);
    default:
      return PLIXE_OK;
  }
}

PLIXcode Plix_protocol_connect(Connection* conn, bool* done) {
  *done = false;
  EasyHandle* data = conn->owner;
  if (conn->tcp_connected && conn->protocol_connected) {
    *done = conn->handler->connecting == nullptr;
    return PLIXE_OK;
  }
  if (!conn->tcp_connected) {
    // The TCP connect (and a SOCKS handshake) just completed.
    Plix_pgrsTime(data, TIMER_CONNECT);
    report_connected(data, conn);
  }
  if (conn->protocol_connected) return PLIXE_OK;
  gettimeofday(&conn->last_setup_time, nullptr);
  PLIXcode result = PLIXE_OK;
  if (conn->handler->connect_it)
    result = conn->handler->connect_it(conn, done);
  else
    *done = true;
  if (result == PLIXE_OK) conn->protocol_connected = true;
  return result;
}

PLIXcode Plix_connect(EasyHandle* data, Connection** out, bool* async,
                      bool* protocol_done) {
  *out = nullptr;
  *async = false;
  Connection* conn = new_connection(data);
  if (!conn) return PLIXE_NO_MEMORY;
  DnsEntry* entry = nullptr;
  bool pending = false;
  PLIXcode result = prepare_connection(data, &conn, &entry, &pending);
  if (result == PLIXE_OK && Plix_pipe_length(conn) > 0) {
    // Already busy in a pipeline: connected and set up, so its phases
    // count as done now, as for any reused connection.
    data->current_conn = conn;
    *protocol_done = true;
    Plix_pgrsTime(data, TIMER_NAMELOOKUP);
    Plix_pgrsTime(data, TIMER_CONNECT);
    Plix_pgrsTime(data, TIMER_APPCONNECT);
  } else if (result == PLIXE_OK && pending) {
    // The lookup goes on: Plix_async_resolved opens the connection.
    data->current_conn = conn;
    *async = true;
  } else if (result == PLIXE_OK) {
    data->current_conn = conn;
    result = open_transport(data, conn, entry, protocol_done);
    if (result != PLIXE_OK && entry) {
      Plix_resolv_unlock(data, entry);
      conn->dns_entry = nullptr;
    }
  }
  if (result != PLIXE_OK) {
    Plix_disconnect(conn);
    return result;
  }
  *out = conn;
  return PLIXE_OK;
}

PLIXcode Plix_async_resolved(Connection* conn, PLIXcode lookup, DnsEntry* entry,
                             bool* protocol_done) {
  EasyHandle* data = conn->owner;
  *protocol_done = false;
  if (lookup == PLIXE_HOST_UNRESOLVED)
    return unresolved(data, conn, conn->resolving_proxy);
  if (lookup != PLIXE_OK) return lookup;
  PLIXcode result = open_transport(data, conn, entry, protocol_done);
  if (result != PLIXE_OK && entry) {
    Plix_resolv_unlock(data, entry);
    conn->dns_entry = nullptr;
  }
  return result;
}

PLIXcode Plix_wait_and_connect(Connection** connp, bool* protocol_done) {
  Connection* conn = *connp;
  DnsEntry* entry = nullptr;
  PLIXcode result = Plix_wait_for_resolv(conn, &entry);
  result = Plix_async_resolved(conn, result, entry, protocol_done);
  if (result != PLIXE_OK) {
    Plix_disconnect(conn);
    *connp = nullptr;
  }
  return result;
}

PLIXcode Plix_done(Connection** connp, PLIXcode status, bool premature) {
  Connection* conn = *connp;
  if (!conn || conn->done_called) return PLIXE_OK;
  EasyHandle* data = conn->owner;
  Plix_getoff_all_pipelines(data, conn);
  if (conn->h2 && Plix_pipe_length(conn) + conn->pend_pipe.size > 0) {
    // Other streams still use the HTTP/2 connection: only this handle's
    // request ends here. A connection given up closes after the last one.
    Plix_cfree(data->req.newurl);
    data->req.newurl = nullptr;
    Plix_cfree(data->req.location);
    data->req.location = nullptr;
    PLIXcode result = PLIXE_OK;
    if (conn->handler->done) result = conn->handler->done(conn, status, premature);
    Plix_pgrsDone(conn);
    Plix_h2_detach(conn, data);
    *connp = nullptr;
    return result;
  }
  if (Plix_pipe_length(conn) + conn->pend_pipe.size > 0 && !data->set.reuse_forbid &&
      !conn->close_after) {
    // Other handles still use the connection.
    *connp = nullptr;
    return PLIXE_OK;
  }
  conn->done_called = true;
  Plix_cfree(data->req.newurl);
  data->req.newurl = nullptr;
  Plix_cfree(data->req.location);
  data->req.location = nullptr;
  if (conn->dns_entry) {
    Plix_resolv_unlock(data, conn->dns_entry);
    conn->dns_entry = nullptr;
  }
  PLIXcode result = PLIXE_OK;
  if (conn->handler->done) result = conn->handler->done(conn, status, premature);
  Plix_pgrsDone(conn);
  Plix_h2_detach(conn, data);

  if (data->set.reuse_forbid || conn->close_after || premature ||
      conn->connection_id == -1) {
    PLIXcode close_result = Plix_disconnect(conn);
    if (result == PLIXE_OK) result = close_result;
  } else {
    conn->in_use = false;
    data->lastconnect = conn->connection_id;
    Plix_infof(data, "Connection #%ld to host %s left intact\n",
               conn->connection_id,
               conn->via_http_proxy ? conn->proxy.display : conn->target.display);
  }
  *connp = nullptr;
  return result;
}

PLIXcode Plix_disconnect(Connection* conn) {
  if (!conn || !conn->owner) return PLIXE_OK;
  EasyHandle* data = conn->owner;
  Plix_expire(data, 0);
  Plix_hostcache_prune(data);
  // An NTLM exchange is bound to this connection: the next connection
  // starts it over with the wanted method.
  if (conn->ntlm.state != NTLM_NONE || conn->proxyntlm.state != NTLM_NONE) {
    auto restart = [](AuthState* side) {
      side->done = false;
      side->picked = side->want;
    };
    if (conn->ntlm.state != NTLM_NONE) restart(&data->authhost);
    if (conn->proxyntlm.state != NTLM_NONE) restart(&data->authproxy);
    data->authproblem = false;
    Plix_ntlm_cleanup(conn);
  }
  Plix_cfree(data->req.newurl);
  data->req.newurl = nullptr;
  if (conn->handler->disconnect) conn->handler->disconnect(conn);
  if (conn->connection_id != -1 && data->connc &&
      conn->connection_id < data->connc->count &&
      data->connc->slots[conn->connection_id] == conn) {
    Plix_infof(data, "Closing connection #%ld\n", conn->connection_id);
    data->connc->slots[conn->connection_id] = nullptr;
  }
  if (data->current_conn == conn) data->current_conn = nullptr;
  // The request record was made for this connection. A later connection
  // may get the same address, and must not take the record (of another
  // protocol perhaps) for its own.
  if (data->proto.conn == conn) data->proto.conn = nullptr;
  // Every handle still queued on the connection must start over: those of
  // a pipeline, and further HTTP/2 transfers waiting on it (the closing
  // handle itself has left the pipes already).
  const bool pipelining = Plix_isPipeliningEnabled(data);
  for (LinkedList* pipe : {&conn->send_pipe, &conn->recv_pipe, &conn->pend_pipe}) {
    for (LinkedListElement* e = pipe->head; e;) {
      LinkedListElement* next = e->next;
      auto* queued = static_cast<EasyHandle*>(e->ptr);
      if (pipelining || queued != data) {
        queued->pipe_broke = true;
        Plix_multi_handlePipeBreak(queued);
        // Nothing else would run it: its socket is gone.
        if (queued != data) Plix_expire(queued, 1);
        Plix_llist_remove(pipe, e, nullptr);
      }
      e = next;
    }
  }
  Plix_release_connection(conn);
  return PLIXE_OK;
}

void Plix_release_connection(Connection* conn) {
  if (!conn) return;
  release_connection_parts(conn);
  Plix_cfree(conn);
}

namespace {

void release_connection_parts(Connection* conn) {
  for (LinkedList* pipe : {&conn->send_pipe, &conn->recv_pipe, &conn->pend_pipe})
    while (pipe->head) Plix_llist_remove(pipe, pipe->head, nullptr);
  Plix_cfree(conn->read_ahead);
  Plix_h2_free(conn);
  Plix_ssl_close(conn, FIRSTSOCKET);
  Plix_ssl_close(conn, SECONDARYSOCKET);
  Plix_free_ssl_config(&conn->ssl_config);
  Plix_ftp_free_conn(&conn->ftpc);
  for (plix_socket_t& sock : conn->sockets) {
    if (sock != PLIX_SOCKET_BAD) close(sock);
    sock = PLIX_SOCKET_BAD;
  }
  if (conn->dns_entry && conn->owner) Plix_resolv_unlock(conn->owner, conn->dns_entry);
  Plix_resolver_cancel(conn);
  Plix_cfree(conn->login_user);
  Plix_cfree(conn->login_password);
  Plix_cfree(conn->kept_login_user);
  Plix_cfree(conn->kept_login_password);
  Plix_cfree(conn->proxy_user);
  Plix_cfree(conn->proxy_password);
  free_hostname(&conn->target);
  free_hostname(&conn->proxy);
  Plix_httpchunk_free(conn);
}

}  // namespace

void Plix_free_spare_connection(EasyHandle* data) {
  if (!data->spare_conn) return;
  Plix_release_connection(data->spare_conn);
  data->spare_conn = nullptr;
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
  if (conn->ssl[FIRSTSOCKET].use) {
    if (Plix_ssl_check_cxn(conn) == 0) return;
    *sock = fd;
    return;
  }
  // A peek that reads 0 bytes means the peer has closed; data waiting or a
  // read that would block both mean the connection is alive.
  char byte;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
  *sock = fd;
}

int Plix_protocol_getsock(Connection* conn, plix_socket_t* socks, int count) {
  if (conn->handler->proto_getsock)
    return conn->handler->proto_getsock(conn, socks, count);
  return GETSOCK_BLANK;
}

int Plix_doing_getsock(Connection* conn, plix_socket_t* socks, int count) {
  if (conn->handler->doing_getsock)
    return conn->handler->doing_getsock(conn, socks, count);
  return GETSOCK_BLANK;
}

PLIXcode Plix_protocol_connecting(Connection* conn, bool* done) {
  if (!conn->handler->connecting) {
    *done = true;
    return PLIXE_OK;
  }
  return conn->handler->connecting(conn, done);
}

PLIXcode Plix_protocol_doing(Connection* conn, bool* done) {
  if (!conn->handler->doing) {
    *done = true;
    return PLIXE_OK;
  }
  return conn->handler->doing(conn, done);
}

void Plix_reset_reqproto(Connection* conn) {
  EasyHandle* data = conn->owner;
  if (data->proto.data && data->proto.conn != conn) {
    if (data->proto.release) data->proto.release(data->proto.data);
    data->proto.data = nullptr;
    data->proto.release = nullptr;
  }
  data->proto.conn = conn;
}
