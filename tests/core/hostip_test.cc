// Name resolution and the DNS cache: family selection, the cache's reuse,
// expiry and use counts, the share lock around it, and the alarm-bounded
// lookup with the application's own alarm. Only numeric hosts and
// "localhost" (from the hosts file) are looked up.

#include "core/hostip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "core/connection.h"
#include "core/hash.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "share.h"

namespace {

int capture_text(PLIX*, plix_debugkind kind, char* text, size_t size,
                 void* user) {
  if (kind == PLIXDEBUG_TEXT)
    static_cast<std::string*>(user)->append(text, size);
  return 0;
}

bool ipv6_loopback_usable() {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(s);
  return ok;
}

std::string key_of(const char* host, int port) {
  return std::string(host) + ":" + std::to_string(port);
}

// A handle with a private DNS cache and a connection record on it; verbose
// text is collected in log.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    data_ = easy_from(handle_);
    data_->hostcache = Plix_mk_dnscache();
    ASSERT_NE(data_->hostcache, nullptr);
    data_->hostcache_kind = HCACHE_PRIVATE;
    data_->set.verbose = true;
    data_->set.fdebug = capture_text;
    data_->set.debugdata = &log_;
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.socket_type = SOCK_STREAM;
    conn_.sockets[0] = conn_.sockets[1] = PLIX_SOCKET_BAD;
    gettimeofday(&conn_.created_time, nullptr);
  }
  void TearDown() override {
    data_->share = nullptr;
    plix_easy_cleanup(handle_);
  }

  DnsEntry* cached(const char* host, int port) {
    std::string key = key_of(host, port);
    return static_cast<DnsEntry*>(
        Plix_hash_pick(data_->hostcache, key.c_str(), key.size() + 1));
  }

  PLIX* handle_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  std::string log_;
};

struct FamilyCase {
  const char* host;
  long ipver;
  bool resolves;
  int family;  // of every element; 0 = any
  bool needs_ipv6;
};

// Numeric hosts get the numeric-host flag, so a literal of the other
// family than the one asked for fails without any lookup.
const FamilyCase kFamilyCases[] = {
    {"127.0.0.1", PLIX_IPRESOLVE_WHATEVER, true, AF_INET, false},
    {"127.0.0.1", PLIX_IPRESOLVE_V4, true, AF_INET, false},
    {"127.0.0.1", PLIX_IPRESOLVE_V6, false, 0, true},
    {"::1", PLIX_IPRESOLVE_WHATEVER, true, AF_INET6, true},
    {"::1", PLIX_IPRESOLVE_V4, false, 0, false},
    {"::1", PLIX_IPRESOLVE_V6, true, AF_INET6, true},
    {"localhost", PLIX_IPRESOLVE_WHATEVER, true, 0, false},
    {"localhost", PLIX_IPRESOLVE_V4, true, AF_INET, false},
};

TEST_F(ResolveTest, FamilyFollowsTheIpResolveOption) {
  const bool have_ipv6 = ipv6_loopback_usable();
  for (const FamilyCase& c : kFamilyCases) {
    if (c.needs_ipv6 && !have_ipv6) continue;
    SCOPED_TRACE(std::string(c.host) + " ipver " + std::to_string(c.ipver));
    data_->set.ipver = c.ipver;
    log_.clear();
    DnsEntry* entry = reinterpret_cast<DnsEntry*>(1);
    int rc = Plix_resolv(&conn_, c.host, 80, &entry);
    if (!c.resolves) {
      EXPECT_EQ(rc, PLIXRESOLV_ERROR);
      EXPECT_EQ(entry, nullptr);
      EXPECT_NE(
          log_.find("getaddrinfo(3) failed for " + key_of(c.host, 80) + "\n"),
          std::string::npos)
          << log_;
      EXPECT_EQ(cached(c.host, 80), nullptr);
      continue;
    }
    ASSERT_EQ(rc, PLIXRESOLV_RESOLVED) << log_;
    ASSERT_NE(entry, nullptr);
    ASSERT_GE(Plix_num_addresses(entry->addr), 1);
    for (const AddressInfo* ai = entry->addr; ai; ai = ai->next) {
      if (c.family) {
        EXPECT_EQ(ai->family, c.family);
      }
      EXPECT_EQ(ai->socktype, SOCK_STREAM);
      char text[64];
      ASSERT_NE(Plix_printable_address(ai, text, sizeof text), nullptr);
      if (ai->family == AF_INET) {
        EXPECT_STREQ(text, "127.0.0.1");
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(ai->addr)->sin_port),
                  80);
      } else {
        EXPECT_STREQ(text, "::1");
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(ai->addr)->sin6_port),
                  80);
      }
    }
    Plix_resolv_unlock(data_, entry);
    // The cache is per host and port, whatever the family: start afresh.
    data_->set.dns_cache_timeout = 0;
    Plix_hostcache_prune(data_);
    ASSERT_EQ(cached(c.host, 80), nullptr);
  }
}

TEST_F(ResolveTest, SecondLookupReusesTheEntry) {
  DnsEntry* first = nullptr;
  DnsEntry* second = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 8080, &first), 0);
  EXPECT_EQ(first->inuse, 1);
  EXPECT_EQ(cached("127.0.0.1", 8080), first);
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 8080, &second), 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->inuse, 2);

  // Another port is another entry.
  DnsEntry* other = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 8081, &other), 0);
  EXPECT_NE(other, first);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(other->addr->addr)->sin_port),
            8081);

  Plix_resolv_unlock(data_, first);
  Plix_resolv_unlock(data_, second);
  Plix_resolv_unlock(data_, other);
  EXPECT_EQ(first->inuse, 0);
}

struct PruneCase {
  long lifetime;
  long age;
  long inuse;
  bool survives;
};

const PruneCase kPruneCases[] = {
    {0, 0, 0, false},  // lifetime 0: anything unused goes at once
    {0, 0, 1, true},   // ... but not an entry in use
    {60, 30, 0, true},
    {60, 60, 0, false},     // exactly the lifetime is expired
    {60, 1000, 1, true},    // in use: kept however old
    {-1, 100000, 0, true},  // -1: never expires
};

TEST_F(ResolveTest, PruningRemovesOnlyExpiredUnusedEntries) {
  for (const PruneCase& c : kPruneCases) {
    SCOPED_TRACE("lifetime " + std::to_string(c.lifetime) + " age " +
                 std::to_string(c.age) + " inuse " + std::to_string(c.inuse));
    data_->set.dns_cache_timeout = c.lifetime;
    DnsEntry* entry = nullptr;
    ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 9000, &entry), 0);
    entry->timestamp -= c.age;
    entry->inuse = c.inuse;
    Plix_hostcache_prune(data_);
    EXPECT_EQ(cached("127.0.0.1", 9000) != nullptr, c.survives);
    if (c.survives) {
      entry->inuse = 0;
      data_->set.dns_cache_timeout = 0;
      Plix_hostcache_prune(data_);
    }
    ASSERT_EQ(cached("127.0.0.1", 9000), nullptr);
  }
}

TEST_F(ResolveTest, StaleHitPrunesTheCacheAndLooksUpAgain) {
  data_->set.dns_cache_timeout = 60;
  DnsEntry* a = nullptr;
  DnsEntry* b = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 1, &a), 0);
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 2, &b), 0);
  Plix_resolv_unlock(data_, a);
  Plix_resolv_unlock(data_, b);
  a->timestamp -= 120;
  b->timestamp -= 120;

  DnsEntry* again = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 1, &again), 0);
  EXPECT_EQ(again->inuse, 1);
  EXPECT_GE(again->timestamp, std::time(nullptr) - 1);
  // The other stale entry went with the same pruning.
  EXPECT_EQ(cached("127.0.0.1", 2), nullptr);
  Plix_resolv_unlock(data_, again);

  // With entries that never expire an old entry is simply reused.
  data_->set.dns_cache_timeout = -1;
  again->timestamp -= 100000;
  DnsEntry* kept = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 1, &kept), 0);
  EXPECT_EQ(kept, again);
  EXPECT_EQ(kept->inuse, 1);
  Plix_resolv_unlock(data_, kept);
}

TEST_F(ResolveTest, CachingAnExistingKeyKeepsTheCachedEntry) {
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 80, &entry), 0);
  std::time_t old = entry->timestamp -= 30;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  AddressInfo* list = nullptr;
  ASSERT_EQ(Plix_getaddrinfo_ex("127.0.0.1", "80", &hints, &list), 0);
  // The new list is freed (the leak checker would see it otherwise).
  DnsEntry* stored = Plix_cache_addr(data_, list, "127.0.0.1", 80);
  EXPECT_EQ(stored, entry);
  EXPECT_EQ(entry->inuse, 2);
  EXPECT_GT(entry->timestamp, old);
  Plix_resolv_unlock(data_, entry);
  Plix_resolv_unlock(data_, entry);
}

TEST_F(ResolveTest, LongHostNamesMakeLongKeys) {
  std::string host(400, 'h');
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  AddressInfo* list = nullptr;
  ASSERT_EQ(Plix_getaddrinfo_ex("127.0.0.1", nullptr, &hints, &list), 0);
  DnsEntry* stored = Plix_cache_addr(data_, list, host.c_str(), 443);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(cached(host.c_str(), 443), stored);
  Plix_resolv_unlock(data_, stored);
}

TEST_F(ResolveTest, WithoutACacheNothingResolves) {
  Plix_hash_destroy(data_->hostcache);
  data_->hostcache = nullptr;
  data_->hostcache_kind = HCACHE_NONE;
  DnsEntry* entry = nullptr;
  EXPECT_EQ(Plix_resolv(&conn_, "127.0.0.1", 80, &entry), PLIXRESOLV_ERROR);
  EXPECT_EQ(entry, nullptr);
  Plix_hostcache_prune(data_);  // nothing to do, must not crash
}

struct LockLog {
  int locks = 0;
  int unlocks = 0;
  int depth = 0;
  bool bad = false;
  double sleep_seconds = 0;  // while locking, to let an alarm fire
};

void share_lock(PLIX*, plix_lock_data kind, plix_lock_access access,
                void* user) {
  auto* log = static_cast<LockLog*>(user);
  if (kind != PLIX_LOCK_DATA_DNS || access != PLIX_LOCK_ACCESS_SINGLE ||
      log->depth != 0)
    log->bad = true;
  ++log->locks;
  ++log->depth;
  if (log->sleep_seconds > 0) {
    timeval start;
    gettimeofday(&start, nullptr);
    for (;;) {
      timeval now;
      gettimeofday(&now, nullptr);
      double spent =
          (now.tv_sec - start.tv_sec) + (now.tv_usec - start.tv_usec) / 1e6;
      if (spent >= log->sleep_seconds) break;
      usleep(20000);
    }
  }
}

void share_unlock(PLIX*, plix_lock_data kind, void* user) {
  auto* log = static_cast<LockLog*>(user);
  if (kind != PLIX_LOCK_DATA_DNS || log->depth != 1) log->bad = true;
  ++log->unlocks;
  --log->depth;
}

TEST_F(ResolveTest, CacheAccessIsLockedThroughTheShare) {
  LockLog locks;
  ShareHandle share{};
  share.specifier = 1u << PLIX_LOCK_DATA_DNS;
  share.lockfunc = share_lock;
  share.unlockfunc = share_unlock;
  share.clientdata = &locks;
  data_->share = &share;

  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 80, &entry), 0);
  EXPECT_EQ(locks.locks, 2);  // the lookup, then storing the result
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", 80, &entry), 0);
  EXPECT_EQ(locks.locks, 3);  // a hit takes the lock once
  Plix_resolv_unlock(data_, entry);
  Plix_resolv_unlock(data_, entry);
  data_->set.dns_cache_timeout = 0;
  Plix_hostcache_prune(data_);
  EXPECT_EQ(locks.locks, 6);
  EXPECT_EQ(locks.unlocks, locks.locks);
  EXPECT_FALSE(locks.bad);
  EXPECT_EQ(cached("127.0.0.1", 80), nullptr);
}

TEST_F(ResolveTest, CopiesEveryFieldOfTheSystemResult) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* system_list = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", "21", &hints, &system_list), 0);
  AddressInfo* list = nullptr;
  ASSERT_EQ(Plix_getaddrinfo_ex("localhost", "21", &hints, &list), 0);

  const addrinfo* sys = system_list;
  const AddressInfo* ours = list;
  for (; sys && ours; sys = sys->ai_next, ours = ours->next) {
    EXPECT_EQ(ours->flags, sys->ai_flags);
    EXPECT_EQ(ours->family, sys->ai_family);
    EXPECT_EQ(ours->socktype, sys->ai_socktype);
    EXPECT_EQ(ours->protocol, sys->ai_protocol);
    ASSERT_EQ(ours->addrlen, sys->ai_addrlen);
    EXPECT_NE(ours->addr, sys->ai_addr);
    EXPECT_EQ(std::memcmp(ours->addr, sys->ai_addr, sys->ai_addrlen), 0);
    if (sys->ai_canonname) {
      ASSERT_NE(ours->canonname, nullptr);
      EXPECT_NE(ours->canonname, sys->ai_canonname);
      EXPECT_STREQ(ours->canonname, sys->ai_canonname);
    } else {
      EXPECT_EQ(ours->canonname, nullptr);
    }
  }
  EXPECT_EQ(sys, nullptr);
  EXPECT_EQ(ours, nullptr);
  ASSERT_NE(list->canonname, nullptr);  // the first element carries it
  freeaddrinfo(system_list);
  Plix_freeaddrinfo(list);

  AddressInfo* none = reinterpret_cast<AddressInfo*>(1);
  hints.ai_flags = AI_NUMERICHOST;
  EXPECT_NE(Plix_getaddrinfo_ex("not-a-number", nullptr, &hints, &none), 0);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ResolveTest, PrintableAddressOnlyForInternetFamilies) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
  AddressInfo ai{};
  ai.family = AF_INET;
  ai.addrlen = sizeof sin;
  ai.addr = reinterpret_cast<sockaddr*>(&sin);
  char buf[64];
  EXPECT_STREQ(Plix_printable_address(&ai, buf, sizeof buf), "192.0.2.7");
  EXPECT_EQ(Plix_printable_address(&ai, buf, 5), nullptr);  // does not fit
  ai.family = AF_UNIX;
  EXPECT_EQ(Plix_printable_address(&ai, buf, sizeof buf), nullptr);
  EXPECT_EQ(Plix_num_addresses(nullptr), 0);
}

#ifndef PLIX_USE_CARES
// The synchronous resolver: nothing is ever pending, and the limit is an
// alarm of whole seconds (the asynchronous one is tested in
// hostip_ares_test.cc).
TEST_F(ResolveTest, AsynchronousOperationsNeverFindALookupPending) {
  DnsEntry* entry = reinterpret_cast<DnsEntry*>(1);
  EXPECT_EQ(Plix_wait_for_resolv(&conn_, &entry), PLIXE_HOST_UNRESOLVED);
  EXPECT_EQ(entry, nullptr);
  entry = reinterpret_cast<DnsEntry*>(1);
  EXPECT_EQ(Plix_is_resolved(&conn_, &entry), PLIXE_HOST_UNRESOLVED);
  EXPECT_EQ(entry, nullptr);
  plix_socket_t socks[2];
  EXPECT_EQ(Plix_resolv_getsock(&conn_, socks, 2), 0);
}

#endif  // !PLIX_USE_CARES

TEST_F(ResolveTest, IpValidChecksIpv6Only) {
  data_->set.ipver = PLIX_IPRESOLVE_V4;
  EXPECT_EQ(Plix_ipvalid(data_), 1);
  data_->set.ipver = PLIX_IPRESOLVE_WHATEVER;
  EXPECT_EQ(Plix_ipvalid(data_), 1);
  data_->set.ipver = PLIX_IPRESOLVE_V6;
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  EXPECT_EQ(Plix_ipvalid(data_), probe >= 0 ? 1 : 0);
  if (probe >= 0) close(probe);
}

#ifndef PLIX_USE_CARES
// The alarm-bounded lookup. SIGALRM's action during these tests is a
// handler that only counts, so that a stray alarm cannot end the process.
volatile sig_atomic_t g_alarms = 0;
void count_alarm(int) { g_alarms = g_alarms + 1; }

class ResolveTimeoutTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    struct sigaction action {};
    action.sa_handler = count_alarm;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &saved_);
    alarm(0);
    g_alarms = 0;
  }
  void TearDown() override {
    alarm(0);
    sigaction(SIGALRM, &saved_, nullptr);
    ResolveTest::TearDown();
  }
  // The handler and flags in force now must be the test's own.
  void expect_action_restored() {
    struct sigaction now {};
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, count_alarm);
    EXPECT_TRUE(now.sa_flags & SA_RESTART);
  }
  struct sigaction saved_ {};
};

TEST_F(ResolveTimeoutTest, LimitBelowOneSecondTimesOutAtOnce) {
  DnsEntry* entry = reinterpret_cast<DnsEntry*>(1);
  EXPECT_EQ(Plix_resolv_timeout(&conn_, "127.0.0.1", 80, &entry, 500),
            PLIXRESOLV_TIMEDOUT);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(cached("127.0.0.1", 80), nullptr);  // no lookup was made
  EXPECT_EQ(Plix_resolv_timeout(&conn_, "127.0.0.1", 80, &entry, -5),
            PLIXRESOLV_TIMEDOUT);

  // Without signals there is no limit at all.
  data_->set.no_signal = true;
  ASSERT_EQ(Plix_resolv_timeout(&conn_, "127.0.0.1", 80, &entry, 500), 0);
  ASSERT_NE(entry, nullptr);
  Plix_resolv_unlock(data_, entry);
}

TEST_F(ResolveTimeoutTest, LimitedLookupWithoutPreviousAlarm) {
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv_timeout(&conn_, "127.0.0.1", 80, &entry, 1500), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(alarm(0), 0u);  // our alarm is gone, none re-armed
  expect_action_restored();
  Plix_resolv_unlock(data_, entry);
}

TEST_F(ResolveTimeoutTest, PreviousAlarmIsRearmedWithWhatIsLeft) {
  alarm(10);
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv_timeout(&conn_, "127.0.0.1", 80, &entry, 2000), 0);
  unsigned left = alarm(0);
  EXPECT_GE(left, 9u);
  EXPECT_LE(left, 10u);
  expect_action_restored();
  Plix_resolv_unlock(data_, entry);

  // Time is counted from the creation of the connection record.
  conn_.created_time.tv_sec -= 4;
  alarm(10);
  ASSERT_EQ(Plix_resolv_timeout(&conn_, "127.0.0.1", 80, &entry, 2000), 0);
  left = alarm(0);
  EXPECT_GE(left, 5u);
  EXPECT_LE(left, 6u);
  Plix_resolv_unlock(data_, entry);
}

TEST_F(ResolveTimeoutTest, PreviousAlarmWhoseTimeHasRunOut) {
  conn_.created_time.tv_sec -= 20;
  alarm(10);
  DnsEntry* entry = nullptr;
  EXPECT_EQ(Plix_resolv_timeout(&conn_, "127.0.0.1", 80, &entry, 2000),
            PLIXRESOLV_TIMEDOUT);
  EXPECT_NE(log_.find("Previous alarm fired off!"), std::string::npos) << log_;
  EXPECT_EQ(alarm(0), 1u);  // about to fire
  expect_action_restored();
  // The lookup itself was made; the caller still holds the entry.
  if (entry) Plix_resolv_unlock(data_, entry);
}

TEST_F(ResolveTimeoutTest, AlarmDuringTheLookupAbandonsIt) {
  // The share's lock function is called inside the lookup; one that takes
  // longer than the limit stands for a slow name server.
  LockLog locks;
  locks.sleep_seconds = 3;
  ShareHandle share{};
  share.specifier = 1u << PLIX_LOCK_DATA_DNS;
  share.lockfunc = share_lock;
  share.unlockfunc = share_unlock;
  share.clientdata = &locks;
  data_->share = &share;

  timeval start;
  gettimeofday(&start, nullptr);
  DnsEntry* entry = reinterpret_cast<DnsEntry*>(1);
  EXPECT_EQ(Plix_resolv_timeout(&conn_, "127.0.0.1", 80, &entry, 1000),
            PLIXRESOLV_ERROR);
  timeval end;
  gettimeofday(&end, nullptr);
  EXPECT_EQ(entry, nullptr);
  EXPECT_LT(end.tv_sec - start.tv_sec, 3);
  EXPECT_NE(log_.find("name lookup timed out"), std::string::npos) << log_;
  EXPECT_EQ(locks.unlocks, 0);  // left at the lock
  EXPECT_EQ(g_alarms, 0);       // our handler never saw the lookup's alarm
  expect_action_restored();
  EXPECT_EQ(alarm(0), 0u);
}
#endif  // !PLIX_USE_CARES

// PLIXOPT_RESOLVE entries as the program passes them.
struct ResolveEntryCase {
  const char* entry;
  PLIXcode result;
  const char* host;   // cached under host:port with this address
  int port;
  const char* address;
};

const ResolveEntryCase kResolveEntryCases[] = {
    {"example.test:80:127.0.0.2", PLIXE_OK, "example.test", 80, "127.0.0.2"},
    {"v6.test:443:::1", PLIXE_OK, "v6.test", 443, "::1"},
    {"v6b.test:443:[::1]", PLIXE_OK, "v6b.test", 443, "::1"},
    {"example.test:80", PLIXE_BAD_ARGUMENT, nullptr, 0, nullptr},
    {"example.test:x:127.0.0.1", PLIXE_BAD_ARGUMENT, nullptr, 0, nullptr},
    {"example.test:70000:127.0.0.1", PLIXE_BAD_ARGUMENT, nullptr, 0, nullptr},
    {":80:127.0.0.1", PLIXE_BAD_ARGUMENT, nullptr, 0, nullptr},
    {"example.test:80:", PLIXE_BAD_ARGUMENT, nullptr, 0, nullptr},
    {"example.test:80:www.example.test", PLIXE_BAD_ARGUMENT, nullptr, 0, nullptr},
    {"-example.test", PLIXE_BAD_ARGUMENT, nullptr, 0, nullptr},
};

TEST_F(ResolveTest, ResolveEntriesAreParsedIntoTheCache) {
  for (const ResolveEntryCase& c : kResolveEntryCases) {
    SCOPED_TRACE(c.entry);
    plix_slist* list = plix_slist_append(nullptr, c.entry);
    ASSERT_NE(list, nullptr);
    data_->set.resolve = list;
    EXPECT_EQ(Plix_load_resolve_list(data_), c.result);
    data_->set.resolve = nullptr;
    plix_slist_free_all(list);
    if (!c.host) continue;
    DnsEntry* entry = cached(c.host, c.port);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->inuse, 0);
    EXPECT_TRUE(entry->pinned);
    char text[64];
    ASSERT_NE(Plix_printable_address(entry->addr, text, sizeof text), nullptr);
    EXPECT_STREQ(text, c.address);
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->addr->addr);
    EXPECT_EQ(ntohs(in->sin_port), c.port);  // same offset for IPv6
  }
}

TEST_F(ResolveTest, ResolveEntriesWinOverLookupsAndNeverExpire) {
  // The entry answers the lookup without asking anyone, even with a zero
  // lifetime after pruning; "-host:port" removes it again.
  plix_slist* list = plix_slist_append(nullptr, "pinned.test:80:127.0.0.5");
  data_->set.resolve = list;
  data_->set.dns_cache_timeout = 0;
  ASSERT_EQ(Plix_load_resolve_list(data_), PLIXE_OK);
  Plix_hostcache_prune(data_);
  // Checked first: a lookup of this name must never leave the machine.
  ASSERT_NE(cached("pinned.test", 80), nullptr);
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "pinned.test", 80, &entry), PLIXRESOLV_RESOLVED);
  char text[64];
  EXPECT_STREQ(Plix_printable_address(entry->addr, text, sizeof text), "127.0.0.5");
  Plix_resolv_unlock(data_, entry);

  // A new entry for the key replaces the old one.
  list = plix_slist_append(list, "pinned.test:80:127.0.0.6");
  ASSERT_EQ(Plix_load_resolve_list(data_), PLIXE_OK);
  EXPECT_STREQ(Plix_printable_address(cached("pinned.test", 80)->addr, text, sizeof text),
               "127.0.0.6");

  plix_slist* removal = plix_slist_append(nullptr, "-pinned.test:80");
  data_->set.resolve = removal;
  ASSERT_EQ(Plix_load_resolve_list(data_), PLIXE_OK);
  EXPECT_EQ(cached("pinned.test", 80), nullptr);
  data_->set.resolve = nullptr;
  plix_slist_free_all(list);
  plix_slist_free_all(removal);
}

}  // namespace
