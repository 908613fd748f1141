// Allocation failures in the cookie engine: adding from headers and file
// lines, loading a file, selecting, listing and writing the jar either
// work or report failure, and never leak.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "alloc_fault.h"
#include "easy_handle.h"
#include "http/cookie.h"
#include "plix/plix.h"

namespace {

// Each walk callback returns true only when all its steps worked, and it releases what it made on
// either outcome.
TEST(CookieAlloc, StoreLoadSelectListAndWrite) {
  ASSERT_TRUE(plixtest::install_counting_allocator());
  ASSERT_EQ(plix_global_init(0), PLIXE_OK);
  const std::string in = std::string(::testing::TempDir()) + "cookie_alloc_in.txt";
  const std::string jar = std::string(::testing::TempDir()) + "cookie_alloc_jar.txt";
  std::FILE* fp = std::fopen(in.c_str(), "w");
  std::fputs("#HttpOnly_.example.com\tTRUE\t/\tFALSE\t2000000000\tf\t1\n"
             "Set-Cookie: g=2; domain=example.com; expires=Wed, 01 Jan 2031 "
             "00:00:00 GMT; version=1; max-age=100\n",
             fp);
  std::fclose(fp);

  // Taken after global init and after the two path strings are built, so their blocks, still live
  // at the end, do not count as leaks.
  const long before = plixtest::live_blocks();
  plixtest::walk_allocation_failures([&] {
    CookieStore* c = Plix_cookie_init(nullptr, in.c_str(), nullptr, false);
    if (!c) return false;
    bool ok = c->numcookies == 2;
    // The call stands left of && so that it runs even when an earlier step failed; the other way
    // round it would be skipped.
    ok = Plix_cookie_add(nullptr, c, true, "a=1; path=/; secure", "www.example.com",
                         "/p") && ok;
    // Same name, host and path as a=1, so this add takes the replacement route instead of linking
    // a new entry.
    ok = Plix_cookie_add(nullptr, c, true, "a=2; path=/; secure", "www.example.com",
                         "/p") && ok;
    ok = Plix_cookie_add(nullptr, c, false,
                         "www.example.com\tFALSE\t/q\tFALSE\t0\tb\t3", nullptr,
                         nullptr) && ok;
    CookieEntry* list = Plix_cookie_getlist(c, "www.example.com", "/q", true);
    // When the adds worked, several entries match /q, so a null list counts as failure.
    ok = list && ok;
    Plix_cookie_freelist(list, false);
    ok = Plix_cookie_output(c, jar.c_str()) == 0 && ok;
    Plix_cookie_cleanup(c);
    return ok;
  });
  EXPECT_EQ(plixtest::live_blocks(), before);

  // Through a handle: the cookie command and the cookie list.
  plixtest::walk_allocation_failures([&] {
    PLIX* h = plix_easy_init();
    if (!h) return false;
    bool ok = plix_easy_setopt(h, PLIXOPT_COOKIE_COMMAND,
                               "Set-Cookie: s=1; domain=example.com") == PLIXE_OK;
    // The pointer is tested before numcookies is read, so a handle without a store gives false and
    // no null access.
    ok = ok && easy_from(h)->cookies && easy_from(h)->cookies->numcookies == 1;
    plix_slist* list = nullptr;
    ok = ok && plix_easy_getinfo(h, PLIXINFO_COOKIE_LIST, &list) == PLIXE_OK && list;
    plix_slist_free_all(list);
    plix_easy_cleanup(h);
    return ok;
  });
  EXPECT_EQ(plixtest::live_blocks(), before);
  plix_global_cleanup();
}

}  // namespace
