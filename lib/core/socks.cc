// SOCKS4, SOCKS4a and SOCKS5 handshakes on a connected socket.

#include "core/socks.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/hostip.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "easy_handle.h"

namespace {

// Request buffers: the SOCKS4 request with a user id of up to 253 bytes,
// and every SOCKS5 message (at most 3 + 255 + 255 bytes of sub-negotiation,
// 7 + 255 of connect request or reply).
constexpr std::size_t kSocks4Buffer = 262;
constexpr std::size_t kSocks5Buffer = 600;

// SOCKS4 reply status codes.
enum : unsigned char {
  SOCKS4_GRANTED = 90,
  SOCKS4_REJECTED = 91,
  SOCKS4_NO_IDENTD = 92,
  SOCKS4_IDENTD_MISMATCH = 93,
};

// SOCKS5 authentication methods and address types.
enum : unsigned char {
  SOCKS5_AUTH_NONE = 0,
  SOCKS5_AUTH_GSSAPI = 1,
  SOCKS5_AUTH_USERPASS = 2,
  SOCKS5_AUTH_UNACCEPTABLE = 255,
  SOCKS5_ATYP_IPV4 = 1,
  SOCKS5_ATYP_DOMAIN = 3,
  SOCKS5_ATYP_IPV6 = 4,
};

// One write of the whole message on the (blocking) socket, without the TLS
// layer. A short write counts as a failure.
bool send_all(plix_socket_t sock, const void* bytes, std::size_t length) {
  ssize_t sent = send(sock, bytes, length, MSG_NOSIGNAL);
  return sent >= 0 && static_cast<std::size_t>(sent) == length;
}

// The remaining connect time; negative when it is used up.
long connect_time_left(Connection* conn) { return Plix_timeleft(conn, nullptr, true); }

// Resolves the host and writes its first address as four bytes. Returns
// PLIXE_OK, the resolver's failure code, or PLIXE_HOST_UNRESOLVED with the
// "Failed to resolve" text when the first address is not IPv4.
PLIXcode resolve_ipv4(Connection* conn, const char* hostname, int port,
                      PLIXcode resolver_failure, const char* protocol,
                      unsigned char out[4]) {
  EasyHandle* data = conn->owner;
  DnsEntry* dns = nullptr;
  if (Plix_resolv_blocking(conn, hostname, port, &dns) != PLIXRESOLV_RESOLVED)
    return resolver_failure;
  bool found = false;
  if (dns && dns->addr) {
    char text[64];
    unsigned short a[4];
    char rest;
    if (Plix_printable_address(dns->addr, text, sizeof text) &&
        std::sscanf(text, "%hu.%hu.%hu.%hu%c", &a[0], &a[1], &a[2], &a[3], &rest) == 4) {
      for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(a[i]);
      found = true;
    }
  }
  if (dns) Plix_resolv_unlock(data, dns);
  if (!found) {
    Plix_failf(data, "Failed to resolve \"%s\" for %s connect.", hostname, protocol);
    return PLIXE_HOST_UNRESOLVED;
  }
  return PLIXE_OK;
}

// The text of a refused SOCKS4 request.
const char* socks4_refusal(unsigned char status) {
  switch (status) {
    case SOCKS4_REJECTED: return "request rejected or failed.";
    case SOCKS4_NO_IDENTD:
      return "request rejected because SOCKS server cannot connect to identd on "
             "the client.";
    case SOCKS4_IDENTD_MISMATCH:
      return "request rejected because the client program and identd report "
             "different user-ids.";
    default: return "Unknown.";
  }
}

// Waits for the socket in one direction within the connect time; on
// failure reports the matching text and returns its code.
struct WaitTexts {
  const char* failed;
  const char* timed_out;
  const char* error;
  PLIXcode error_code;
};

PLIXcode socks5_wait(Connection* conn, plix_socket_t sock, bool for_read,
                     const WaitTexts& texts) {
  EasyHandle* data = conn->owner;
  long left = connect_time_left(conn);
  int wait_ms = left < 0 ? 0 : static_cast<int>(left > 0x7fffffffL ? 0x7fffffffL : left);
  int ready = for_read ? Plix_socket_ready(sock, PLIX_SOCKET_BAD, wait_ms)
                       : Plix_socket_ready(PLIX_SOCKET_BAD, sock, wait_ms);
  if (ready == -1) {
    Plix_failf(data, "%s", texts.failed);
    return PLIXE_CONNECT_FAILED;
  }
  if (ready == 0) {
    Plix_failf(data, "%s", texts.timed_out);
    return PLIXE_TIMED_OUT;
  }
  if (ready & PLIX_CSELECT_ERR) {
    Plix_failf(data, "%s", texts.error);
    return texts.error_code;
  }
  return PLIXE_OK;
}

// Reads exactly size bytes of a SOCKS5 reply in blocking mode.
bool socks5_read(Connection* conn, plix_socket_t sock, unsigned char* into,
                 ssize_t size) {
  ssize_t got = 0;
  return Plix_blockread_all(conn, sock, reinterpret_cast<char*>(into), size, &got,
                            connect_time_left(conn)) == 0 &&
         got == size;
}

// Sends the user name and password (method 2, RFC 1929) and checks the
// answer. Both lengths are 0 unless a user name and a password are set.
PLIXcode socks5_userpass(Connection* conn, plix_socket_t sock, const char* user,
                         const char* password) {
  EasyHandle* data = conn->owner;
  unsigned char req[kSocks5Buffer];
  std::size_t ulen = 0, plen = 0;
  if (user && password) {
    ulen = std::strlen(user);
    plen = std::strlen(password);
  }
  std::size_t len = 0;
  req[len++] = 1;  // sub-negotiation version
  req[len++] = static_cast<unsigned char>(ulen);
  if (ulen) std::memcpy(req + len, user, ulen);
  len += ulen;
  req[len++] = static_cast<unsigned char>(plen);
  if (plen) std::memcpy(req + len, password, plen);
  len += plen;
  if (!send_all(sock, req, len)) {
    Plix_failf(data, "Failed to send SOCKS5 sub-negotiation request.");
    return PLIXE_CONNECT_FAILED;
  }
  unsigned char reply[2];
  if (!socks5_read(conn, sock, reply, 2)) {
    Plix_failf(data, "Unable to receive SOCKS5 sub-negotiation response.");
    return PLIXE_CONNECT_FAILED;
  }
  if (reply[1] != 0) {
    Plix_failf(data, "User was rejected by the SOCKS5 server (%d %d).", reply[0],
               reply[1]);
    return PLIXE_CONNECT_FAILED;
  }
  return PLIXE_OK;
}

// The length of a SOCKS5 connect reply, known from its first five bytes.
ssize_t socks5_reply_length(const unsigned char* head) {
  switch (head[3]) {
    case SOCKS5_ATYP_DOMAIN: return 7 + head[4];
    case SOCKS5_ATYP_IPV6: return 22;
    default: return 10;
  }
}

}  // namespace

int Plix_blockread_all(Connection* conn, plix_socket_t sock, char* buffer,
                       ssize_t size, ssize_t* got, long timeout_ms) {
  *got = 0;
  ssize_t have = 0;
  while (have < size) {
    long left = timeout_ms - plixx_tvdiff(plixx_tvnow(), conn->created_time);
    if (left <= 0) return -1;
    int wait_ms = static_cast<int>(left > 0x7fffffffL ? 0x7fffffffL : left);
    int ready = Plix_socket_ready(sock, PLIX_SOCKET_BAD, wait_ms);
    if (ready <= 0) return -1;  // the wait failed or timed out
    ssize_t count = 0;
    int rc = Plix_read_plain(sock, buffer + have, static_cast<std::size_t>(size - have),
                             &count);
    if (rc == -1) continue;  // nothing there after all
    if (rc != PLIXE_OK) return rc;
    if (count == 0) return -1;  // the peer closed
    have += count;
  }
  *got = size;
  return 0;
}

PLIXcode Plix_SOCKS4(const char* user, const char* hostname, int remote_port,
                     int sockindex, Connection* conn, bool use_4a) {
  EasyHandle* data = conn->owner;
  const plix_socket_t sock = conn->sockets[sockindex];
  const char* protocol = use_4a ? "SOCKS4a" : "SOCKS4";
  if (connect_time_left(conn) < 0) {
    Plix_failf(data, "Connection time-out");
    return PLIXE_TIMED_OUT;
  }
  if (!user) user = "";
  const std::size_t ulen = std::strlen(user);
  if (ulen > kSocks4MaxUser) {
    // It would not fit the request (and proxies limit user ids likewise).
    Plix_failf(data, "%s user name is too long (%zu bytes, at most %zu).", protocol,
               ulen, kSocks4MaxUser);
    return PLIXE_CONNECT_FAILED;
  }
  plixx_nonblock(sock, false);

  unsigned char req[kSocks4Buffer] = {};
  req[0] = 4;  // version
  req[1] = 1;  // CONNECT
  req[2] = static_cast<unsigned char>((remote_port >> 8) & 0xff);
  req[3] = static_cast<unsigned char>(remote_port & 0xff);
  if (!use_4a) {
    PLIXcode result =
        resolve_ipv4(conn, hostname, remote_port, PLIXE_PROXY_UNRESOLVED, "SOCKS4", req + 4);
    if (result != PLIXE_OK) return result;
  } else {
    req[7] = 1;  // 0.0.0.1: the host name follows the user id
  }
  std::memcpy(req + 8, user, ulen + 1);
  std::size_t len = 8 + ulen + 1;

  // SOCKS4a: the host name goes into the same write when it fits the
  // buffer, else right after the request.
  const char* separate_host = nullptr;
  std::size_t hlen = 0;
  if (use_4a) {
    hlen = std::strlen(hostname) + 1;
    if (len + hlen <= sizeof req) {
      std::memcpy(req + len, hostname, hlen);
      len += hlen;
    } else {
      separate_host = hostname;
    }
  }
  if (!send_all(sock, req, len) ||
      (separate_host && !send_all(sock, separate_host, hlen))) {
    Plix_failf(data, "Failed to send SOCKS4 connect request.");
    return PLIXE_CONNECT_FAILED;
  }

  unsigned char reply[8];
  ssize_t got = 0;
  if (Plix_blockread_all(conn, sock, reinterpret_cast<char*>(reply), 8, &got,
                         connect_time_left(conn)) != 0 ||
      got != 8) {
    Plix_failf(data, "Failed to receive SOCKS4 connect request ack.");
    return PLIXE_CONNECT_FAILED;
  }
  if (reply[0] != 0) {
    Plix_failf(data, "SOCKS4 reply has wrong version, version should be 4.");
    return PLIXE_CONNECT_FAILED;
  }
  if (reply[1] == SOCKS4_GRANTED) {
    Plix_infof(data, "%s request granted.\n", protocol);
    plixx_nonblock(sock, true);
    return PLIXE_OK;
  }
  Plix_failf(data, "Can't complete SOCKS4 connection to %d.%d.%d.%d:%d. (%d), %s",
             reply[4], reply[5], reply[6], reply[7], (reply[2] << 8) | reply[3],
             reply[1], socks4_refusal(reply[1]));
  return PLIXE_CONNECT_FAILED;
}

PLIXcode Plix_SOCKS5(const char* user, const char* password,
                     const char* hostname, int remote_port, int sockindex,
                     Connection* conn) {
  EasyHandle* data = conn->owner;
  const plix_socket_t sock = conn->sockets[sockindex];
  const std::size_t hostname_len = std::strlen(hostname);
  bool resolve_local = conn->proxy_kind != PLIXPROXY_SOCKS5_HOSTNAME;
  if (!resolve_local && hostname_len > kSocks5MaxField) {
    Plix_infof(data,
               "SOCKS5: server resolving disabled for hostnames of length > 255 "
               "[actual len=%zu]\n",
               hostname_len);
    resolve_local = true;
  }
  if (connect_time_left(conn) < 0) {
    Plix_failf(data, "Connection time-out");
    return PLIXE_TIMED_OUT;
  }
  // The one-byte length fields cannot carry longer credentials.
  if ((user && std::strlen(user) > kSocks5MaxField) ||
      (password && std::strlen(password) > kSocks5MaxField)) {
    Plix_failf(data, "SOCKS5 user name or password is too long (at most 255 bytes).");
    return PLIXE_CONNECT_FAILED;
  }

  // The TCP connect may still be under way.
  plixx_nonblock(sock, true);
  PLIXcode result = socks5_wait(conn, sock, false,
                                {"SOCKS5: no connection here", "SOCKS5: connection timeout",
                                 "SOCKS5: error occured during connection",
                                 PLIXE_CONNECT_FAILED});
  if (result != PLIXE_OK) return result;

  unsigned char req[kSocks5Buffer];
  std::size_t len = 0;
  req[len++] = 5;                                   // version
  req[len++] = static_cast<unsigned char>(user ? 2 : 1);  // number of methods
  req[len++] = SOCKS5_AUTH_NONE;
  if (user) req[len++] = SOCKS5_AUTH_USERPASS;
  plixx_nonblock(sock, false);
  if (!send_all(sock, req, len)) {
    Plix_failf(data, "Unable to send initial SOCKS5 request.");
    return PLIXE_CONNECT_FAILED;
  }

  plixx_nonblock(sock, true);
  result = socks5_wait(conn, sock, true,
                       {"SOCKS5 nothing to read", "SOCKS5 read timeout",
                        "SOCKS5 read error occured", PLIXE_RECEIVE_FAILED});
  if (result != PLIXE_OK) return result;
  plixx_nonblock(sock, false);

  unsigned char reply[kSocks5Buffer];
  if (!socks5_read(conn, sock, reply, 2)) {
    Plix_failf(data, "Unable to receive initial SOCKS5 response.");
    return PLIXE_CONNECT_FAILED;
  }
  if (reply[0] != 5) {
    Plix_failf(data, "Received invalid version in initial SOCKS5 response.");
    return PLIXE_CONNECT_FAILED;
  }
  switch (reply[1]) {
    case SOCKS5_AUTH_NONE: break;
    case SOCKS5_AUTH_GSSAPI:
      Plix_failf(data, "SOCKS5 GSSAPI per-message authentication is not supported.");
      return PLIXE_CONNECT_FAILED;
    case SOCKS5_AUTH_USERPASS:
      result = socks5_userpass(conn, sock, user, password);
      if (result != PLIXE_OK) return result;
      break;
    case SOCKS5_AUTH_UNACCEPTABLE:
      if (!user || !*user)
        Plix_failf(data,
                   "No authentication method was acceptable. (It is quite likely "
                   "that the SOCKS5 server wanted a username/password, since none "
                   "was supplied to the server on this connection.)");
      else
        Plix_failf(data, "No authentication method was acceptable.");
      return PLIXE_CONNECT_FAILED;
    default:
      Plix_failf(data, "Undocumented SOCKS5 mode attempted to be used by server.");
      return PLIXE_CONNECT_FAILED;
  }

  len = 0;
  req[len++] = 5;  // version
  req[len++] = 1;  // CONNECT
  req[len++] = 0;  // reserved
  if (!resolve_local) {
    req[len++] = SOCKS5_ATYP_DOMAIN;
    req[len++] = static_cast<unsigned char>(hostname_len);
    std::memcpy(req + len, hostname, hostname_len);
    len += hostname_len;
  } else {
    req[len++] = SOCKS5_ATYP_IPV4;
    result = resolve_ipv4(conn, hostname, remote_port, PLIXE_HOST_UNRESOLVED, "SOCKS5",
                          req + len);
    if (result != PLIXE_OK) return result;
    len += 4;
  }
  req[len++] = static_cast<unsigned char>((remote_port >> 8) & 0xff);
  req[len++] = static_cast<unsigned char>(remote_port & 0xff);
  if (!send_all(sock, req, len)) {
    Plix_failf(data, "Failed to send SOCKS5 connect request.");
    return PLIXE_CONNECT_FAILED;
  }

  // The reply's length depends on its address type: read its head first
  // and then exactly the rest, so that no byte of the tunnelled protocol
  // is taken.
  std::memset(reply, 0, 10);
  const ssize_t head = 5;
  if (!socks5_read(conn, sock, reply, head)) {
    Plix_failf(data, "Failed to receive SOCKS5 connect request ack.");
    return PLIXE_CONNECT_FAILED;
  }
  if (reply[0] != 5) {
    Plix_failf(data, "SOCKS5 reply has wrong version, version should be 5.");
    return PLIXE_CONNECT_FAILED;
  }
  const ssize_t total = socks5_reply_length(reply);
  if (!socks5_read(conn, sock, reply + head, total - head)) {
    Plix_failf(data, "Failed to receive SOCKS5 connect request ack.");
    return PLIXE_CONNECT_FAILED;
  }
  if (reply[1] != 0) {
    Plix_failf(data, "Can't complete SOCKS5 connection to %d.%d.%d.%d:%d. (%d)", reply[4],
               reply[5], reply[6], reply[7], (reply[8] << 8) | reply[9], reply[1]);
    return PLIXE_CONNECT_FAILED;
  }
  plixx_nonblock(sock, true);
  return PLIXE_OK;
}
