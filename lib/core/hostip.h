#ifndef PLIX_LIB_CORE_HOSTIP_H
#define PLIX_LIB_CORE_HOSTIP_H
// Name resolution and the DNS cache. Host names are resolved synchronously
// with getaddrinfo; the results are copied into AddressInfo lists owned by
// the library and cached per "host:port" in a DnsEntry with a time stamp and
// a use count. A cache is private to a handle, owned by a multi or share
// handle, or the process-wide one. Used by connection set-up, local binding
// and FTP. A lookup may be bounded with SIGALRM: one at a time per process.

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <ctime>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;
struct HashTable;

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
};

// Results of Plix_resolv and Plix_resolv_timeout.
enum : int {
  PLIXRESOLV_TIMEDOUT = -2,
  PLIXRESOLV_ERROR = -1,
  PLIXRESOLV_RESOLVED = 0,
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
// with Plix_resolv_unlock; on failure (-1) *entry is null.
int Plix_resolv(Connection* conn, const char* hostname, int port,
                DnsEntry** entry);

// Plix_resolv bounded by an alarm of timeout_ms (whole seconds; 0 = no
// limit, as when PLIXOPT_NOSIGNAL is set). Returns 0, -1 or -2 (timed out;
// also for a limit below one second, at once). An alarm the application had
// set is re-armed with what is left of it.
int Plix_resolv_timeout(Connection* conn, const char* hostname, int port,
                        DnsEntry** entry, long timeout_ms);

// Releases one use of an entry obtained from Plix_resolv.
void Plix_resolv_unlock(EasyHandle* data, DnsEntry* entry);

// Stores an address list under host:port and returns the entry with its
// use count increased and its time stamp set to now. When the key is
// already cached, the list is freed and the cached entry is used. Null when
// out of memory; the list is then still the caller's.
DnsEntry* Plix_cache_addr(EasyHandle* data, AddressInfo* addr,
                          const char* hostname, int port);

// Removes the expired entries that nobody uses from the handle's cache.
void Plix_hostcache_prune(EasyHandle* data);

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

// The asynchronous-resolver operations. Lookups always complete inside
// Plix_resolv, so these never find one pending: *entry becomes null and the
// result is PLIXE_HOST_UNRESOLVED; no sockets are waited on.
PLIXcode Plix_wait_for_resolv(Connection* conn, DnsEntry** entry);
PLIXcode Plix_is_resolved(Connection* conn, DnsEntry** entry);
int Plix_resolv_getsock(Connection* conn, plix_socket_t* socks, int numsocks);

#endif  // PLIX_LIB_CORE_HOSTIP_H
