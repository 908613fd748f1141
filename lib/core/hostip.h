#ifndef PLIX_LIB_CORE_HOSTIP_H
#define PLIX_LIB_CORE_HOSTIP_H
// Name resolution and the DNS cache: resolved addresses cached per
// "host:port" with a time stamp and a use count. A cache is private to a
// handle, owned by a multi or share handle, or the process-wide one.

#include <ctime>

#include <netdb.h>

struct HashTable;

struct DnsEntry {
  struct addrinfo* addr;  // from getaddrinfo, released with freeaddrinfo
  std::time_t timestamp;  // 0 = never expires
  long inuse;             // connections using the entry
};

// Number of buckets of every DNS cache.
constexpr int kDnsCacheBuckets = 7;

// Creates an empty DNS cache; null when out of memory.
HashTable* Plix_mk_dnscache();

// The process-wide cache, created on first use (null when out of memory),
// and its destruction at global clean-up.
HashTable* Plix_global_host_cache_init();
void Plix_global_host_cache_dtor();

#endif  // PLIX_LIB_CORE_HOSTIP_H
