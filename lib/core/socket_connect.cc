// Socket connection to resolved addresses, local binding, and the
// poll-based readiness waits.

#include "core/socket_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "core/connection.h"
#include "core/hostip.h"
#include "core/sendf.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "multi_handle.h"

namespace {

// The longest socket address copied for a connect attempt.
constexpr std::size_t kMaxSocketAddress = 256;

// The address record handed to the socket-open callback, with room for
// kMaxSocketAddress bytes of address where plix_sockaddr ends in a plain
// struct sockaddr.
union SocketAddress {
  struct plix_sockaddr head;
  unsigned char raw[offsetof(struct plix_sockaddr, addr) + kMaxSocketAddress];
};

// Outcome of waiting for a non-blocking connect.
enum WaitConnect : int {
  kWaitSelectError = -1,  // the wait itself failed
  kWaitConnected = 0,
  kWaitTimeout = 1,     // still connecting
  kWaitFdsetError = 2,  // the socket reported an error
};

// Whole seconds and microseconds taken apart, as the deadline of a request
// is counted.
long ms_since(const struct timeval& start, const struct timeval& now) {
  // The two guards keep the multiplication by 1000 from overflowing, with a second to spare for
  // the microsecond part. That part may be negative: from 10.900000 to 12.100000 gives 2000 - 800
  // = 1200 ms.
  if (now.tv_sec - start.tv_sec > LONG_MAX / 1000 - 1) return LONG_MAX;
  if (now.tv_sec - start.tv_sec < LONG_MIN / 1000 + 1) return LONG_MIN;
  return (now.tv_sec - start.tv_sec) * 1000L +
         (now.tv_usec - start.tv_usec) / 1000L;
}

int wait_connect(plix_socket_t sock, long timeout_ms) {
  int rc =
      Plix_socket_ready(PLIX_SOCKET_BAD, sock, plixx_ms_int(timeout_ms));
  // -1 must be sorted out before the bit test, because it has every bit set. The error bit is
  // tested before success, since a refused connect can report the socket as writable and failed at
  // once.
  if (rc == -1) return kWaitSelectError;
  if (rc == 0) return kWaitTimeout;
  if (rc & PLIX_CSELECT_ERR) return kWaitFdsetError;
  return kWaitConnected;
}

// True when the socket has no pending error; *error is the pending one.
bool verify_connect(plix_socket_t sock, int* error) {
  // Reading SO_ERROR also clears it, so the reason for a failure can be fetched just once per
  // attempt; callers keep the value handed out through error.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  *error = err;
  return err == 0 || err == EISCONN;
}

// poll() called again after a signal, with the time still left.
int poll_resumed(struct pollfd* fds, nfds_t count, int timeout_ms) {
  const struct timeval start = plixx_tvnow();
  int pending = timeout_ms < 0 ? -1 : timeout_ms;
  int r;
  for (;;) {
    r = poll(fds, count, pending);
    if (r != -1) break;
    int error = errno;
    if (error && error != EINTR) break;
    // Only a positive timeout shrinks. A zero or endless wait is repeated with the same value
    // after a signal, as there is no remaining time to work out.
    if (timeout_ms > 0) {
      pending = plixx_ms_int(
          plixx_ms_left(timeout_ms, plixx_tvdiff(plixx_tvnow(), start)));
      if (pending <= 0) break;
    }
  }
  return r;
}

void set_port(struct sockaddr_storage* sa, unsigned short port) {
  if (sa->ss_family == AF_INET6)
    reinterpret_cast<struct sockaddr_in6*>(sa)->sin6_port = htons(port);
  else
    reinterpret_cast<struct sockaddr_in*>(sa)->sin_port = htons(port);
}

// Binds the socket to the interface option (taken as a host name or
// numeric address of the socket's family) and/or the local port option,
// moving up through the port range while ports are taken.
PLIXcode bind_local(Connection* conn, plix_socket_t sock, int family) {
  EasyHandle* data = conn->owner;
  const char* dev = data->set.str[STRING_DEVICE];
  unsigned short port = static_cast<unsigned short>(data->set.localport);
  // The range counts the first port too. For port 65530 and a range of 10, the limit below leaves
  // 65536 - 65530 = 6 tries, the ports 65530 to 65535, so the 16-bit port never wraps to 0.
  long tries = data->set.localportrange;
  // With neither option set the socket stays unbound, and the system picks the local address and
  // port at connect.
  if (!dev && !port) return PLIXE_OK;
  // The ports end at 65535: a longer range has nothing more to try.
  if (port && tries > 65536L - port) tries = 65536L - port;

  struct sockaddr_storage sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t sa_len = 0;
  auto* si4 = reinterpret_cast<struct sockaddr_in*>(&sa);
  auto* si6 = reinterpret_cast<struct sockaddr_in6*>(&sa);

  if (dev && std::strlen(dev) < 255) {
    // Resolve the text in the socket's own family only.
    const long ipver = data->set.ipver;
    if (family == AF_INET)
      data->set.ipver = PLIX_IPRESOLVE_V4;
    else if (family == AF_INET6)
      data->set.ipver = PLIX_IPRESOLVE_V6;
    DnsEntry* host = nullptr;
    int rc = Plix_resolv_blocking(conn, dev, 0, &host);
    // The handle's own choice is put back before the result is looked at, so the early return
    // below cannot leave the forced family behind.
    data->set.ipver = ipver;
    if (rc != PLIXRESOLV_RESOLVED || !host) {
      Plix_failf(data, "Couldn't bind to '%s'", dev);
      return PLIXE_LOCAL_BIND_FAILED;
    }
    char myhost[256] = "";
    // An address that cannot be printed becomes an empty text, which inet_pton refuses further
    // down.
    if (!Plix_printable_address(host->addr, myhost, sizeof myhost))
      myhost[0] = '\0';
    Plix_infof(data, "Name '%s' family %i resolved to '%s' family %i\n", dev,
               family, myhost, host->addr->family);
    // From here on only the text in myhost is used; host must not be touched once the entry is
    // unlocked.
    Plix_resolv_unlock(data, host);

    if (family == AF_INET6 &&
        inet_pton(AF_INET6, myhost, &si6->sin6_addr) == 1) {
      si6->sin6_family = AF_INET6;
      si6->sin6_port = htons(port);
      sa_len = sizeof(struct sockaddr_in6);
    } else if (family == AF_INET &&
               inet_pton(AF_INET, myhost, &si4->sin_addr) == 1) {
      si4->sin_family = AF_INET;
      si4->sin_port = htons(port);
      sa_len = sizeof(struct sockaddr_in);
    }
    // Otherwise sa_len stays 0 and the bind below fails.
  } else if (family == AF_INET6) {
    // No interface text (an over-long one is ignored): the wildcard address.
    si6->sin6_family = AF_INET6;
    si6->sin6_addr = in6addr_any;
    si6->sin6_port = htons(port);
    sa_len = sizeof(struct sockaddr_in6);
  } else {
    si4->sin_family = AF_INET;
    si4->sin_addr.s_addr = htonl(INADDR_ANY);
    si4->sin_port = htons(port);
    sa_len = sizeof(struct sockaddr_in);
  }

  int error = 0;
  for (;;) {
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sa_len) >= 0) {
      struct sockaddr_storage bound;
      std::memset(&bound, 0, sizeof bound);
      socklen_t size = sizeof bound;
      // The system is asked for the port actually bound, as a requested port of 0 lets it choose
      // one.
      if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&bound), &size) <
          0) {
        error = errno;
        data->info.last_os_errno = error;
        Plix_failf(data, "getsockname() failed with errno %d: %s", error,
                   Plix_strerror(conn, error));
        return PLIXE_LOCAL_BIND_FAILED;
      }
      unsigned short bound_port =
          bound.ss_family == AF_INET6
              ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port)
              : ntohs(reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
      Plix_infof(data, "Local port: %d\n", bound_port);
      conn->bound_local_port = true;
      return PLIXE_OK;
    }
    error = errno;
    // Any bind error moves on to the next port, whatever its errno. Port 5000 with a range of 3
    // tries 5000, 5001 and 5002; a range of 1 or less gives a single try.
    if (--tries > 0) {
      Plix_infof(data, "Bind to local port %d failed, trying next\n", port);
      ++port;
      if (sa_len) set_port(&sa, port);
    } else {
      break;
    }
  }
  data->info.last_os_errno = error;
  Plix_failf(data, "bind failed with errno %d: %s", error,
             Plix_strerror(conn, error));
  return PLIXE_LOCAL_BIND_FAILED;
}

// One connect attempt to one address, waiting at most timeout_ms for it
// (under the multi interface an attempt still in progress is returned).
// Returns the socket or -1; *bind_failed tells that the local binding was
// what failed.
plix_socket_t single_address_connect(Connection* conn, const AddressInfo* ai,
                                     long timeout_ms, bool* connected,
                                     bool* bind_failed) {
  EasyHandle* data = conn->owner;
  *connected = false;
  *bind_failed = false;

  SocketAddress sa;
  std::memset(&sa, 0, sizeof sa);
  // The attempt works on its own copy of the address. Socket creation, binding and connect all
  // read this record rather than ai, so the list element stays unchanged when the scope id is
  // filled in.
  sa.head.family = ai->family;
  sa.head.socktype = conn->socket_type;
  sa.head.protocol = ai->protocol;
  std::size_t length = ai->addrlen;
  if (length > kMaxSocketAddress) length = kMaxSocketAddress;
  sa.head.addrlen = static_cast<unsigned>(length);
  if (ai->addr) std::memcpy(&sa.head.addr, ai->addr, length);

  plix_socket_t sock;
  if (data->set.fopensocket)
    sock = data->set.fopensocket(data->set.opensocket_client,
                                 PLIXSOCKTYPE_IPCXN, &sa.head);
  else
    sock = socket(sa.head.family, sa.head.socktype, sa.head.protocol);
  // bind_failed is still false here, so Plix_connecthost counts a missing socket as a connect
  // failure and not as a binding one.
  if (sock == PLIX_SOCKET_BAD) return PLIX_SOCKET_BAD;

  auto* sa6 = reinterpret_cast<struct sockaddr_in6*>(&sa.head.addr);
  // The length check makes sure the record really holds a whole sockaddr_in6 before the scope id
  // is written. This has to happen ahead of connect, which uses the scope to pick the link for
  // link-local addresses.
  if (sa.head.family == AF_INET6 && conn->ipv6_scope_id &&
      sa.head.addrlen >= sizeof(struct sockaddr_in6))
    sa6->sin6_scope_id = conn->ipv6_scope_id;

  char addr_text[128] = "";
  const void* numeric = nullptr;
  if (sa.head.family == AF_INET)
    numeric = &reinterpret_cast<struct sockaddr_in*>(&sa.head.addr)->sin_addr;
  else if (sa.head.family == AF_INET6)
    numeric = &sa6->sin6_addr;
  if (!numeric ||
      !inet_ntop(sa.head.family, numeric, addr_text, sizeof addr_text))
    addr_text[0] = '\0';
  Plix_infof(data, "  Trying %s... ", addr_text);
  // Both copies take a fixed number of bytes from addr_text, so neither destination may be more
  // than one byte larger than it. The address is recorded before the outcome is known: after a
  // failure, the fields name the last address tried.
  std::memcpy(data->info.ip, addr_text, sizeof data->info.ip - 1);
  data->info.ip[sizeof data->info.ip - 1] = '\0';
  std::memcpy(conn->primary_ip, addr_text, sizeof conn->primary_ip - 1);
  conn->primary_ip[sizeof conn->primary_ip - 1] = '\0';
  conn->over_ipv6 = sa.head.family == AF_INET6;

  if (data->set.tcp_nodelay) {
    int on = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
      Plix_infof(data, "Could not set TCP_NODELAY: %s\n",
                 Plix_strerror(conn, errno));
    else
      Plix_infof(data, "TCP_NODELAY set\n");
  }

  // The application's callback runs before bind and connect, so options that must be set on an
  // unconnected socket still take effect. A nonzero result gives up this address.
  if (data->set.fsockopt &&
      data->set.fsockopt(data->set.sockopt_client, sock, PLIXSOCKTYPE_IPCXN)) {
    close(sock);
    return PLIX_SOCKET_BAD;
  }

  if (bind_local(conn, sock, sa.head.family) != PLIXE_OK) {
    *bind_failed = true;
    close(sock);
    return PLIX_SOCKET_BAD;
  }

  // In non-blocking mode connect returns at once, which lets wait_connect limit the wait to
  // timeout_ms.
  plixx_nonblock(sock, true);

  // 0 equals kWaitConnected, so a socket that is not a stream skips connect and is reported as
  // connected if it has no pending error. Likewise, an immediate connect failure leaves -1, the
  // value of kWaitSelectError, and ends in the failure branch below.
  int rc = 0;
  int error = 0;
  if (conn->socket_type == SOCK_STREAM) {
    rc = connect(sock, &sa.head.addr, sa.head.addrlen);
    if (rc == -1) {
      error = errno;
      if (error == EINPROGRESS || error == EWOULDBLOCK || error == EAGAIN) {
        rc = wait_connect(sock, timeout_ms);
      } else {
        Plix_failf(data, "Failed to connect to %s: %s", addr_text,
                   Plix_strerror(conn, error));
        data->info.last_os_errno = error;
      }
    }
  }

  // This return comes before verify_connect so that a pending error is not consumed here;
  // Plix_is_connected picks it up later.
  if (rc == kWaitTimeout && data->interface_mode == MODE_MULTI) return sock;

  int pending = 0;
  bool no_error = verify_connect(sock, &pending);
  if (rc == kWaitConnected && no_error) {
    *connected = true;
    Plix_infof(data, "connected\n");
    return sock;
  }
  if (rc == kWaitTimeout) {
    Plix_infof(data, "Timeout\n");
  } else {
    // The socket's own error replaces the one from connect: after EINPROGRESS, a refusal is
    // reported as ECONNREFUSED. Without a pending error the earlier value stands.
    if (pending) error = pending;
    data->info.last_os_errno = error;
    Plix_infof(data, "%s\n", Plix_strerror(conn, error));
  }
  close(sock);
  return PLIX_SOCKET_BAD;
}

// Closes the failed socket and, for the main socket, starts a connect to
// each address after the one that failed until one gives a socket. True
// when a new attempt is under way (or done).
bool try_next_address(Connection* conn, int sockindex, bool* connected) {
  // The slot is emptied along with the close, so no later step can use or close the old descriptor
  // if all further attempts fail.
  close(conn->sockets[sockindex]);
  conn->sockets[sockindex] = PLIX_SOCKET_BAD;
  *connected = false;
  if (sockindex != FIRSTSOCKET || !conn->connected_address) return false;
  // connected_address points into the resolved address list, so that list must stay alive until
  // the connect is finished.
  for (const AddressInfo* ai = conn->connected_address->next; ai;
       ai = ai->next) {
    bool bind_failed = false;
    plix_socket_t sock =
        single_address_connect(conn, ai, 0, connected, &bind_failed);
    if (sock != PLIX_SOCKET_BAD) {
      conn->sockets[sockindex] = sock;
      // Remembering the new element makes the next failure continue after it, so the walk only
      // moves forward and comes to an end.
      conn->connected_address = ai;
      return true;
    }
  }
  return false;
}

}  // namespace

long Plix_timeleft(Connection* conn, const struct timeval* nowp,
                   bool duringconnect) {
  const EasyHandle* data = conn->owner;
  const long timeout = data->set.timeout;
  const long connect_timeout = data->set.connecttimeout;
  // Picks the limit. With a timeout of 30000 and a connect timeout of 10000, connecting gets 10000
  // and the rest of the request 30000. With neither set, connecting gets the default of 300000.
  long limit = kDefaultConnectTimeout;
  if (timeout > 0 && (!duringconnect || connect_timeout <= 0)) {
    limit = timeout;
  } else if (duringconnect && connect_timeout > 0) {
    limit =
        (timeout > 0 && timeout < connect_timeout) ? timeout : connect_timeout;
  } else if (!duringconnect) {
    // No limit at all: not a deadline that elapsed time could pass.
    return 0;
  }
  struct timeval now;
  if (!nowp) {
    now = plixx_tvnow();
    nowp = &now;
  }
  return plixx_ms_left(limit, ms_since(data->progress.t_startsingle, *nowp));
}

PLIXcode Plix_connecthost(Connection* conn, const DnsEntry* remotehost,
                          plix_socket_t* sockconn, const AddressInfo** addr,
                          bool* connected) {
  EasyHandle* data = conn->owner;
  // This instant serves both the deadline check and the first subtraction in the loop, so no time
  // is lost or counted twice between them.
  struct timeval before = plixx_tvnow();
  *sockconn = PLIX_SOCKET_BAD;
  *connected = false;
  if (addr) *addr = nullptr;

  long timeout_ms = Plix_timeleft(conn, &before, true);
  if (timeout_ms < 0) {
    Plix_failf(data, "Connection time-out");
    return PLIXE_TIMED_OUT;
  }
  // Under the multi interface the handle is called back by this deadline;
  // the easy interface waits here.
  Plix_expire(data, timeout_ms);

  const int count = Plix_num_addresses(remotehost->addr);
  // The easy interface splits the time evenly: 300000 ms over 3 addresses is 100000 each, and the
  // share is not recalculated when one fails early. The multi interface keeps 0, so an attempt
  // never waits.
  long per_address = 0;
  if (data->interface_mode != MODE_MULTI)
    per_address = count > 0 ? timeout_ms / count : timeout_ms;

  plix_socket_t sock = PLIX_SOCKET_BAD;
  const AddressInfo* current = remotehost->addr;
  // Starts false for an empty list, which then ends as an ordinary connect failure. One attempt
  // that fails for another reason than binding clears it for good.
  bool only_bind_failures = current != nullptr;
  for (; current; current = current->next) {
    bool bind_failed = false;
    sock = single_address_connect(conn, current, per_address, connected,
                                  &bind_failed);
    if (sock != PLIX_SOCKET_BAD) break;
    if (!bind_failed) only_bind_failures = false;
    struct timeval after = plixx_tvnow();
    // Only the latest attempt is subtracted, as before moves along with each round. With 9000 ms
    // left and an attempt of 2000, 7000 remain; a fixed start would take those 2000 off again next
    // time.
    timeout_ms = plixx_ms_left(timeout_ms, plixx_tvdiff(after, before));
    if (timeout_ms < 0) {
      Plix_failf(data, "connect() timed out!");
      return PLIXE_TIMED_OUT;
    }
    before = after;
  }

  if (sock == PLIX_SOCKET_BAD) {
    // A local binding failure has been reported already; it is the reason.
    if (only_bind_failures) return PLIXE_LOCAL_BIND_FAILED;
    Plix_failf(data, "couldn't connect to host");
    return PLIXE_CONNECT_FAILED;
  }
  *sockconn = sock;
  if (addr) *addr = current;
  // Counts sockets obtained, including those whose connect is still in progress under the multi
  // interface.
  data->info.numconnects++;
  return PLIXE_OK;
}

PLIXcode Plix_is_connected(Connection* conn, int sockindex, bool* connected) {
  EasyHandle* data = conn->owner;
  *connected = false;
  if (conn->tcp_connected) {
    *connected = true;
    return PLIXE_OK;
  }
  // The deadline is checked before the socket, so a connect found complete only after the time is
  // up still counts as timed out.
  if (Plix_timeleft(conn, nullptr, true) < 0) {
    Plix_failf(data, "Connection time-out");
    return PLIXE_TIMED_OUT;
  }

  plix_socket_t sock = conn->sockets[sockindex];
  int error = 0;
  switch (wait_connect(sock, 0)) {
    case kWaitConnected:
      // Writable alone does not prove success; the pending error decides, and a failure goes on to
      // the next address.
      if (verify_connect(sock, &error)) {
        *connected = true;
        return PLIXE_OK;
      }
      data->info.last_os_errno = error;
      Plix_infof(data, "Connection failed\n");
      break;
    case kWaitTimeout:
      // Still in progress: success with *connected false tells the caller to ask again.
      return PLIXE_OK;
    case kWaitFdsetError:
      verify_connect(sock, &error);
      data->info.last_os_errno = error;
      Plix_infof(data, "%s\n", Plix_strerror(conn, error));
      break;
    default:
      // errno is saved before the log call, which may change it.
      error = errno;
      Plix_infof(data, "Connection failed\n");
      break;
  }

  if (try_next_address(conn, sockindex, connected)) return PLIXE_OK;
  if (!error) error = errno;
  // Failed attempts inside try_next_address store their own errors, so the value is set again
  // here. The code and the message both name the failure found first in this call.
  data->info.last_os_errno = error;
  Plix_failf(data, "Failed connect to %s:%ld; %s",
             conn->target.name ? conn->target.name : "", conn->connect_port,
             Plix_strerror(conn, error));
  return PLIXE_CONNECT_FAILED;
}

int Plix_wait_ms(int timeout_ms) {
  if (timeout_ms == 0) return 0;
  // An endless sleep is refused, since with no descriptor to watch only a signal could end it.
  if (timeout_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  const struct timeval start = plixx_tvnow();
  int pending = timeout_ms;
  for (;;) {
    int r = poll(nullptr, 0, pending);
    if (r != -1) return r ? -1 : 0;
    int error = errno;
    if (error && error != EINTR) return -1;
    // The rest is measured from the start, so repeated signals do not lengthen the sleep:
    // interrupted after 400 of 1000 ms, it polls for another 600.
    pending = plixx_ms_int(
        plixx_ms_left(timeout_ms, plixx_tvdiff(plixx_tvnow(), start)));
    if (pending <= 0) return 0;
  }
}

int Plix_socket_ready(plix_socket_t readfd, plix_socket_t writefd,
                      int timeout_ms) {
  // Without a socket a negative timeout does not wait for ever but fails with EINVAL, as
  // Plix_wait_ms does.
  if (readfd == PLIX_SOCKET_BAD && writefd == PLIX_SOCKET_BAD)
    return Plix_wait_ms(timeout_ms);

  struct pollfd pfd[2];
  nfds_t count = 0;
  if (readfd != PLIX_SOCKET_BAD) {
    pfd[count].fd = readfd;
    pfd[count].events = POLLRDNORM | POLLIN | POLLRDBAND | POLLPRI;
    pfd[count].revents = 0;
    ++count;
  }
  if (writefd != PLIX_SOCKET_BAD) {
    pfd[count].fd = writefd;
    pfd[count].events = POLLOUT;
    pfd[count].revents = 0;
    ++count;
  }

  int r = poll_resumed(pfd, count, timeout_ms);
  if (r < 0) return -1;
  if (r == 0) return 0;

  int ready = 0;
  // Results are read in the order the records were filled, read socket first. When only the write
  // socket was asked for, its record is the first.
  int index = 0;
  if (readfd != PLIX_SOCKET_BAD) {
    short revents = pfd[index++].revents;
    // A closed peer (hang-up) reads as end of stream.
    if (revents & (POLLRDNORM | POLLIN | POLLERR | POLLHUP))
      ready |= PLIX_CSELECT_IN;
    // Urgent data is reported through the error bit, which can be set together with
    // PLIX_CSELECT_IN.
    if (revents & (POLLRDBAND | POLLPRI | POLLNVAL)) ready |= PLIX_CSELECT_ERR;
  }
  if (writefd != PLIX_SOCKET_BAD) {
    short revents = pfd[index].revents;
    if (revents & POLLOUT) ready |= PLIX_CSELECT_OUT;
    // Unlike on the read side, a hang-up is an error here. A refused connect showing POLLOUT and
    // POLLERR gives 2 | 4 = 6, which wait_connect turns into kWaitFdsetError.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) ready |= PLIX_CSELECT_ERR;
  }
  return ready;
}

int Plix_poll(struct pollfd* ufds, unsigned int nfds, int timeout_ms) {
  bool any_socket = false;
  if (ufds) {
    for (unsigned int i = 0; i < nfds; ++i) {
      if (ufds[i].fd != PLIX_SOCKET_BAD) {
        any_socket = true;
        break;
      }
    }
  }
  // On this path the records are not touched, so their revents keep whatever the caller left
  // there. In a mixed array poll itself skips the negative descriptors.
  if (!any_socket) return Plix_wait_ms(timeout_ms);
  return poll_resumed(ufds, nfds, timeout_ms);
}

int plixx_nonblock(plix_socket_t sock, bool nonblock) {
  // The current flags are read first so that changing this one keeps the others; if reading fails,
  // nothing is set.
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return flags;
  if (nonblock)
    flags |= O_NONBLOCK;
  else
    flags &= ~O_NONBLOCK;
  return fcntl(sock, F_SETFL, flags);
}

char* Plix_if2ip(const char*, char*) { return nullptr; }
