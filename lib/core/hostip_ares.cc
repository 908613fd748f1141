// Asynchronous name lookups on c-ares, in the "hosts file, then DNS" order
// with the servers of PLIXOPT_DNS_SERVERS (or the system's). The channels
// are made on the first lookup that needs them and kept: a handle used
// alone owns one set, a multi handle one set per server list its handles
// ask for, shared among them, so that resolv.conf is read and the query
// socket opened once for all of them. c-ares reads the hosts file anew for
// every lookup; instead, a name the file cannot answer (hostip_hosts.h)
// goes to a channel that asks DNS only, with the same result, and only the
// others to a channel that reads the file first. Results are asked
// unsorted and put in c-ares's order here (hostip_sort.h), which spares
// the probing for answers of one address.
//
// A lookup that does not complete at once stays with its connection as a
// ResolverQuery until the easy loop waits it out or the multi loop sees it
// finish; on a shared channel, whichever handle drives the channel
// finishes the others' lookups too and wakes their handles through the
// multi handle's timer. No signals and no process-wide state apart from
// the one-time library set-up, so separate handles (and separate multi
// handles) may resolve in separate threads.

#ifdef PLIX_USE_CARES

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/connection.h"
#include "core/hostip.h"
#include "core/hostip_hosts.h"
#include "core/hostip_sort.h"
#include "core/sendf.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "multi_handle.h"
#include "share.h"
#include "support/memory.h"

namespace {


}  // namespace

// The channels for one server list and what they were made with.
struct ResolverChannel {
  ares_channel channel;        // DNS only: names the hosts file has not
  ares_channel files_channel;  // hosts file, then DNS; made when needed
  HostsNames hosts;         // the hosts file's names
  char* servers;            // owned copy of the server list, null = system's
  bool ipv6;                // IPv6 sockets could be opened when it was made
  bool shared;              // a multi handle's, used by all its handles
  // The resolver configuration file as it was when the channels were set
  // up; a shared record is retired (kept for the lookups already on it,
  // used for no new one) once the file has changed.
  FileStamp resolv_conf;
  bool retired;
  ResolverQuery* waiting;   // the lookups handles wait for (not owned)
  unsigned long polls;      // times its sockets were polled for lookups
  ResolverChannel* next;    // the multi handle's next channel
};

struct ResolverQuery {
  ares_channel channel;   // the channel it was started on
  bool shared;            // that channel is a multi handle's
  // On the record's list of waited-for lookups while a handle waits.
  ResolverChannel* record;
  ResolverQuery* prev;
  ResolverQuery* next;
  unsigned long polls_seen; // the record's polls when it last looked
  // The connection waiting for it; null once the connection gave it up
  // while the channel still runs it (the channel's callback frees it).
  Connection* conn;
  bool driving;           // its own handle drives the channel right now
  char* hostname;         // owned
  int port;
  int socktype;           // the connection's socket type
  bool done;              // the channel has called back
  int status;             // its ARES_* status
  AddressInfo* result;    // the copied addresses until they are cached
  bool limited;           // deadline is set
  struct timeval deadline;
};

namespace {

// The hosts file c-ares reads.
constexpr char kHostsPath[] = "/etc/hosts";
// The resolver configuration the channels are set up from (tests point
// it elsewhere).
std::atomic<const char*> g_resolv_conf{"/etc/resolv.conf"};

std::once_flag g_library_once;
int g_library_status = ARES_ENOTINITIALIZED;

// c-ares allocates through the library's memory functions.
void* resolver_malloc(std::size_t size) { return Plix_cmalloc(size); }
void resolver_free(void* block) { Plix_cfree(block); }
void* resolver_realloc(void* block, std::size_t size) {
  return Plix_crealloc(block, size);
}

bool library_ready() {
  std::call_once(g_library_once, [] {
    g_library_status = ares_library_init_mem(ARES_LIB_INIT_ALL, resolver_malloc,
                                             resolver_free, resolver_realloc);
  });
  return g_library_status == ARES_SUCCESS;
}

bool same_text(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

void link_waiting(ResolverChannel* record, ResolverQuery* query) {
  query->record = record;
  query->polls_seen = record->polls;
  query->prev = nullptr;
  query->next = record->waiting;
  if (record->waiting) record->waiting->prev = query;
  record->waiting = query;
}

void unlink_waiting(ResolverQuery* query) {
  ResolverChannel* record = query->record;
  if (!record) return;
  if (query->prev)
    query->prev->next = query->next;
  else
    record->waiting = query->next;
  if (query->next) query->next->prev = query->prev;
  query->record = nullptr;
  query->prev = query->next = nullptr;
}

// Called by a channel when it opens or closes a socket or wants other
// events on it. The handles waiting on the record's channels know only
// the sockets they were last told about: each is woken to look again, so
// that none goes on watching a socket that is gone (or whose number is
// already another connection's) or misses a new one.
void sockets_changed(void* arg, ares_socket_t, int, int) {
  auto* record = static_cast<ResolverChannel*>(arg);
  for (ResolverQuery* query = record->waiting; query; query = query->next)
    if (!query->driving && query->conn) Plix_expire(query->conn->owner, 1);
}

void destroy_channel(ResolverChannel* record) {
  if (!record) return;
  // Lookups still waited for stay with their connections, done with
  // ARES_EDESTRUCTION below.
  while (record->waiting) unlink_waiting(record->waiting);
  // Calls back every lookup still on them.
  if (record->channel) ares_destroy(record->channel);
  if (record->files_channel) ares_destroy(record->files_channel);
  Plix_hosts_clear(&record->hosts);
  Plix_cfree(record->servers);
  Plix_cfree(record);
}

bool ipv6_usable() {
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe < 0) return false;
  close(probe);
  return true;
}

// Sets up one c-ares channel of the record with the lookup order and the
// server list (null = the system's).
PLIXcode init_channel(EasyHandle* data, ResolverChannel* record, const char* order,
                      ares_channel* out) {
  const char* servers = record->servers;
  *out = nullptr;
  if (!library_ready()) return PLIXE_INIT_FAILED;
  struct ares_options options;
  std::memset(&options, 0, sizeof options);
  char lookups[4];
  std::snprintf(lookups, sizeof lookups, "%s", order);
  options.lookups = lookups;
  options.sock_state_cb = sockets_changed;
  options.sock_state_cb_data = record;
  char resolv_conf[256];
  std::snprintf(resolv_conf, sizeof resolv_conf, "%s", g_resolv_conf.load());
  options.resolvconf_path = resolv_conf;
  ares_channel channel = nullptr;
  int rc = ares_init_options(&channel, &options,
                             ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF);
  if (rc == ARES_SUCCESS && servers) {
    rc = ares_set_servers_ports_csv(channel, servers);
    if (rc != ARES_SUCCESS) {
      ares_destroy(channel);
      if (rc != ARES_ENOMEM) {
        Plix_failf(data, "Bad DNS server list '%s'", servers);
        return PLIXE_BAD_ARGUMENT;
      }
    }
  }
  if (rc == ARES_ENOMEM) return PLIXE_NO_MEMORY;
  if (rc != ARES_SUCCESS) {
    Plix_failf(data, "Could not set up the name resolver: %s", ares_strerror(rc));
    return PLIXE_INIT_FAILED;
  }
  *out = channel;
  return PLIXE_OK;
}

// Makes the channel record for the server list (null = the system's).
PLIXcode make_channel(EasyHandle* data, const char* servers, ResolverChannel** out) {
  *out = nullptr;
  auto* record = static_cast<ResolverChannel*>(Plix_ccalloc(1, sizeof(ResolverChannel)));
  if (!record) return PLIXE_NO_MEMORY;
  if (servers) {
    record->servers = plix::dup_text(servers);
    if (!record->servers) {
      Plix_cfree(record);
      return PLIXE_NO_MEMORY;
    }
  }
  // Taken first: a change while the channel reads the file shows later.
  record->resolv_conf = Plix_file_stamp(g_resolv_conf.load());
  PLIXcode code = init_channel(data, record, "b", &record->channel);
  if (code != PLIXE_OK) {
    destroy_channel(record);
    return code;
  }
  // Probed once per channel instead of once per lookup.
  record->ipv6 = ipv6_usable();
  Plix_hosts_init(&record->hosts, kHostsPath);
  *out = record;
  return PLIXE_OK;
}

// The channel for a lookup of the name on the record.
PLIXcode lookup_channel(EasyHandle* data, ResolverChannel* record, const char* hostname,
                        ares_channel* out) {
  if (!Plix_hosts_may_answer(&record->hosts, hostname)) {
    *out = record->channel;
    return PLIXE_OK;
  }
  if (!record->files_channel) {
    PLIXcode code = init_channel(data, record, "fb", &record->files_channel);
    if (code != PLIXE_OK) return code;
  }
  *out = record->files_channel;
  return PLIXE_OK;
}

// The channel for the handle's next lookup: under a multi handle the one
// it shares for the handle's server list, else the handle's own, made
// (again) when there is none yet or the server option has changed since.
PLIXcode channel_for(EasyHandle* data, ResolverChannel** out) {
  const char* servers = data->set.str[STRING_DNS_SERVERS];
  if (MultiHandle* multi = data->multi) {
    for (ResolverChannel* record = multi->resolvers; record; record = record->next) {
      if (record->retired || !same_text(servers, record->servers)) continue;
      // A multi handle may live long: a changed configuration (new name
      // servers after a network change, say) is taken up by the next
      // lookup, as a handle of its own would have done.
      if (!Plix_same_file_stamp(record->resolv_conf, Plix_file_stamp(g_resolv_conf.load()))) {
        record->retired = true;
        continue;
      }
      *out = record;
      return PLIXE_OK;
    }
    PLIXcode code = make_channel(data, servers, out);
    if (code != PLIXE_OK) return code;
    (*out)->shared = true;
    (*out)->next = multi->resolvers;
    multi->resolvers = *out;
    return PLIXE_OK;
  }
  auto* own = static_cast<ResolverChannel*>(data->resolver);
  if (own && !same_text(servers, own->servers)) {
    destroy_channel(own);
    own = nullptr;
    data->resolver = nullptr;
  }
  if (!own) {
    PLIXcode code = make_channel(data, servers, &own);
    if (code != PLIXE_OK) return code;
    data->resolver = own;
  }
  *out = own;
  return PLIXE_OK;
}

void free_query(ResolverQuery* query) {
  unlink_waiting(query);
  Plix_freeaddrinfo(query->result);
  Plix_cfree(query->hostname);
  Plix_cfree(query);
}

// Copies c-ares's result into an AddressInfo list; null when out of memory.
AddressInfo* copy_result(const struct ares_addrinfo* result, int socktype,
                         bool* no_memory) {
  AddressInfo* head = nullptr;
  AddressInfo** tail = &head;
  *no_memory = false;
  for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
    if (!node->ai_addr || node->ai_addrlen == 0) continue;
    auto* copy = static_cast<AddressInfo*>(Plix_ccalloc(1, sizeof(AddressInfo)));
    if (!copy) {
      *no_memory = true;
      break;
    }
    *tail = copy;
    tail = &copy->next;
    copy->flags = node->ai_flags;
    copy->family = node->ai_family;
    copy->socktype = node->ai_socktype ? node->ai_socktype : socktype;
    copy->protocol = node->ai_protocol;
    copy->addr = static_cast<struct sockaddr*>(Plix_cmalloc(node->ai_addrlen));
    if (!copy->addr) {
      *no_memory = true;
      break;
    }
    std::memcpy(copy->addr, node->ai_addr, node->ai_addrlen);
    copy->addrlen = node->ai_addrlen;
  }
  if (*no_memory) {
    Plix_freeaddrinfo(head);
    return nullptr;
  }
  return head;
}

// Called by the channel when the lookup ends, also when it is cancelled or
// the channel destroyed. A lookup its connection gave up is freed; one
// finished while another handle drove the shared channel wakes its own
// handle, which may wait on no socket any more.
void lookup_done(void* arg, int status, int, struct ares_addrinfo* result) {
  auto* query = static_cast<ResolverQuery*>(arg);
  if (!query->conn) {
    if (result) ares_freeaddrinfo(result);
    free_query(query);
    return;
  }
  query->done = true;
  query->status = status;
  if (status == ARES_SUCCESS && result) {
    bool no_memory = false;
    query->result = copy_result(result, query->socktype, &no_memory);
    if (no_memory)
      query->status = ARES_ENOMEM;
    else if (!query->result)
      query->status = ARES_ENODATA;
    else
      Plix_sort_addresses(&query->result);
  } else if (status == ARES_SUCCESS) {
    query->status = ARES_ENODATA;
  }
  if (result) ares_freeaddrinfo(result);
  if (!query->driving && status != ARES_EDESTRUCTION)
    Plix_expire(query->conn->owner, 1);
}

// Moves the finished lookup's addresses into the cache. Returns a
// PLIXRESOLV_* code; the query is freed and detached.
int finish(Connection* conn, DnsEntry** entry) {
  EasyHandle* data = conn->owner;
  ResolverQuery* query = conn->resolver_query;
  conn->resolver_query = nullptr;
  int rc = PLIXRESOLV_ERROR;
  if (query->status == ARES_SUCCESS) {
    Plix_dns_lock(data);
    DnsEntry* dns = Plix_cache_addr(data, query->result, query->hostname, query->port);
    Plix_dns_unlock(data);
    if (dns) {
      query->result = nullptr;  // the cache owns it now
      *entry = dns;
      rc = PLIXRESOLV_RESOLVED;
    } else {
      rc = PLIXRESOLV_NO_MEMORY;
    }
  } else if (query->status == ARES_ENOMEM) {
    rc = PLIXRESOLV_NO_MEMORY;
  } else {
    Plix_infof(data, "getaddrinfo(3) failed for %s:%d\n", query->hostname,
               query->port);
  }
  free_query(query);
  return rc;
}

PLIXcode result_code(int rc) {
  switch (rc) {
    case PLIXRESOLV_RESOLVED: return PLIXE_OK;
    case PLIXRESOLV_NO_MEMORY: return PLIXE_NO_MEMORY;
    default: return PLIXE_HOST_UNRESOLVED;
  }
}

// Milliseconds until the channel wants to handle a time-out (at most
// `longest`), and until the query's own deadline.
long next_wait(const ResolverQuery* query, long longest) {
  struct timeval limit;
  limit.tv_sec = longest / 1000;
  limit.tv_usec = (longest % 1000) * 1000;
  struct timeval tv;
  struct timeval* next = ares_timeout(query->channel, &limit, &tv);
  long wait = next ? static_cast<long>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000)
                   : longest;
  if (query->limited) {
    long left = plixx_tvdiff(query->deadline, plixx_tvnow());
    if (left < wait) wait = left;
  }
  return wait < 0 ? 0 : wait;
}

bool deadline_passed(const ResolverQuery* query) {
  return query->limited && plixx_tvdiff(query->deadline, plixx_tvnow()) <= 0;
}

// Waits up to wait_ms for the channel's sockets and lets the channel read,
// write and handle its time-outs.
void drive(ResolverQuery* query, long wait_ms) {
  query->driving = true;
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(query->channel, socks, ARES_GETSOCK_MAXNUM);
  struct pollfd fds[ARES_GETSOCK_MAXNUM];
  nfds_t count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (!events) break;
    fds[count].fd = socks[i];
    fds[count].events = events;
    fds[count].revents = 0;
    ++count;
  }
  int ready = poll(count ? fds : nullptr, count, static_cast<int>(wait_ms));
  for (nfds_t i = 0; ready > 0 && i < count; ++i) {
    if (!fds[i].revents) continue;
    ares_socket_t readable =
        (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
    ares_socket_t writable = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
    ares_process_fd(query->channel, readable, writable);
  }
  // Time-outs and retries.
  ares_process_fd(query->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  query->driving = false;
}

// Ends a lookup whose limit has passed.
PLIXcode time_out(Connection* conn) {
  Plix_failf(conn->owner, "name lookup timed out");
  Plix_resolver_cancel(conn);
  return PLIXE_TIMED_OUT;
}

// Asks the multi interface to call again when the channel or the limit
// needs attention.
void arm_timer(Connection* conn) {
  long wait = next_wait(conn->resolver_query, 1000);
  Plix_expire(conn->owner, wait > 0 ? wait : 1);
}

}  // namespace

int Plix_resolver_start(Connection* conn, const char* hostname, int port,
                        DnsEntry** entry) {
  EasyHandle* data = conn->owner;
  *entry = nullptr;
  ResolverChannel* record = nullptr;
  ares_channel channel = nullptr;
  PLIXcode code = channel_for(data, &record);
  if (code == PLIXE_OK) code = lookup_channel(data, record, hostname, &channel);
  if (code != PLIXE_OK)
    return code == PLIXE_NO_MEMORY ? PLIXRESOLV_NO_MEMORY : PLIXRESOLV_ERROR;
  // One lookup per connection at a time: a finished one left behind goes.
  Plix_resolver_cancel(conn);

  auto* query = static_cast<ResolverQuery*>(Plix_ccalloc(1, sizeof(ResolverQuery)));
  if (!query) return PLIXRESOLV_NO_MEMORY;
  query->hostname = plix::dup_text(hostname);
  if (!query->hostname) {
    Plix_cfree(query);
    return PLIXRESOLV_NO_MEMORY;
  }
  query->channel = channel;
  query->shared = record->shared;
  query->conn = conn;
  query->port = port;
  query->socktype = conn->socket_type;

  // The same family choice and numeric-host rule as the synchronous lookup.
  int family = AF_UNSPEC;
  if (data->set.ipver == PLIX_IPRESOLVE_V4)
    family = AF_INET;
  else if (data->set.ipver == PLIX_IPRESOLVE_V6)
    family = AF_INET6;
  if (family != AF_INET && !record->ipv6) family = AF_INET;
  struct ares_addrinfo_hints hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = conn->socket_type;
  // Sorted here once copied (hostip_sort.h): the same order, without the
  // probes for an answer of one address.
  hints.ai_flags = ARES_AI_NOSORT;
  unsigned char parsed[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, hostname, parsed) == 1 ||
      inet_pton(AF_INET6, hostname, parsed) == 1)
    hints.ai_flags |= ARES_AI_NUMERICHOST;
  char service[16];
  const char* service_text = nullptr;
  if (port) {
    std::snprintf(service, sizeof service, "%d", port);
    service_text = service;
    // A number: no reading of the services database per lookup.
    hints.ai_flags |= ARES_AI_NUMERICSERV;
  }

  conn->resolver_query = query;
  query->driving = true;
  ares_getaddrinfo(channel, hostname, service_text, &hints, lookup_done, query);
  query->driving = false;
  // Numeric addresses, the hosts file and early failures call back at once.
  if (query->done) return finish(conn, entry);
  link_waiting(record, query);
  return PLIXRESOLV_PENDING;
}

void Plix_resolver_set_limit(Connection* conn, long timeout_ms) {
  ResolverQuery* query = conn->resolver_query;
  if (!query) return;
  if (timeout_ms > 0) {
    query->limited = true;
    query->deadline = plixx_tvnow();
    query->deadline.tv_sec += timeout_ms / 1000;
    query->deadline.tv_usec += (timeout_ms % 1000) * 1000;
    if (query->deadline.tv_usec >= 1000000) {
      query->deadline.tv_sec += 1;
      query->deadline.tv_usec -= 1000000;
    }
  }
  arm_timer(conn);
}

PLIXcode Plix_is_resolved(Connection* conn, DnsEntry** entry) {
  *entry = nullptr;
  ResolverQuery* query = conn->resolver_query;
  if (!query) return PLIXE_HOST_UNRESOLVED;
  ResolverChannel* record = query->record;
  if (!query->done && record && record->polls != query->polls_seen && !conn->socket_events) {
    // Another handle polled the shared sockets since this one last looked
    // (most likely in the same pass over the handles): what came was read
    // and this lookup is not done. Polling again finds nothing new that
    // the application's wait would not bring back at once; only the
    // channel's time-outs are handled.
    query->polls_seen = record->polls;
    query->driving = true;
    ares_process_fd(query->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    query->driving = false;
  } else if (!query->done || (conn->socket_events && record)) {
    // Also when this lookup is done already but the application saw the
    // shared socket ready on its behalf: what came is for the others.
    drive(query, 0);
    if (record) query->polls_seen = ++record->polls;
  }
  if (query->done) return result_code(finish(conn, entry));
  if (deadline_passed(query)) return time_out(conn);
  arm_timer(conn);
  return PLIXE_OK;
}

PLIXcode Plix_wait_for_resolv(Connection* conn, DnsEntry** entry) {
  *entry = nullptr;
  ResolverQuery* query = conn->resolver_query;
  if (!query) return PLIXE_HOST_UNRESOLVED;
  while (!query->done) {
    if (deadline_passed(query)) return time_out(conn);
    drive(query, next_wait(query, 1000));
  }
  return result_code(finish(conn, entry));
}

int Plix_resolv_getsock(Connection* conn, plix_socket_t* socks, int numsocks) {
  ResolverQuery* query = conn->resolver_query;
  if (!query || query->done) return 0;
  ares_socket_t own[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(query->channel, own, ARES_GETSOCK_MAXNUM);
  int mask = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM && i < numsocks; ++i) {
    bool readable = ARES_GETSOCK_READABLE(bits, i);
    bool writable = ARES_GETSOCK_WRITABLE(bits, i);
    if (!readable && !writable) break;
    socks[i] = own[i];
    if (readable) mask |= 1 << i;
    if (writable) mask |= 1 << (16 + i);
  }
  return mask;
}

void Plix_resolver_cancel(Connection* conn) {
  ResolverQuery* query = conn->resolver_query;
  if (!query) return;
  conn->resolver_query = nullptr;
  if (query->done) {
    free_query(query);
    return;
  }
  // Given up: the channel's callback frees the record. A handle's own
  // channel runs no other lookup, so cancelling all of it ends this one
  // now; a shared one runs the others' lookups, and this one ends when its
  // answer or its last time-out comes, or with the channel.
  unlink_waiting(query);
  query->conn = nullptr;
  if (!query->shared) ares_cancel(query->channel);
}

void Plix_resolver_cleanup(EasyHandle* data) {
  destroy_channel(static_cast<ResolverChannel*>(data->resolver));
  data->resolver = nullptr;
}

void Plix_resolver_use_resolv_conf(const char* path) {
  g_resolv_conf = path ? path : "/etc/resolv.conf";
}

void Plix_resolver_multi_cleanup(MultiHandle* multi) {
  while (ResolverChannel* record = multi->resolvers) {
    multi->resolvers = record->next;
    destroy_channel(record);
  }
}

namespace {

// Whether text[0..length) is a dotted-quad IPv4 address without leading
// zeros, optionally followed by ":port" (1 to 65535, no leading zero).
bool plain_ipv4_server(const char* text, std::size_t length) {
  std::size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= length || text[i] != '.') return false;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < length && i - start < 3 && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    if (i == start || value > 255 || (text[start] == '0' && i - start > 1)) return false;
  }
  if (i == length) return true;
  if (text[i++] != ':' || i == length || text[i] == '0' || length - i > 5) return false;
  unsigned long port = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  return port <= 65535;
}

// Whether the list is one or more such IPv4 servers separated by single
// commas: a list c-ares always takes, so that checking it needs no channel
// (whose set-up and tear-down cost more than many lookups).
bool plain_ipv4_list(const char* servers) {
  const char* start = servers;
  for (;;) {
    const char* comma = std::strchr(start, ',');
    const std::size_t length = comma ? static_cast<std::size_t>(comma - start)
                                     : std::strlen(start);
    if (!plain_ipv4_server(start, length)) return false;
    if (!comma) return true;
    start = comma + 1;
  }
}

}  // namespace

PLIXcode Plix_resolver_check_servers(EasyHandle* data, const char* servers) {
  if (plain_ipv4_list(servers)) return PLIXE_OK;
  if (!library_ready()) return PLIXE_INIT_FAILED;
  // A channel of its own parses the list exactly as the lookups will. It
  // is given every setting resolv.conf could give, so that it reads no
  // file: it never sends a query.
  struct ares_options options;
  std::memset(&options, 0, sizeof options);
  char lookups[] = "b";
  options.lookups = lookups;
  options.ndots = 1;
  options.timeout = 5000;
  options.tries = 1;
  ares_channel channel = nullptr;
  int rc = ares_init_options(&channel, &options,
                             ARES_OPT_LOOKUPS | ARES_OPT_SERVERS | ARES_OPT_DOMAINS |
                                 ARES_OPT_SORTLIST | ARES_OPT_NDOTS |
                                 ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc == ARES_SUCCESS) {
    rc = ares_set_servers_ports_csv(channel, servers);
    ares_destroy(channel);
  }
  if (rc == ARES_SUCCESS) return PLIXE_OK;
  if (rc == ARES_ENOMEM) return PLIXE_NO_MEMORY;
  Plix_failf(data, "Bad DNS server list '%s'", servers);
  return PLIXE_BAD_ARGUMENT;
}

const char* Plix_resolver_version(int* number) {
  return ares_version(number);
}

#endif  // PLIX_USE_CARES
