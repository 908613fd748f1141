// The share interface: options, locking through the application's
// callbacks, attaching handles and sharing the DNS cache.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "easy_handle.h"
#include "plix/plix.h"
#include "share.h"

namespace {

// Exercises the share object through the public calls and, where those show too little, through
// the handle's internal fields. The two callbacks append one short text per call to a log passed
// as user data, so a test can compare the exact sequence of locks and unlocks. An attached handle
// keeps its share busy, so a test must detach or clean up the handle before the share can be
// freed.
struct LockLog {
  std::vector<std::string> calls;
};

void lock_cb(PLIX* handle, plix_lock_data kind, plix_lock_access access,
             void* user) {
  // A handle is logged as "h" and a null one as "-", so "hlock1:2" means kind 1, access 2, with a
  // handle.
  static_cast<LockLog*>(user)->calls.push_back(
      std::string(handle ? "h" : "-") + "lock" + std::to_string(kind) + ":" +
      std::to_string(access));
}

void unlock_cb(PLIX* handle, plix_lock_data kind, void* user) {
  static_cast<LockLog*>(user)->calls.push_back(
      std::string(handle ? "h" : "-") + "unlock" + std::to_string(kind));
}

TEST(Share, OptionsAndBusy) {
  PLIXSH* share = plix_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(plix_share_setopt(share, PLIXSHOPT_SHARE, 4L), PLIXSH_INVALID_OPTION);
  EXPECT_EQ(plix_share_setopt(share, PLIXSHOPT_SHARE, 5L), PLIXSH_INVALID_OPTION);
  // UNSHARE accepts the two kinds that SHARE has just refused, even though neither was ever
  // shared.
  EXPECT_EQ(plix_share_setopt(share, PLIXSHOPT_UNSHARE, 4L), PLIXSH_OK);
  EXPECT_EQ(plix_share_setopt(share, PLIXSHOPT_UNSHARE, 5L), PLIXSH_OK);
  EXPECT_EQ(plix_share_setopt(share, PLIXSHOPT_UNSHARE, 9L), PLIXSH_INVALID_OPTION);
  EXPECT_EQ(plix_share_setopt(share, static_cast<PLIXSHoption>(42), 0L),
            PLIXSH_INVALID_OPTION);
  EXPECT_EQ(plix_share_setopt(share, PLIXSHOPT_SHARE,
                              static_cast<long>(PLIX_LOCK_DATA_DNS)),
            PLIXSH_OK);

  PLIX* h = plix_easy_init();
  ASSERT_EQ(plix_easy_setopt(h, PLIXOPT_SHARE_HANDLE, share), PLIXE_OK);
  // While a handle is attached, the set of shared kinds is frozen.
  EXPECT_EQ(plix_share_setopt(share, PLIXSHOPT_UNSHARE,
                              static_cast<long>(PLIX_LOCK_DATA_DNS)),
            PLIXSH_BUSY);
  EXPECT_EQ(plix_share_cleanup(share), PLIXSH_BUSY);
  plix_easy_cleanup(h);  // detaches
  // The refused cleanup left the share intact, so the same pointer can be used again here.
  EXPECT_EQ(plix_share_cleanup(share), PLIXSH_OK);
  EXPECT_EQ(plix_share_cleanup(nullptr), PLIXSH_INVALID_SHARE);
}

TEST(Share, AttachedHandlesUseTheSharedDnsCache) {
  PLIXSH* share = plix_share_init();
  plix_share_setopt(share, PLIXSHOPT_SHARE, static_cast<long>(PLIX_LOCK_DATA_DNS));
  PLIX* h = plix_easy_init();
  EasyHandle* data = easy_from(h);
  // A first transfer gives the handle a private cache.
  plix_easy_setopt(h, PLIXOPT_URL, "gopher://127.0.0.1/");
  plix_easy_perform(h);
  ASSERT_EQ(data->hostcache_kind, HCACHE_PRIVATE);

  plix_easy_setopt(h, PLIXOPT_SHARE_HANDLE, share);
  EXPECT_EQ(data->hostcache_kind, HCACHE_SHARED);
  // Comparing pointers proves that the handle uses the share's own cache and not a copy.
  EXPECT_EQ(data->hostcache, reinterpret_cast<ShareHandle*>(share)->hostcache);
  plix_easy_perform(h);  // keeps the shared cache
  EXPECT_EQ(data->hostcache_kind, HCACHE_SHARED);

  // A null share detaches. The handle does not get its earlier private cache back and has none
  // until the next transfer.
  plix_easy_setopt(h, PLIXOPT_SHARE_HANDLE, static_cast<PLIXSH*>(nullptr));
  EXPECT_EQ(data->hostcache, nullptr);
  EXPECT_EQ(data->hostcache_kind, HCACHE_NONE);
  plix_easy_perform(h);  // makes a private one again
  EXPECT_EQ(data->hostcache_kind, HCACHE_PRIVATE);
  plix_easy_cleanup(h);
  EXPECT_EQ(plix_share_cleanup(share), PLIXSH_OK);
}

TEST(Share, LocksOnlyTheKindsThatAreShared) {
  LockLog log;
  PLIXSH* share = plix_share_init();
  // The callbacks are set before attaching so that the attach itself is logged.
  plix_share_setopt(share, PLIXSHOPT_LOCKFUNC, lock_cb);
  plix_share_setopt(share, PLIXSHOPT_UNLOCKFUNC, unlock_cb);
  plix_share_setopt(share, PLIXSHOPT_USERDATA, &log);
  PLIX* h = plix_easy_init();
  plix_easy_setopt(h, PLIXOPT_SHARE_HANDLE, share);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"hlock1:2", "hunlock1"}));

  log.calls.clear();
  EasyHandle* data = easy_from(h);
  EXPECT_EQ(Plix_share_lock(data, PLIX_LOCK_DATA_DNS, PLIX_LOCK_ACCESS_SINGLE),
            PLIXSH_OK);
  EXPECT_EQ(Plix_share_unlock(data, PLIX_LOCK_DATA_DNS), PLIXSH_OK);
  EXPECT_TRUE(log.calls.empty());  // DNS is not shared

  // Cleanup while attached: one lock and one unlock, nothing freed.
  EXPECT_EQ(plix_share_cleanup(share), PLIXSH_BUSY);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"-lock1:2", "-unlock1"}));
  plix_easy_cleanup(h);
  // Drops whatever the handle's cleanup logged, leaving only the share's own calls to compare.
  log.calls.clear();
  EXPECT_EQ(plix_share_cleanup(share), PLIXSH_OK);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"-lock1:2", "-unlock1"}));

  PLIX* lone = plix_easy_init();
  // Without a share the lock call reports an error, unlike an unshared kind on an attached handle,
  // which succeeds silently.
  EXPECT_EQ(Plix_share_lock(easy_from(lone), PLIX_LOCK_DATA_DNS,
                            PLIX_LOCK_ACCESS_SINGLE),
            PLIXSH_INVALID_SHARE);
  plix_easy_cleanup(lone);
}

}  // namespace
