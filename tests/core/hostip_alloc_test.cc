// Resolving with each allocation failed in turn: the copy of the system's
// result and the caching of it report failure and leave nothing behind.

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "alloc_fault.h"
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

}  // namespace
