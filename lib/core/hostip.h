#ifndef PLIX_LIB_CORE_HOSTIP_H
#define PLIX_LIB_CORE_HOSTIP_H
// Name resolution and the DNS cache. Host names are resolved either
// asynchronously on c-ares (PLIX_USE_CARES: a handle used alone owns one
// resolver channel, a multi handle one per server list shared by its
// handles; a pending lookup belongs to its connection and is driven by the
// easy or multi loop) or synchronously with getaddrinfo, bounded by SIGALRM
// (one such lookup at a time per process). The results are copied into
// AddressInfo lists owned by the library and cached per "host:port" in a
// DnsEntry with a time stamp and a use count. A cache is private to a
// handle, owned by a multi or share handle, or the process-wide one. Used
// by connection set-up, local binding, SOCKS and FTP.

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <ctime>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;
struct HashTable;
struct MultiHandle;

// The library's copy of one getaddrinfo result element. Every part is
// allocated through the memory functions; lists are freed with
// Plix_freeaddrinfo.
struct AddressInfo {
  int flags;
  int family;
  int socktype;
  int protocol;
  socklen_t addrlen;
  char* canonname;        // owned copy or null
  struct sockaddr* addr;  // owned copy of addrlen bytes
  AddressInfo* next;
};

// One cached lookup result.
struct DnsEntry {
  AddressInfo* addr;      // owned address list
  std::time_t timestamp;  // when the entry was last stored or refreshed
  long inuse;             // users holding the entry; never pruned while > 0
  bool pinned;            // from PLIXOPT_RESOLVE: never expires
};

// A lookup in progress on the asynchronous resolver (hostip_ares.cc).
struct ResolverQuery;

// Results of Plix_resolv and Plix_resolv_timeout.
enum : int {
  PLIXRESOLV_TIMEDOUT = -2,
  PLIXRESOLV_ERROR = -1,
  PLIXRESOLV_RESOLVED = 0,
  PLIXRESOLV_PENDING = 1,   // the lookup goes on: Plix_is_resolved or
                            // Plix_wait_for_resolv finish it
  PLIXRESOLV_NO_MEMORY = -3,
};

// Number of buckets of every DNS cache.
constexpr int kDnsCacheBuckets = 7;

// Creates an empty DNS cache; null when out of memory.
HashTable* Plix_mk_dnscache();

// The process-wide cache, created on first use (null when out of memory),
// and its destruction at global clean-up.
HashTable* Plix_global_host_cache_init();
void Plix_global_host_cache_dtor();

// Resolves host:port through the handle's cache. On success (0) *entry is
// set and its use count has been increased for the caller, who releases it
// with Plix_resolv_unlock; on failure (-1, or -3 when the asynchronous
// resolver runs out of memory) *entry is null. With the asynchronous
// resolver a lookup that cannot complete at once returns 1 (pending) and
// stays attached to the connection.
int Plix_resolv(Connection* conn, const char* hostname, int port,
                DnsEntry** entry);

// Plix_resolv bounded by timeout_ms (0 = no limit). The asynchronous
// resolver keeps the limit, to the millisecond, with the pending lookup.
// The synchronous one uses an alarm of whole seconds (no limit when
// PLIXOPT_NO_SIGNALS is set) and returns -2 (timed out) at once for a limit
// below one second; an alarm the application had set is re-armed with what
// is left of it. Returns 0, 1, -1, -2 or -3.
int Plix_resolv_timeout(Connection* conn, const char* hostname, int port,
                        DnsEntry** entry, long timeout_ms);

// Releases one use of an entry obtained from Plix_resolv.
void Plix_resolv_unlock(EasyHandle* data, DnsEntry* entry);

// Stores an address list under host:port and returns the entry with its
// use count increased and its time stamp set to now. When the key is
// already cached, the list is freed and the cached entry is used. Null when
// out of memory; the list is then still the caller's.
// Locks (and unlocks) the handle's DNS cache where others may share it: a
// share handle's lock, or the global cache's.
void Plix_dns_lock(EasyHandle* data);
void Plix_dns_unlock(EasyHandle* data);

DnsEntry* Plix_cache_addr(EasyHandle* data, AddressInfo* addr,
                          const char* hostname, int port);

// Removes the expired entries that nobody uses from the handle's cache.
void Plix_hostcache_prune(EasyHandle* data);

// Plix_resolv that waits for a pending lookup (no limit beyond the
// resolver's own), for the resolving done in the middle of a protocol
// step: SOCKS, FTP data connections, local binding. Returns 0, -1 or -3.
int Plix_resolv_blocking(Connection* conn, const char* hostname, int port,
                         DnsEntry** entry);

// Applies PLIXOPT_RESOLVE to the handle's cache before a transfer:
// "host:port:address" entries are stored (pinned), "-host:port" entries
// removed. A malformed entry fails with PLIXE_BAD_ARGUMENT.
PLIXcode Plix_load_resolve_list(EasyHandle* data);

// Looks the host up with the handle's IP-version choice and the
// connection's socket type; null on failure. *waitp is always 0: lookups
// complete at once.
AddressInfo* Plix_getaddrinfo(Connection* conn, const char* hostname, int port,
                              int* waitp);

// getaddrinfo with the result copied into an AddressInfo list (*result,
// null on failure). Returns getaddrinfo's code; EAI_MEMORY when a copy
// cannot be allocated.
int Plix_getaddrinfo_ex(const char* node, const char* service,
                        const struct addrinfo* hints, AddressInfo** result);

// Frees a whole list; null is ignored.
void Plix_freeaddrinfo(AddressInfo* list);

// 1 when the address family the handle asks for can be used, else 0.
int Plix_ipvalid(EasyHandle* data);

// The number of elements of a list.
int Plix_num_addresses(const AddressInfo* list);

// Writes the numeric text of an IPv4 or IPv6 element into buf; returns buf,
// or null for another family or when it does not fit.
const char* Plix_printable_address(const AddressInfo* ai, char* buf,
                                   std::size_t size);

// The asynchronous-resolver operations on the connection's pending lookup.
// Plix_is_resolved drives it without waiting: PLIXE_OK with *entry null
// while it goes on (the handle's timer is armed for its next time-out),
// PLIXE_OK with the entry (locked for the caller) once resolved,
// PLIXE_HOST_UNRESOLVED (no message: the caller names what failed),
// PLIXE_TIMED_OUT ("name lookup timed out") when its limit has passed, or
// PLIXE_NO_MEMORY. Plix_wait_for_resolv blocks, in polls of at most a
// second, until one of the final results. Plix_resolv_getsock reports the
// resolver's sockets as a getsock mask. Without the asynchronous resolver
// nothing is ever pending: the first two give PLIXE_HOST_UNRESOLVED with a
// null entry and the last no sockets.
PLIXcode Plix_wait_for_resolv(Connection* conn, DnsEntry** entry);
PLIXcode Plix_is_resolved(Connection* conn, DnsEntry** entry);
int Plix_resolv_getsock(Connection* conn, plix_socket_t* socks, int numsocks);

// Ends the connection's pending lookup, if any (connection release).
void Plix_resolver_cancel(Connection* conn);

// Checks a PLIXOPT_DNS_SERVERS list: PLIXE_OK, PLIXE_BAD_ARGUMENT with
// "Bad DNS server list '%s'", or PLIXE_NO_MEMORY. Asynchronous resolver
// only.
PLIXcode Plix_resolver_check_servers(EasyHandle* data, const char* servers);

// Releases the handle's resolver channel (handle close).
void Plix_resolver_cleanup(EasyHandle* data);

// Releases the channels a multi handle's handles shared (multi clean-up,
// after its connections: lookups still on them are ended).
void Plix_resolver_multi_cleanup(MultiHandle* multi);

// For tests: the resolver configuration file that channels made from now
// on are set up from (a static text; null = /etc/resolv.conf).
// Asynchronous resolver only.
void Plix_resolver_use_resolv_conf(const char* path);

// The asynchronous resolver's version text and number, or null and 0.
const char* Plix_resolver_version(int* number);

#endif  // PLIX_LIB_CORE_HOSTIP_H
