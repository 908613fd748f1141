// Resolving with each allocation failed in turn: the copy of the system's
// result and the caching of it report failure and leave nothing behind.

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <map>
#include <string>

#include "alloc_fault.h"
#include "core/loopback_dns.h"
#include "core/connection.h"
#include "core/hash.h"
#include "core/hostip.h"
#include "easy_handle.h"
#include "plix/plix.h"

namespace {

using plixtest::walk_allocation_failures;

class HostipAllocTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plixtest::install_counting_allocator()); }
};

TEST_F(HostipAllocTest, CopyingTheSystemResult) {
  // A numeric host with no socket type gives one element per socket type,
  // each with its own address, and the first with a canonical name.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST | AI_CANONNAME;
  long count = walk_allocation_failures([&] {
    AddressInfo* list = reinterpret_cast<AddressInfo*>(1);
    int rc = Plix_getaddrinfo_ex("127.0.0.1", "80", &hints, &list);
    if (rc != 0) {
      EXPECT_EQ(rc, EAI_MEMORY);
      EXPECT_EQ(list, nullptr);
      return false;
    }
    EXPECT_GE(Plix_num_addresses(list), 1);
    Plix_freeaddrinfo(list);
    return true;
  });
  EXPECT_GE(count, 3);  // element, address and name at least
}

TEST_F(HostipAllocTest, ResolvingIntoTheCache) {
  PLIX* handle = plix_easy_init();
  ASSERT_NE(handle, nullptr);
  EasyHandle* data = easy_from(handle);
  Connection conn;
  std::memset(&conn, 0, sizeof conn);
  conn.owner = data;
  conn.socket_type = SOCK_STREAM;
  gettimeofday(&conn.created_time, nullptr);

  walk_allocation_failures([&] {
    data->hostcache = Plix_mk_dnscache();
    if (!data->hostcache) return false;
    DnsEntry* entry = nullptr;
    int rc = Plix_resolv(&conn, "127.0.0.1", 80, &entry);
    bool ok = rc == 0;
    if (ok) {
      EXPECT_EQ(entry->inuse, 1);
      Plix_resolv_unlock(data, entry);
    } else {
      EXPECT_EQ(rc, PLIXRESOLV_ERROR);
      EXPECT_EQ(entry, nullptr);
    }
    Plix_hash_destroy(data->hostcache);
    data->hostcache = nullptr;
    return ok;
  });
  plix_easy_cleanup(handle);
}

#ifdef PLIX_USE_CARES
TEST_F(HostipAllocTest, AsynchronousLookup) {
  // The channel, the query, c-ares's own allocations and the copy into the
  // cache, failed one by one: no run leaks, and a run fails cleanly (out of
  // memory, a lookup that could not be sent, or one whose answer was lost
  // and ran into the limit). c-ares gets over some failures by itself (a
  // line of resolv.conf it could not keep, say), so a run may also succeed.
  plixtest::LoopbackDns dns(std::map<std::string, std::string>{{"walk.test", "127.0.0.9"}});
  const std::string servers = dns.servers();
  PLIX* handle = plix_easy_init();
  ASSERT_NE(handle, nullptr);
  EasyHandle* data = easy_from(handle);
  data->set.ipver = PLIX_IPRESOLVE_V4;
  Connection conn;
  std::memset(&conn, 0, sizeof conn);
  conn.owner = data;
  conn.socket_type = SOCK_STREAM;
  gettimeofday(&conn.created_time, nullptr);

  long out_of_memory = 0;
  auto scenario = [&] {
    PLIXcode result = plix_easy_setopt(handle, PLIXOPT_DNS_SERVERS, servers.c_str());
    DnsEntry* entry = nullptr;
    if (result == PLIXE_OK) {
      data->hostcache = Plix_mk_dnscache();
      result = data->hostcache ? PLIXE_OK : PLIXE_NO_MEMORY;
    }
    if (result == PLIXE_OK) {
      switch (Plix_resolv_timeout(&conn, "walk.test", 80, &entry, 1000)) {
        case PLIXRESOLV_PENDING: result = Plix_wait_for_resolv(&conn, &entry); break;
        case PLIXRESOLV_RESOLVED: break;
        case PLIXRESOLV_NO_MEMORY: result = PLIXE_NO_MEMORY; break;
        default: result = PLIXE_HOST_UNRESOLVED; break;
      }
    }
    if (result == PLIXE_OK) {
      char text[64];
      EXPECT_STREQ(Plix_printable_address(entry->addr, text, sizeof text), "127.0.0.9");
      Plix_resolv_unlock(data, entry);
    } else {
      EXPECT_EQ(entry, nullptr);
      EXPECT_TRUE(result == PLIXE_NO_MEMORY || result == PLIXE_HOST_UNRESOLVED ||
                  result == PLIXE_TIMED_OUT)
          << result;
      if (result == PLIXE_NO_MEMORY) ++out_of_memory;
    }
    Plix_resolver_cancel(&conn);
    Plix_resolver_cleanup(data);
    Plix_hash_destroy(data->hostcache);
    data->hostcache = nullptr;
    plix_easy_setopt(handle, PLIXOPT_DNS_SERVERS, static_cast<char*>(nullptr));
    return result == PLIXE_OK;
  };
  long count = 0;
  for (long n = 1; n < 10000; ++n) {
    const long live_before = plixtest::live_blocks();
    plixtest::fail_allocation(n);
    const bool ok = scenario();
    const bool injected = plixtest::failure_injected();
    plixtest::reset_counts();
    EXPECT_EQ(plixtest::live_blocks(), live_before) << "leak when allocation " << n << " failed";
    if (!injected) {
      EXPECT_TRUE(ok);
      count = n - 1;
      break;
    }
  }
  EXPECT_GE(count, 10);
  EXPECT_GT(out_of_memory, count / 2);
  plix_easy_cleanup(handle);
}
#endif

}  // namespace
