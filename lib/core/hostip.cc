// The DNS cache records and the process-wide cache.

#include "core/hostip.h"

#include "core/hash.h"
#include "core/memory.h"

namespace {

HashTable* g_global_cache = nullptr;

void free_dns_entry(void* value) {
  auto* entry = static_cast<DnsEntry*>(value);
  if (entry->addr) freeaddrinfo(entry->addr);
  Plix_cfree(entry);
}

}  // namespace

HashTable* Plix_mk_dnscache() {
  return Plix_hash_alloc(kDnsCacheBuckets, Plix_hash_str, Plix_str_key_compare,
                         free_dns_entry);
}

HashTable* Plix_global_host_cache_init() {
  if (!g_global_cache) g_global_cache = Plix_mk_dnscache();
  return g_global_cache;
}

void Plix_global_host_cache_dtor() {
  Plix_hash_destroy(g_global_cache);
  g_global_cache = nullptr;
}
