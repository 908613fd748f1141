// Every allocation of the easy interface can fail: each failure must give
// PLIXE_NO_MEMORY (or a null handle) and leave nothing behind.

#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.h"
#include "multi_handle.h"
#include "plix/multi.h"
#include "plix/plix.h"

namespace {

// Each test hands walk_allocation_failures a lambda that plays one whole scenario, from creating a
// handle to cleaning it up. The lambda returns false when it met an allocation failure and true
// when it ran to its end. It frees what it created on both paths, since it is meant to be run
// again and again. The number the walk returns is then held against a lower bound, so a walk that
// met no allocation fails the test.
class AllocWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(plixtest::install_counting_allocator());
  }
};

// Sets a representative group of options; false at the first failure.
bool set_options(PLIX* h) {
  static const struct {
    PLIXoption id;
    const char* text;
  } kTexts[] = {
      {PLIXOPT_URL, "http://127.0.0.1:8080/path?query"},
      {PLIXOPT_USERPWD, "user:password"},
      {PLIXOPT_PROXYUSERPWD, "proxyuser:proxypassword"},
      {PLIXOPT_REFERER, "http://127.0.0.1/ref"},
      {PLIXOPT_USERAGENT, "agent/1.0"},
      {PLIXOPT_RANGE, "0-99"},
      {PLIXOPT_COOKIEFILE, "cookies.txt"},
      {PLIXOPT_ENCODING, ""},
      {PLIXOPT_POSTFIELDS_COPY, "name=value"},
  };
  for (const auto& t : kTexts) {
    PLIXcode result = plix_easy_setopt(h, t.id, t.text);
    // Only a memory failure stops the loop. Another error fails the test but is not reported as
    // false, which the walk would take for an allocation failure.
    if (result == PLIXE_NO_MEMORY) return false;
    EXPECT_EQ(result, PLIXE_OK) << t.id;
  }
  PLIXcode result = plix_easy_setopt(h, PLIXOPT_CONNECTION_CACHE_SIZE, 7L);
  if (result == PLIXE_NO_MEMORY) return false;
  return true;
}

TEST_F(AllocWalk, InitAndCleanup) {
  long n = plixtest::walk_allocation_failures([] {
    PLIX* h = plix_easy_init();
    if (!h) return false;
    plix_easy_cleanup(h);
    return true;
  });
  EXPECT_GT(n, 0);
}

TEST_F(AllocWalk, Setopt) {
  long n = plixtest::walk_allocation_failures([] {
    PLIX* h = plix_easy_init();
    if (!h) return false;
    // The outcome is kept until after the cleanup, so a half-configured handle is freed too.
    bool ok = set_options(h);
    plix_easy_cleanup(h);
    return ok;
  });
  EXPECT_GT(n, 5);
}

TEST_F(AllocWalk, Duphandle) {
  PLIX* src = plix_easy_init();
  ASSERT_NE(src, nullptr);
  // The source is built outside the walk, which therefore fails only allocations of the
  // duplication and the duplicate's cleanup.
  ASSERT_TRUE(set_options(src));
  long n = plixtest::walk_allocation_failures([src] {
    PLIX* dup = plix_easy_duphandle(src);
    if (!dup) return false;
    plix_easy_cleanup(dup);
    return true;
  });
  EXPECT_GT(n, 5);
  plix_easy_cleanup(src);
}

TEST_F(AllocWalk, PerformOfAnUnsupportedUrl) {
  long n = plixtest::walk_allocation_failures([] {
    PLIX* h = plix_easy_init();
    if (!h) return false;
    PLIXcode result = plix_easy_setopt(h, PLIXOPT_URL, "ldap.example/path");
    // A failed setopt skips the transfer and keeps its own code for the check after the cleanup.
    if (result == PLIXE_OK) result = plix_easy_perform(h);
    plix_easy_cleanup(h);
    if (result == PLIXE_NO_MEMORY) return false;
    EXPECT_EQ(result, PLIXE_PROTOCOL_UNSUPPORTED);
    return true;
  });
  EXPECT_GT(n, 0);
}

// Adding handles grows the shared cache; a failure there takes the handle
// out again and leaves the counts of the handles that stayed.
TEST_F(AllocWalk, MultiAddHandles) {
  long n = plixtest::walk_allocation_failures([] {
    PLIXM* multi = plix_multi_init();
    if (!multi) return false;
    // Null entries mark slots that were not reached when the loop below broke off, and the removal
    // loop skips them.
    PLIX* handles[3] = {};
    int added = 0;
    bool ok = true;
    // The reference stores each handle in the array before it is added, so one whose add failed is
    // still cleaned up.
    for (PLIX*& easy : handles) {
      easy = plix_easy_init();
      if (!easy) {
        ok = false;
        break;
      }
      PLIXMcode rc = plix_multi_add_handle(multi, easy);
      if (rc != PLIXM_OK) {
        EXPECT_EQ(rc, PLIXM_NO_MEMORY);
        ok = false;
        break;
      }
      ++added;
    }
    // If the third add fails, added is 2 and both counts must have gone back to 2.
    EXPECT_EQ(multi_from(multi)->num_easy, added);
    EXPECT_EQ(multi_from(multi)->num_alive, added);
    for (PLIX* easy : handles) {
      if (!easy) continue;
      plix_multi_remove_handle(multi, easy);
      plix_easy_cleanup(easy);
    }
    plix_multi_cleanup(multi);
    return ok;
  });
  EXPECT_GT(n, 0);
}

TEST_F(AllocWalk, Formatter) {
  std::string long_text(3000, 'x');
  long n = plixtest::walk_allocation_failures([&long_text] {
    char* s = plix_maprintf("%s|%d|%s|%lld", long_text.c_str(), 42,
                            long_text.c_str(), 1234567890123LL);
    if (!s) return false;
    // Two texts of 3000, three bars, two digits of 42 and 13 digits of the long number make 6018.
    bool ok = std::string(s).size() == long_text.size() * 2 + 3 + 2 + 13;
    plix_free(s);
    EXPECT_TRUE(ok);
    return true;
  });
  EXPECT_GT(n, 1);
}

}  // namespace
