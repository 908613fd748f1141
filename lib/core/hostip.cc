// Name resolution: the DNS cache of resolved names, PLIXOPT_RESOLVE entries,
// and the synchronous lookup through getaddrinfo with its alarm bound (the
// asynchronous lookups are in hostip_ares.cc).

#include "core/hostip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/connection.h"
#include "core/hash.h"
#include "core/sendf.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "share.h"
#include "support/memory.h"

// The asynchronous resolver's part of Plix_resolv (hostip_ares.cc): starts
// the lookup of a name that is not cached.
int Plix_resolver_start(Connection* conn, const char* hostname, int port,
                        DnsEntry** entry);
void Plix_resolver_set_limit(Connection* conn, long timeout_ms);

namespace {

HashTable* g_global_cache = nullptr;
// Guards the global cache for handles in separate threads. Only handles
// with the no-signal option take it: without that option the lookup may
// be left by the alarm's jump, which would leave the lock held, and such
// handles must stay in one thread anyway.
std::mutex g_global_cache_lock;

// State of the one alarm-bounded lookup a process may run at a time. Kept
// outside the function's frame so that it is intact after the jump back.
sigjmp_buf g_jump_point;
struct sigaction g_kept_alarm_action;
unsigned g_previous_alarm = 0;

extern "C" void alarm_jump(int) { siglongjmp(g_jump_point, 1); }

// The cache key "host:port" with its terminating NUL. Short keys live in
// the record itself, so that a lookup interrupted by the alarm leaves no
// allocated key behind; long ones are allocated. Trivially destructible on
// purpose: it may be abandoned by the jump.
struct CacheKey {
  char local[320];
  char* text;
  std::size_t length;  // including the NUL
  bool owned;
};

bool make_key(CacheKey* key, const char* hostname, int port) {
  key->owned = false;
  int n = std::snprintf(key->local, sizeof key->local, "%s:%d", hostname, port);
  if (n < 0) return false;
  std::size_t size = static_cast<std::size_t>(n) + 1;
  if (size <= sizeof key->local) {
    key->text = key->local;
  } else {
    key->text = static_cast<char*>(Plix_cmalloc(size));
    if (!key->text) return false;
    std::snprintf(key->text, size, "%s:%d", hostname, port);
    key->owned = true;
  }
  key->length = size;
  return true;
}

void free_key(CacheKey* key) {
  if (key->owned) Plix_cfree(key->text);
  key->owned = false;
}

void free_dns_entry(void* value) {
  auto* entry = static_cast<DnsEntry*>(value);
  Plix_freeaddrinfo(entry->addr);
  Plix_cfree(entry);
}

// The global cache is locked wherever no alarm can jump out while the lock
// is held: always with the asynchronous resolver, else with no signals.
bool locks_global_cache(const EasyHandle* data) {
#ifdef PLIX_USE_CARES
  return data->hostcache_kind == HCACHE_GLOBAL;
#else
  return data->hostcache_kind == HCACHE_GLOBAL && data->set.no_signal;
#endif
}

void lock_dns(EasyHandle* data) {
  if (data->share)
    Plix_share_lock(data, PLIX_LOCK_DATA_DNS, PLIX_LOCK_ACCESS_SINGLE);
  else if (locks_global_cache(data))
    g_global_cache_lock.lock();
}

void unlock_dns(EasyHandle* data) {
  if (data->share)
    Plix_share_unlock(data, PLIX_LOCK_DATA_DNS);
  else if (locks_global_cache(data))
    g_global_cache_lock.unlock();
}

struct PruneClock {
  std::time_t now;
  long lifetime;
};

// An entry has expired when it is at least lifetime seconds old and no
// connection holds it.
bool is_stale(const DnsEntry* entry, std::time_t now, long lifetime) {
  return entry->inuse == 0 && !entry->pinned && (now - entry->timestamp) >= lifetime;
}

int stale_criterium(void* user, void* value) {
  const auto* clock = static_cast<const PruneClock*>(user);
  return is_stale(static_cast<const DnsEntry*>(value), clock->now,
                  clock->lifetime);
}

// Removes every stale entry; the caller holds the DNS lock.
void prune_cache(HashTable* cache, long lifetime, std::time_t now) {
  PruneClock clock{now, lifetime};
  Plix_hash_clean_with_criterium(cache, &clock, stale_criterium);
}

bool is_numeric_host(const char* hostname) {
  unsigned char parsed[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, hostname, parsed) == 1 ||
         inet_pton(AF_INET6, hostname, parsed) == 1;
}

bool ipv6_usable() {
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe < 0) return false;
  close(probe);
  return true;
}

}  // namespace

HashTable* Plix_mk_dnscache() {
  return Plix_hash_alloc(kDnsCacheBuckets, Plix_hash_str, Plix_str_key_compare,
                         free_dns_entry);
}

void Plix_dns_lock(EasyHandle* data) { lock_dns(data); }

void Plix_dns_unlock(EasyHandle* data) { unlock_dns(data); }

HashTable* Plix_global_host_cache_init() {
  std::lock_guard<std::mutex> hold(g_global_cache_lock);
  if (!g_global_cache) g_global_cache = Plix_mk_dnscache();
  return g_global_cache;
}

void Plix_global_host_cache_dtor() {
  std::lock_guard<std::mutex> hold(g_global_cache_lock);
  Plix_hash_destroy(g_global_cache);
  g_global_cache = nullptr;
}

// Kept free of objects with destructors: the alarm may jump out of it.
int Plix_resolv(Connection* conn, const char* hostname, int port,
                DnsEntry** entry) {
  EasyHandle* data = conn->owner;
  *entry = nullptr;

  CacheKey key;
  if (!make_key(&key, hostname, port)) return PLIXRESOLV_ERROR;

  lock_dns(data);
  DnsEntry* dns = nullptr;
  if (data->hostcache)
    dns = static_cast<DnsEntry*>(
        Plix_hash_pick(data->hostcache, key.text, key.length));
  const long lifetime = data->set.dns_cache_timeout;
  if (dns && lifetime != -1) {
    std::time_t now = std::time(nullptr);
    if (is_stale(dns, now, lifetime)) {
      prune_cache(data->hostcache, lifetime, now);
      dns = nullptr;
    }
  }
  if (dns) dns->inuse++;
  unlock_dns(data);
  free_key(&key);

  if (!dns) {
    if (!Plix_ipvalid(data)) return PLIXRESOLV_ERROR;
#ifdef PLIX_USE_CARES
    // Numeric addresses never wait: getaddrinfo converts them at once.
    if (!is_numeric_host(hostname))
      return Plix_resolver_start(conn, hostname, port, entry);
#endif
    int wait = 0;
    AddressInfo* addr = Plix_getaddrinfo(conn, hostname, port, &wait);
    if (addr) {
      lock_dns(data);
      dns = Plix_cache_addr(data, addr, hostname, port);
      unlock_dns(data);
      if (!dns) Plix_freeaddrinfo(addr);
    }
  }
  *entry = dns;
  return dns ? PLIXRESOLV_RESOLVED : PLIXRESOLV_ERROR;
}

int Plix_resolv_timeout(Connection* conn, const char* hostname, int port,
                        DnsEntry** entry, long timeout_ms) {
  EasyHandle* const data = conn->owner;
  *entry = nullptr;
#ifdef PLIX_USE_CARES
  // No signals: the pending lookup keeps its own deadline.
  (void)data;
  int pending = Plix_resolv(conn, hostname, port, entry);
  if (pending == PLIXRESOLV_PENDING) Plix_resolver_set_limit(conn, timeout_ms);
  return pending;
#endif
  const long timeout = data->set.no_signal ? 0 : timeout_ms;
  if (!timeout) return Plix_resolv(conn, hostname, port, entry);
  // The alarm counts whole seconds.
  if (timeout < 1000) return PLIXRESOLV_TIMEDOUT;

  volatile int rc = PLIXRESOLV_ERROR;
  g_previous_alarm = 0;
  if (sigsetjmp(g_jump_point, 1) == 0) {
    struct sigaction action;
    sigaction(SIGALRM, nullptr, &action);
    g_kept_alarm_action = action;
    action.sa_handler = alarm_jump;
    // Without restarting, a blocked system call returns when the alarm
    // fires; the handler is a plain one whatever the kept action was.
    action.sa_flags &= ~(SA_RESTART | SA_SIGINFO);
    sigaction(SIGALRM, &action, nullptr);
    // A limit beyond what the alarm can count waits as long as it can.
    const unsigned long seconds = static_cast<unsigned long>(timeout / 1000);
    g_previous_alarm =
        alarm(seconds > UINT_MAX ? UINT_MAX : static_cast<unsigned>(seconds));
    rc = Plix_resolv(conn, hostname, port, entry);
    alarm(0);
  } else if (*entry) {
    // The alarm came after the lookup had finished: keep its result.
    rc = PLIXRESOLV_RESOLVED;
  } else {
    Plix_failf(data, "name lookup timed out");
    rc = PLIXRESOLV_ERROR;
  }

  sigaction(SIGALRM, &g_kept_alarm_action, nullptr);
  if (g_previous_alarm) {
    // Give back what is left of the application's alarm, counted from the
    // creation of the connection.
    const std::uint32_t elapsed = static_cast<std::uint32_t>(
        plixx_tvdiff(plixx_tvnow(), conn->created_time) / 1000);
    const std::uint32_t previous = g_previous_alarm;
    const std::uint32_t left = previous - elapsed;
    if (left == 0 || ((left & 0x80000000u) && !(previous & 0x80000000u))) {
      // Its time has run out: let it fire as soon as possible.
      alarm(1);
      rc = PLIXRESOLV_TIMEDOUT;
      Plix_failf(data, "Previous alarm fired off!");
    } else {
      alarm(left);
    }
  } else {
    alarm(0);
  }
  return rc;
}

void Plix_resolv_unlock(EasyHandle* data, DnsEntry* entry) {
  if (!entry) return;
  lock_dns(data);
  entry->inuse--;
  unlock_dns(data);
}

DnsEntry* Plix_cache_addr(EasyHandle* data, AddressInfo* addr,
                          const char* hostname, int port) {
  if (!data->hostcache) return nullptr;
  CacheKey key;
  if (!make_key(&key, hostname, port)) return nullptr;
  auto* dns = static_cast<DnsEntry*>(Plix_ccalloc(1, sizeof(DnsEntry)));
  if (!dns) {
    free_key(&key);
    return nullptr;
  }
  dns->addr = addr;
  // A key already present keeps its entry; ours is destroyed with the list.
  auto* stored = static_cast<DnsEntry*>(
      Plix_hash_add(data->hostcache, key.text, key.length, dns));
  free_key(&key);
  if (!stored) {
    Plix_cfree(dns);
    return nullptr;
  }
  stored->timestamp = std::time(nullptr);
  stored->inuse++;
  return stored;
}

void Plix_hostcache_prune(EasyHandle* data) {
  const long lifetime = data->set.dns_cache_timeout;
  if (lifetime == -1 || !data->hostcache) return;
  lock_dns(data);
  prune_cache(data->hostcache, lifetime, std::time(nullptr));
  unlock_dns(data);
}

AddressInfo* Plix_getaddrinfo(Connection* conn, const char* hostname, int port,
                              int* waitp) {
  EasyHandle* data = conn->owner;
  *waitp = 0;

  int family = AF_UNSPEC;
  if (data->set.ipver == PLIX_IPRESOLVE_V4)
    family = AF_INET;
  else if (data->set.ipver == PLIX_IPRESOLVE_V6)
    family = AF_INET6;
  if (family != AF_INET && !ipv6_usable()) family = AF_INET;

  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = conn->socket_type;
  if (is_numeric_host(hostname)) hints.ai_flags = AI_NUMERICHOST;

  char service[16];
  const char* service_text = nullptr;
  if (port) {
    std::snprintf(service, sizeof service, "%d", port);
    service_text = service;
  }

  AddressInfo* result = nullptr;
  if (Plix_getaddrinfo_ex(hostname, service_text, &hints, &result) != 0) {
    Plix_infof(data, "getaddrinfo(3) failed for %s:%d\n", hostname, port);
    return nullptr;
  }
  return result;
}

int Plix_getaddrinfo_ex(const char* node, const char* service,
                        const struct addrinfo* hints, AddressInfo** result) {
  *result = nullptr;
  struct addrinfo* system_list = nullptr;
  int error = getaddrinfo(node, service, hints, &system_list);
  if (error) return error;

  AddressInfo* head = nullptr;
  AddressInfo** tail = &head;
  for (const struct addrinfo* ai = system_list; ai; ai = ai->ai_next) {
    auto* copy =
        static_cast<AddressInfo*>(Plix_ccalloc(1, sizeof(AddressInfo)));
    if (!copy) {
      error = EAI_MEMORY;
      break;
    }
    // Linked at once so that a later failure frees it with the rest.
    *tail = copy;
    tail = &copy->next;
    copy->flags = ai->ai_flags;
    copy->family = ai->ai_family;
    copy->socktype = ai->ai_socktype;
    copy->protocol = ai->ai_protocol;
    if (ai->ai_addr && ai->ai_addrlen > 0) {
      copy->addr = static_cast<struct sockaddr*>(Plix_cmalloc(ai->ai_addrlen));
      if (!copy->addr) {
        error = EAI_MEMORY;
        break;
      }
      std::memcpy(copy->addr, ai->ai_addr, ai->ai_addrlen);
      copy->addrlen = ai->ai_addrlen;
    }
    if (ai->ai_canonname) {
      copy->canonname = plix::dup_text(ai->ai_canonname);
      if (!copy->canonname) {
        error = EAI_MEMORY;
        break;
      }
    }
  }
  freeaddrinfo(system_list);

  if (error) {
    Plix_freeaddrinfo(head);
    return error;
  }
  *result = head;
  return 0;
}

void Plix_freeaddrinfo(AddressInfo* list) {
  while (list) {
    AddressInfo* next = list->next;
    Plix_cfree(list->addr);
    Plix_cfree(list->canonname);
    Plix_cfree(list);
    list = next;
  }
}

int Plix_ipvalid(EasyHandle* data) {
  if (data->set.ipver == PLIX_IPRESOLVE_V6) return ipv6_usable() ? 1 : 0;
  return 1;
}

int Plix_num_addresses(const AddressInfo* list) {
  int count = 0;
  for (; list; list = list->next) ++count;
  return count;
}

const char* Plix_printable_address(const AddressInfo* ai, char* buf,
                                   std::size_t size) {
  if (!ai->addr) return nullptr;
  const void* address = nullptr;
  switch (ai->family) {
    case AF_INET:
      address =
          &reinterpret_cast<const struct sockaddr_in*>(ai->addr)->sin_addr;
      break;
    case AF_INET6:
      address =
          &reinterpret_cast<const struct sockaddr_in6*>(ai->addr)->sin6_addr;
      break;
    default:
      return nullptr;
  }
  return inet_ntop(ai->family, address, buf, static_cast<socklen_t>(size));
}

int Plix_resolv_blocking(Connection* conn, const char* hostname, int port,
                         DnsEntry** entry) {
  int rc = Plix_resolv(conn, hostname, port, entry);
  if (rc != PLIXRESOLV_PENDING) return rc;
  switch (Plix_wait_for_resolv(conn, entry)) {
    case PLIXE_OK: return PLIXRESOLV_RESOLVED;
    case PLIXE_NO_MEMORY: return PLIXRESOLV_NO_MEMORY;
    default: return PLIXRESOLV_ERROR;
  }
}

namespace {

// Splits "host:port" at its last colon into an owned host copy and the
// port. Returns PLIXE_BAD_ARGUMENT without a valid host and port.
PLIXcode split_host_port(const char* text, std::size_t length,
                         plix::CPtr<char>* host, int* port) {
  const char* colon = nullptr;
  for (const char* p = text; p < text + length; ++p)
    if (*p == ':') colon = p;
  if (!colon || colon == text) return PLIXE_BAD_ARGUMENT;
  const char* digits = colon + 1;
  std::size_t count = static_cast<std::size_t>(text + length - digits);
  if (count == 0 || count > 5) return PLIXE_BAD_ARGUMENT;
  long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return PLIXE_BAD_ARGUMENT;
    value = value * 10 + (digits[i] - '0');
  }
  if (value > 65535) return PLIXE_BAD_ARGUMENT;
  *port = static_cast<int>(value);
  host->reset(plix::dup_bytes(text, static_cast<std::size_t>(colon - text)));
  return *host ? PLIXE_OK : PLIXE_NO_MEMORY;
}

// Removes host:port from the cache unless a connection holds it; a held
// entry just stops being pinned and ages out as usual.
void forget_entry(EasyHandle* data, const char* hostname, int port) {
  CacheKey key;
  if (!make_key(&key, hostname, port)) return;
  auto* dns = static_cast<DnsEntry*>(
      Plix_hash_pick(data->hostcache, key.text, key.length));
  if (dns) {
    if (dns->inuse == 0)
      Plix_hash_delete(data->hostcache, key.text, key.length);
    else
      dns->pinned = false;
  }
  free_key(&key);
}

// Stores one "host:port:address" entry; the caller holds the DNS lock.
PLIXcode add_resolve_entry(EasyHandle* data, const char* text) {
  // The address is all after the second colon, so that an IPv6 address
  // needs no brackets (they are accepted).
  const char* first = std::strchr(text, ':');
  const char* second = first ? std::strchr(first + 1, ':') : nullptr;
  if (!second) return PLIXE_BAD_ARGUMENT;
  plix::CPtr<char> host;
  int port = 0;
  PLIXcode result =
      split_host_port(text, static_cast<std::size_t>(second - text), &host, &port);
  if (result != PLIXE_OK) return result;
  const char* start = second + 1;
  std::size_t length = std::strlen(start);
  if (length >= 2 && start[0] == '[' && start[length - 1] == ']') {
    ++start;
    length -= 2;
  }
  if (length == 0) return PLIXE_BAD_ARGUMENT;
  plix::CPtr<char> address(plix::dup_bytes(start, length));
  if (!address) return PLIXE_NO_MEMORY;

  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  AddressInfo* list = nullptr;
  int rc = Plix_getaddrinfo_ex(address.get(), service, &hints, &list);
  if (rc == EAI_MEMORY) return PLIXE_NO_MEMORY;
  if (rc != 0 || !list) return PLIXE_BAD_ARGUMENT;
  // Every socket type may use the entry (TFTP asks for datagrams).
  for (AddressInfo* ai = list; ai; ai = ai->next) ai->socktype = 0;

  forget_entry(data, host.get(), port);
  DnsEntry* dns = Plix_cache_addr(data, list, host.get(), port);
  if (!dns) {
    Plix_freeaddrinfo(list);
    return PLIXE_NO_MEMORY;
  }
  if (dns->addr != list) {
    // A connection still holds the entry of a lookup: it stays.
    Plix_infof(data, "RESOLVE %s:%d is in use, not replaced\n", host.get(), port);
  } else {
    dns->pinned = true;
    Plix_infof(data, "Added %s:%d:%s to DNS cache\n", host.get(), port,
               address.get());
  }
  dns->inuse--;
  return PLIXE_OK;
}

}  // namespace

PLIXcode Plix_load_resolve_list(EasyHandle* data) {
  if (!data->hostcache) return PLIXE_OK;
  for (const plix_slist* item = data->set.resolve; item; item = item->next) {
    const char* text = item->data;
    if (!text) continue;
    PLIXcode result = PLIXE_OK;
    lock_dns(data);
    if (text[0] == '-') {
      plix::CPtr<char> host;
      int port = 0;
      result = split_host_port(text + 1, std::strlen(text + 1), &host, &port);
      if (result == PLIXE_OK) forget_entry(data, host.get(), port);
    } else {
      result = add_resolve_entry(data, text);
    }
    unlock_dns(data);
    if (result == PLIXE_BAD_ARGUMENT)
      Plix_failf(data, "Couldn't parse PLIXOPT_RESOLVE entry '%s'", text);
    if (result != PLIXE_OK) return result;
  }
  return PLIXE_OK;
}

#ifndef PLIX_USE_CARES
PLIXcode Plix_wait_for_resolv(Connection*, DnsEntry** entry) {
  *entry = nullptr;
  return PLIXE_HOST_UNRESOLVED;
}

PLIXcode Plix_is_resolved(Connection*, DnsEntry** entry) {
  *entry = nullptr;
  return PLIXE_HOST_UNRESOLVED;
}

int Plix_resolv_getsock(Connection*, plix_socket_t*, int) { return 0; }

void Plix_resolver_cancel(Connection*) {}

void Plix_resolver_cleanup(EasyHandle*) {}

void Plix_resolver_multi_cleanup(MultiHandle*) {}

const char* Plix_resolver_version(int* number) {
  *number = 0;
  return nullptr;
}
#endif
