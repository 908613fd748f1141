// The cookie engine: Set-Cookie and cookie-file parsing, the domain checks,
// replacement, selection for requests, the jar file and the cookie command.

#include "http/cookie.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "easy_handle.h"
#include "plix/plix.h"

namespace {

// Shared by the tests and only ever appended to by capture, so it has to be cleared before a step
// whose message is looked for; otherwise text from an earlier row could satisfy the search.
std::string g_info;

// The length comes from size, so the text need not end in a null byte. Kinds other than
// PLIXDEBUG_TEXT are dropped, which keeps the searches in g_info to information lines.
int capture(PLIX*, plix_debugkind kind, char* text, size_t size, void*) {
  if (kind == PLIXDEBUG_TEXT) g_info.append(text, size);
  return 0;
}

// A verbose handle whose information lines land in g_info, and a store.
struct Fixture : ::testing::Test {
  void SetUp() override {
    handle = plix_easy_init();
    ASSERT_NE(handle, nullptr);
    plix_easy_setopt(handle, PLIXOPT_VERBOSE, 1L);
    plix_easy_setopt(handle, PLIXOPT_DEBUGFUNCTION, capture);
    data = easy_from(handle);
    store = Plix_cookie_init(data, nullptr, nullptr, false);
    ASSERT_NE(store, nullptr);
    // Cleared last, so that nothing logged while the handle and store were set up reaches a test.
    g_info.clear();
  }
  // The store was made by SetUp and not by the handle, so it is freed on its own, and before the
  // handle that was passed to its init call.
  void TearDown() override {
    Plix_cookie_cleanup(store);
    plix_easy_cleanup(handle);
  }
  // With the default request path /dir/page, a line that has no path attribute is stored with the
  // path /dir/.
  CookieEntry* header(const char* line, const char* host = "www.example.com",
                      const char* path = "/dir/page") {
    return Plix_cookie_add(data, store, true, line, host, path);
  }
  // Host and request path are null because a cookie-file line carries its own domain and path
  // fields.
  CookieEntry* file_line(const char* line) {
    return Plix_cookie_add(data, store, false, line, nullptr, nullptr);
  }
  // Counts by walking the list and not by reading numcookies, so the links themselves are tested.
  int entries() const {
    int n = 0;
    for (CookieEntry* co = store->cookies; co; co = co->next) ++n;
    return n;
  }
  // Joins the names with single blanks in the order the selection returns them, and gives an empty
  // string when nothing matches. The list is freed here, yet the store stays usable: the tables
  // call this many times on one store.
  std::string names(const char* host, const char* path, bool secure) {
    std::string out;
    CookieEntry* list = Plix_cookie_getlist(store, host, path, secure);
    for (CookieEntry* co = list; co; co = co->next)
      out += std::string(out.empty() ? "" : " ") + co->name;
    Plix_cookie_freelist(list, false);
    return out;
  }
  PLIX* handle = nullptr;
  EasyHandle* data = nullptr;
  CookieStore* store = nullptr;
};

// Turns a null pointer into a visible word, so two texts that may both be null can be compared
// with EXPECT_EQ. Building a std::string straight from null would be undefined.
std::string text_or(const char* s, const char* none = "<none>") {
  return s ? s : none;
}

// A file that cannot be opened reads as an empty string, so a missing jar shows up as a failed
// search. Binary mode keeps the line ends as they were written.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + name;
}

// In a row with stored false the fields after it are not compared, except message. A null message
// means that the information text is not looked at.
struct HeaderCase {
  const char* line;
  const char* host;
  bool stored;
  const char* name;
  const char* value;
  const char* domain;
  const char* path;
  bool tailmatch;
  bool secure;
  bool httponly;
  const char* message;  // part of the information text, or none
};

using CookieHeader = Fixture;

// The rows pin some details of the stored form. A leading dot in the domain attribute is dropped
// and tailmatch is set; without the attribute the host itself is stored and tailmatch stays false.
// In "  b = two words  " the blanks before the name and around the value go, but the one before
// the equals sign stays, giving the name "b ".
TEST_F(CookieHeader, ParsesAttributesAndChecksDomains) {
  const HeaderCase cases[] = {
      {"a=1; domain=.example.com; path=/x", "www.example.com", true, "a", "1",
       "example.com", "/x", true, false, false, "Added cookie a=\"1\""},
      {"a=1; domain=example.com", "www.example.com", true, "a", "1",
       "example.com", "/dir/", true, false, false, nullptr},
      {"  b = two words  ; Secure; HttpOnly", "www.example.com", true, "b ",
       "two words", "www.example.com", "/dir/", false, true, true, nullptr},
      {"c=; path=/", "www.example.com", true, "c", "", "www.example.com", "/",
       false, false, false, nullptr},
      {"d=4; DOMAIN=WWW.EXAMPLE.COM", "www.example.com", true, "d", "4",
       "WWW.EXAMPLE.COM", "/dir/", true, false, false, nullptr},
      {"first=1; second=2", "h.example.com", true, "first", "1",
       "h.example.com", "/dir/", false, false, false, nullptr},
      // Foreign and too-wide domains are refused.
      {"evil=1; domain=.other.org", "www.example.com", false, nullptr, nullptr,
       nullptr, nullptr, false, false, false,
       "skipped cookie with bad tailmatch domain: .other.org"},
      {"evil=1; domain=www.example.com.evil", "www.example.com", false, nullptr,
       nullptr, nullptr, nullptr, false, false, false, "bad tailmatch"},
      {"evil=1; domain=.com", "www.example.com", false, nullptr, nullptr,
       nullptr, nullptr, false, false, false,
       "skipped cookie with illegal dotcount domain: .com"},
      {"evil=1; domain=localhost", "localhost", false, nullptr, nullptr,
       nullptr, nullptr, false, false, false, "illegal dotcount domain: localhost"},
      {"evil=1; domain=.", "www.example.com", false, nullptr, nullptr, nullptr,
       nullptr, false, false, false, "illegal dotcount"},
      // A cookie needs a name.
      {"secure; path=/", "www.example.com", false, nullptr, nullptr, nullptr,
       nullptr, false, false, false, nullptr},
      {"", "www.example.com", false, nullptr, nullptr, nullptr, nullptr, false,
       false, false, nullptr},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty store for each row makes the expected count 0 or 1, and keeps a row from replacing
    // the cookie of the row before.
    Plix_cookie_clearall(store);
    g_info.clear();
    CookieEntry* co = header(c.line, c.host);
    ASSERT_EQ(co != nullptr, c.stored);
    EXPECT_EQ(entries(), c.stored ? 1 : 0);
    if (c.message) {
      EXPECT_NE(g_info.find(c.message), std::string::npos) << g_info;
    }
    // A refused row ends here, as there is no entry to compare.
    if (!co) continue;
    EXPECT_STREQ(co->name, c.name);
    EXPECT_STREQ(co->value, c.value);
    EXPECT_EQ(text_or(co->domain), text_or(c.domain));
    EXPECT_EQ(text_or(co->path), text_or(c.path));
    EXPECT_EQ(co->tailmatch, c.tailmatch);
    EXPECT_EQ(co->secure, c.secure);
    EXPECT_EQ(co->httponly, c.httponly);
    // No row sets max-age or expires, so each stored cookie is a session cookie, which is marked
    // by an expiry of 0.
    EXPECT_EQ(co->expires, 0);
    // Set because the line arrived while the store was running; cookies read while a file is
    // loaded have it false.
    EXPECT_TRUE(co->livecookie);
  }
}

// A server sets cookies only for its own name or a parent domain of it,
// taken on label boundaries; an address sets host-only cookies for itself.
TEST_F(CookieHeader, DomainAttributeMustNameTheHostOrAParent) {
  const struct {
    const char* line;
    const char* host;
    const char* domain;  // stored domain, or none when refused
    bool tailmatch;
    const char* message;
  } cases[] = {
      {"a=1; domain=example.com", "example.com", "example.com", true, nullptr},
      {"a=1; domain=.Example.com", "a.b.example.com", "Example.com", true, nullptr},
      {"a=1; domain=ample.com", "www.example.com", nullptr, false,
       "skipped cookie with bad tailmatch domain: ample.com"},
      {"a=1; domain=.ample.com", "www.example.com", nullptr, false, "bad tailmatch"},
      {"a=1; domain=..com", "www.example.com", nullptr, false,
       "skipped cookie with illegal dotcount domain: ..com"},
      {"a=1; domain=example..com", "www.example..com", nullptr, false,
       "illegal dotcount"},
      {"a=1; domain=example.com.", "www.example.com.", nullptr, false,
       "illegal dotcount"},
      // Addresses: only the very address, and then host-only.
      {"a=1", "127.0.0.1", "127.0.0.1", false, nullptr},
      {"a=1; domain=127.0.0.1", "127.0.0.1", "127.0.0.1", false, nullptr},
      {"a=1; domain=.127.0.0.1", "127.0.0.1", "127.0.0.1", false, nullptr},
      {"a=1; domain=0.0.1", "127.0.0.1", nullptr, false,
       "skipped cookie with bad tailmatch domain: 0.0.1"},
      {"a=1; domain=.0.0.1", "10.0.0.1", nullptr, false, "bad tailmatch"},
      {"a=1; domain=example.com", "10.0.0.1", nullptr, false, "bad tailmatch"},
      {"a=1", "::1", "::1", false, nullptr},
      {"a=1; domain=::1", "::1", "::1", false, nullptr},
      {"a=1; domain=1", "fe80::1", nullptr, false, "illegal dotcount"},
      {"a=1; domain=0.1", "fe80::0.0.0.1", nullptr, false, "bad tailmatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " from " + c.host);
    Plix_cookie_clearall(store);
    g_info.clear();
    CookieEntry* co = header(c.line, c.host);
    // A null domain in the row doubles as the expectation that the cookie is refused. The
    // collected text is printed on failure to show which check fired.
    ASSERT_EQ(co != nullptr, c.domain != nullptr) << g_info;
    if (c.message) {
      EXPECT_NE(g_info.find(c.message), std::string::npos) << g_info;
    }
    if (!co) continue;
    EXPECT_STREQ(co->domain, c.domain);
    EXPECT_EQ(co->tailmatch, c.tailmatch);
  }
}

// The path is cut just after the last slash that comes before any question mark:
// /dir/page?next=/a/b gives /dir/, not the longer text up to /a/. A request path with no slash
// leaves the stored path null.
TEST_F(CookieHeader, DefaultPathIsUpToTheLastSlash) {
  const struct { const char* request; const char* path; } cases[] = {
      {"/dir/page", "/dir/"}, {"/", "/"}, {"/a/b/", "/a/b/"}, {"noslash", nullptr},
      // A slash in the query is no part of the path.
      {"/dir/page?next=/a/b", "/dir/"}, {"/?to=/x/", "/"},
  };
  for (const auto& c : cases) {
    Plix_cookie_clearall(store);
    CookieEntry* co = header("a=1", "h.example.com", c.request);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(text_or(co->path), text_or(c.path)) << c.request;
  }
}

TEST_F(CookieHeader, ExpiryFromMaxAgeAndExpiresLastWins) {
  // Read before the cookies are added, so the expiry cannot be less than now plus max-age. The
  // upper limits allow two more seconds in case the clock ticks on during the test.
  const int64_t now = std::time(nullptr);
  CookieEntry* co = header("a=1; max-age=60");
  ASSERT_NE(co, nullptr);
  EXPECT_GE(co->expires, now + 60);
  EXPECT_LE(co->expires, now + 62);
  EXPECT_STREQ(co->maxage, "60");

  // The later attribute decides, so ten seconds replace the 2031 date. The value also has an
  // opening quote without a closing one, and the number after it is still read.
  co = header("b=1; expires=Wed, 01 Jan 2031 00:00:00 GMT; max-age=\"10");
  ASSERT_NE(co, nullptr);
  EXPECT_LE(co->expires, now + 12);
  EXPECT_GE(co->expires, now + 10);

  co = header("c=1; max-age=10; expires=Wed, 01 Jan 2031 00:00:00 GMT");
  ASSERT_NE(co, nullptr);
  // This is midnight UTC on 1 January 2031 in seconds since 1970. The date stands after max-age=10
  // here, so it wins over the ten seconds.
  EXPECT_EQ(co->expires, 1924992000);
  EXPECT_STREQ(co->expirestr, "Wed, 01 Jan 2031 00:00:00 GMT");

  // A date that cannot be read: stored, but never sent.
  co = header("d=1; expires=soon-ish");
  ASSERT_NE(co, nullptr);
  // Any time in the past would keep the cookie from being sent; 0 would not do, because it means a
  // session cookie.
  EXPECT_EQ(co->expires, -1);
  header("e=1; expires=Thu, 01 Jan 1990 00:00:00 GMT");
  // The newest cookie comes first. The entries d and e are missing because their expiry is past,
  // while a, b and c still have at least some seconds to run.
  EXPECT_EQ(names("www.example.com", "/dir/x", false), "c b a");
}

TEST_F(CookieHeader, SameNameDomainAndPathReplacesInPlace) {
  header("a=1; path=/");
  header("b=1; path=/");
  g_info.clear();
  // Names are compared without regard to case, so A replaces a, and the stored name takes the new
  // spelling. The entry keeps its place at the head of the list, ahead of b.
  CookieEntry* again = header("A=2; path=/; secure");
  ASSERT_EQ(again, store->cookies);  // the first entry, kept in its place
  EXPECT_STREQ(again->value, "2");
  EXPECT_TRUE(again->secure);
  EXPECT_EQ(entries(), 2);
  EXPECT_NE(g_info.find("Replaced cookie A=\"2\""), std::string::npos) << g_info;
  // Another path is another cookie.
  header("a=3; path=/other");
  EXPECT_EQ(entries(), 3);
}

// Rows that give just a line and false leave the other fields zero. They are not read, since the
// loop moves on when nothing was stored.
struct FileCase {
  const char* line;
  bool stored;
  const char* domain;
  bool tailmatch;
  const char* path;
  bool secure;
  int64_t expires;
  const char* name;
  const char* value;
  bool httponly;
};

using CookieFile = Fixture;

// A full line has seven fields split by tabs: domain, tailmatch flag, path, secure flag, expiry,
// name and value. The rows show that the flags are read in any case, that a closing CR LF is not
// part of the value, and that five or eight fields are refused.
TEST_F(CookieFile, ReadsNetscapeLines) {
  const FileCase cases[] = {
      {".example.com\tTRUE\t/x\tFALSE\t2000000000\tn\tv\n", true, "example.com",
       true, "/x", false, 2000000000, "n", "v", false},
      {"h.example.com\tfalse\t/\ttrue\t0\tn\tv\r\n", true, "h.example.com",
       false, "/", true, 0, "n", "v", false},
      {"#HttpOnly_h.example.com\tFALSE\t/p\tFALSE\t0\tn\tv", true,
       "h.example.com", false, "/p", false, 0, "n", "v", true},
      // Six fields: the value is empty.
      {"h.example.com\tFALSE\t/p\tFALSE\t0\tn", true, "h.example.com", false,
       "/p", false, 0, "n", "", false},
      // No path field: the third field is the secure flag.
      {"h.example.com\tFALSE\tTRUE\t0\tn\tv", true, "h.example.com", false, "/",
       true, 0, "n", "v", false},
      {"h.example.com\tFALSE\t/p\tFALSE\t0", false},
      {"h.example.com\tFALSE\t/p\tFALSE\t0\tn\tv\textra", false},
      {"# a comment\tFALSE\t/p\tFALSE\t0\tn\tv", false},
      {"#HttpOnly_# comment", false},
      {"Host: h\tFALSE\t/p\tFALSE\t0\tn\tv", false},
      {"", false},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.line);
    Plix_cookie_clearall(store);
    CookieEntry* co = file_line(c.line);
    ASSERT_EQ(co != nullptr, c.stored);
    EXPECT_EQ(entries(), c.stored ? 1 : 0);
    if (!co) continue;
    EXPECT_STREQ(co->domain, c.domain);
    // For the row with .example.com the dot is dropped from the domain, and the flag alone records
    // that subdomains match.
    EXPECT_EQ(co->tailmatch, c.tailmatch);
    EXPECT_STREQ(co->path, c.path);
    EXPECT_EQ(co->secure, c.secure);
    EXPECT_EQ(co->expires, c.expires);
    EXPECT_STREQ(co->name, c.name);
    EXPECT_STREQ(co->value, c.value);
    EXPECT_EQ(co->httponly, c.httponly);
  }
}

TEST_F(CookieFile, FileCookiesNeverReplaceServerCookies) {
  header("a=server; domain=example.com; path=/");
  // The flag decides whether a new cookie counts as live. With it off, the file line meets a live
  // entry of the same name, domain and path, and the add returns null.
  store->running = false;  // as while a file is loaded
  EXPECT_EQ(file_line(".example.com\tTRUE\t/\tFALSE\t0\ta\tfile"), nullptr);
  store->running = true;
  // Still one entry, so the refused file cookie was not linked beside the server's.
  ASSERT_EQ(entries(), 1);
  EXPECT_STREQ(store->cookies->value, "server");
}

TEST_F(CookieFile, LoadingHonoursNewSession) {
  const std::string path = temp_path("cookie_load.txt");
  std::FILE* fp = std::fopen(path.c_str(), "w");
  // The file mixes a comment, an empty line, two tab-separated lines and an indented header line,
  // so the loader has to tell them apart line by line.
  std::fputs("# Netscape HTTP Cookie File\n\n"
             "h.example.com\tFALSE\t/\tFALSE\t0\tsess\t1\n"
             "h.example.com\tFALSE\t/\tFALSE\t2000000000\tkept\t1\n"
             "  Set-Cookie: hdr=1; path=/\n",
             fp);
  std::fclose(fp);
  // The last argument asks for a new session: cookies with expiry 0 are dropped while loading.
  // That removes sess and hdr and leaves kept, whose expiry is 2000000000.
  CookieStore* fresh = Plix_cookie_init(data, path.c_str(), nullptr, true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(fresh->filename, path.c_str());
  EXPECT_TRUE(fresh->running);
  std::string got;
  // The names are joined without a separator in list order, which is the order of the lines in the
  // file.
  for (CookieEntry* co = fresh->cookies; co; co = co->next) got += co->name;
  EXPECT_EQ(got, "kept");  // the header line is a session cookie too
  Plix_cookie_cleanup(fresh);

  CookieStore* keep = Plix_cookie_init(data, path.c_str(), nullptr, false);
  got.clear();
  for (CookieEntry* co = keep->cookies; co; co = co->next) {
    got += co->name;
    // Loading happens before the store is marked as running, so none of these counts as set by a
    // server, not even the one from a Set-Cookie line.
    EXPECT_FALSE(co->livecookie);
  }
  EXPECT_EQ(got, "sesskepthdr");
  Plix_cookie_cleanup(keep);

  // A file that cannot be opened is not an error here: the caller still gets a store, with no
  // cookies in it.
  CookieStore* missing = Plix_cookie_init(data, "/nonexistent/file", nullptr, false);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->cookies, nullptr);
  Plix_cookie_cleanup(missing);
}

using CookieSelect = Fixture;

TEST_F(CookieSelect, MatchesHostPathSecurityAndExpiry) {
  file_line(".example.com\tTRUE\t/\tFALSE\t0\twide\t1");
  file_line("www.example.com\tFALSE\t/\tFALSE\t0\texact\t1");
  file_line("www.example.com\tFALSE\t/x\tFALSE\t0\tunderx\t1");
  file_line("www.example.com\tFALSE\t/\tTRUE\t0\tsafe\t1");
  // An expiry of 1000 lies in 1970, so this cookie is stored but must not turn up in any row
  // below.
  file_line("www.example.com\tFALSE\t/\tFALSE\t1000\told\t1");
  // This time is larger than a signed 32-bit number can hold, so it also shows that the expiry is
  // kept in a wider type.
  file_line("www.example.com\tFALSE\t/\tFALSE\t4000000000\tlater\t1");
  // The cookies were added with wide first and later last, and the expected names run the other
  // way. Host names match in any case but paths do not: /X does not get the /x cookie. Nor does
  // /xy, since the x is not followed by a slash. The cookie named safe needs secure to be true.
  const struct {
    const char* host;
    const char* path;
    bool secure;
    const char* expect;
  } cases[] = {
      {"www.example.com", "/", false, "later exact wide"},
      {"WWW.Example.COM", "/xy", false, "later exact wide"},
      {"www.example.com", "/x/deeper", true, "later safe underx exact wide"},
      {"www.example.com", "/X", false, "later exact wide"},
      {"other.example.com", "/x", true, "wide"},
      {"badexample.com", "/", false, ""},
      {"example.org", "/", false, ""},
      {"com", "/", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(c.host, c.path, c.secure), c.expect) << c.host << c.path;
}

// Domains match on label boundaries, addresses only exactly, and a cookie
// path covers the request path when equal or when the next character of
// the request path (or the cookie path's last one) is a slash.
TEST_F(CookieSelect, DomainsAndPathsMatchOnBoundaries) {
  file_line(".example.com\tTRUE\t/\tFALSE\t0\twide\t1");
  file_line("www.example.com\tFALSE\t/adm\tFALSE\t0\tadm\t1");
  file_line("www.example.com\tFALSE\t/dir/\tFALSE\t0\tdir\t1");
  file_line("127.0.0.1\tFALSE\t/\tFALSE\t0\tv4\t1");
  file_line(".0.0.1\tTRUE\t/\tFALSE\t0\tv4tail\t1");
  file_line("::1\tFALSE\t/\tFALSE\t0\tv6\t1");
  // With all six stored, a name missing from a row below is the work of the selection and not of a
  // line that was refused.
  ASSERT_EQ(entries(), 6);
  // The path /adm covers /adm/users and /adm?page=2, but not /administrator, where the next
  // character is a letter. The path /dir/ ends in a slash itself, so it covers /dir/x but not
  // /dir. The host 0:0::1 spells the same address as ::1, yet gets nothing, because addresses are
  // compared as text.
  const struct {
    const char* host;
    const char* path;
    const char* expect;
  } cases[] = {
      {"evilexample.com", "/", ""},
      {"example.com", "/", "wide"},
      {"a.b.EXAMPLE.com", "/", "wide"},
      {"www.example.com", "/adm", "adm wide"},
      {"www.example.com", "/adm/", "adm wide"},
      {"www.example.com", "/adm/users", "adm wide"},
      {"www.example.com", "/adm?page=2", "adm wide"},
      {"www.example.com", "/administrator", "wide"},
      {"www.example.com", "/ad", "wide"},
      {"www.example.com", "/dir", "wide"},
      {"www.example.com", "/dir/x", "dir wide"},
      {"www.example.com", "/dirt", "wide"},
      {"127.0.0.1", "/", "v4"},
      {"10.0.0.1", "/", ""},
      {"::1", "/x", "v6"},
      {"0:0::1", "/", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(c.host, c.path, false), c.expect) << c.host << c.path;
}

// Expiry times beyond the 64-bit range saturate at its ends: a huge
// max-age or file expiry keeps the cookie for as long as can be said, a
// hugely negative one expires it.
TEST_F(CookieFile, ExpiryBeyondTheRangeSaturates) {
  const int64_t kLatest = INT64_MAX;
  const int64_t kEarliest = INT64_MIN;
  // A marker and not an expected value: for these rows the result depends on the current time, so
  // the loop checks just that it is negative.
  const int64_t kBeforeEpoch = 0;  // any negative time
  // The second max-age is 807 below the largest 64-bit value, so it fits by itself but overflows
  // once the current time is added. The fourth is 2 to the power of 64, which would wrap to 0 if
  // the digits were not checked, and it has an opening quote as well.
  const struct {
    const char* line;
    bool header;
    int64_t expires;
    bool sent;
  } cases[] = {
      {"a=1; max-age=9223372036854775807", true, kLatest, true},
      {"a=1; max-age=9223372036854775000", true, kLatest, true},
      {"a=1; max-age=99999999999999999999", true, kLatest, true},
      {"a=1; max-age=\"18446744073709551616", true, kLatest, true},
      {"a=1; max-age=-9223372036854775808", true, kBeforeEpoch, false},
      {"a=1; max-age=-99999999999999999999", true, kBeforeEpoch, false},
      {"h.example.com\tFALSE\t/\tFALSE\t9223372036854775807\ta\t1", false,
       kLatest, true},
      {"h.example.com\tFALSE\t/\tFALSE\t99999999999999999999\ta\t1", false,
       kLatest, true},
      {"h.example.com\tFALSE\t/\tFALSE\t-99999999999999999999\ta\t1", false,
       kEarliest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Plix_cookie_clearall(store);
    CookieEntry* co = c.header ? header(c.line, "h.example.com", "/")
                               : file_line(c.line);
    ASSERT_NE(co, nullptr);
    if (c.expires == kBeforeEpoch)
      EXPECT_LT(co->expires, 0);
    else
      EXPECT_EQ(co->expires, c.expires);
    // A saturated expiry must act as a time too: the latest one is still sent and a negative one
    // is not.
    EXPECT_EQ(names("h.example.com", "/", false), c.sent ? "a" : "");
  }

  // The same through a loaded file, and the jar writes the saturated time.
  const std::string path = temp_path("cookie_huge.txt");
  std::FILE* fp = std::fopen(path.c_str(), "w");
  // One cookie takes the file-field route and the other the max-age route, both with numbers that
  // do not fit in 64 bits.
  std::fputs("h.example.com\tFALSE\t/\tFALSE\t123456789012345678901234\tf\t1\n"
             "Set-Cookie: n=1; domain=example.com; path=/; "
             "max-age=99999999999999999999999999\n",
             fp);
  std::fclose(fp);
  CookieStore* loaded = Plix_cookie_init(data, path.c_str(), nullptr, false);
  ASSERT_NE(loaded, nullptr);
  CookieEntry* list = Plix_cookie_getlist(loaded, "h.example.com", "/", false);
  std::string got;
  for (CookieEntry* co = list; co; co = co->next) got += co->name;
  Plix_cookie_freelist(list, false);
  // The header cookie n was read second and so comes first. Its domain example.com reaches
  // h.example.com through the tail match.
  EXPECT_EQ(got, "nf");
  const std::string jar = temp_path("cookie_huge_jar.txt");
  ASSERT_EQ(Plix_cookie_output(loaded, jar.c_str()), 0);
  EXPECT_NE(read_file(jar).find("h.example.com\tFALSE\t/\tFALSE\t"
                                "9223372036854775807\tf\t1\n"),
            std::string::npos);
  EXPECT_NE(read_file(jar).find("\t9223372036854775807\tn\t1\n"), std::string::npos);
  Plix_cookie_cleanup(loaded);
}

using CookieJar = Fixture;

TEST_F(CookieJar, WritesTheExactFile) {
  // The domain is stored without its dot, and the jar puts the dot back because the cookie matches
  // by tail. The HttpOnly mark becomes a prefix on the line.
  header("a=1; domain=.example.com; path=/x; secure; HttpOnly");
  header("b=2", "h.example.com", "/");
  // The line ends in a tab, so the value is present but empty, and the jar must write that last
  // tab again.
  file_line("plain.example.com\tFALSE\t/\tFALSE\t2000000000\tc\t");
  const std::string path = temp_path("cookie_jar.txt");
  // A file left by an earlier run must not stand in for the one written next.
  std::remove(path.c_str());
  ASSERT_EQ(Plix_cookie_output(store, path.c_str()), 0);
  const std::string lines =
      "#HttpOnly_.example.com\tTRUE\t/x\tTRUE\t0\ta\t1\n"
      "h.example.com\tFALSE\t/\tFALSE\t0\tb\t2\n"
      "plain.example.com\tFALSE\t/\tFALSE\t2000000000\tc\t\n";
  std::string text = read_file(path);
  // The closing # shows that the second line is a comment as well, without fixing its text.
  ASSERT_EQ(text.rfind("# Netscape HTTP Cookie File\n#", 0), 0u) << text;
  EXPECT_NE(text.find("\n# This file was generated by libplix! Edit at your own "
                      "risk.\n\n" + lines),
            std::string::npos)
      << text;
  // Three comment lines, one empty line and three cookies make seven line ends, so nothing else
  // was written.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);

  // The jar reads back as the same cookies.
  CookieStore* again = Plix_cookie_init(data, path.c_str(), nullptr, false);
  const std::string copy = temp_path("cookie_jar2.txt");
  ASSERT_EQ(Plix_cookie_output(again, copy.c_str()), 0);
  // Equal text means that order, flags, expiry, the empty value and the HttpOnly prefix all
  // survived the round trip.
  EXPECT_EQ(read_file(copy), text);
  Plix_cookie_cleanup(again);

  EXPECT_EQ(Plix_cookie_output(store, "/nonexistent/dir/jar"), 1);
}

// Both an empty store and a null one count as success, and neither creates the file.
TEST_F(CookieJar, EmptyStoreWritesNoFile) {
  const std::string path = temp_path("cookie_empty.txt");
  std::remove(path.c_str());
  EXPECT_EQ(Plix_cookie_output(store, path.c_str()), 0);
  EXPECT_EQ(Plix_cookie_output(nullptr, path.c_str()), 0);
  EXPECT_EQ(std::fopen(path.c_str(), "r"), nullptr);
}

TEST_F(CookieJar, ClearSessionKeepsCookiesWithExpiry) {
  // The session cookies sit on both sides of the kept one, so the clearing has to unlink the first
  // and the last entry of the list.
  header("s=1");
  file_line("h.example.com\tFALSE\t/\tFALSE\t2000000000\tkept\t1");
  header("t=1");
  Plix_cookie_clearsess(store);
  ASSERT_EQ(entries(), 1);
  EXPECT_STREQ(store->cookies->name, "kept");
  // The counter has to follow the list, as it is kept apart from the links.
  EXPECT_EQ(store->numcookies, 1);
}

// The cookie command, the cookie list and the jar at close, through the
// public interface.
TEST(CookieCommand, AddsClearsListsAndFlushes) {
  const std::string jar = temp_path("cookie_cmd_jar.txt");
  std::remove(jar.c_str());
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  // A pointer that is not null on purpose, to prove that the query overwrites it with null when
  // there is nothing to list. It must not be dereferenced.
  plix_slist* list = reinterpret_cast<plix_slist*>(1);
  ASSERT_EQ(plix_easy_getinfo(h, PLIXINFO_COOKIE_LIST, &list), PLIXE_OK);
  EXPECT_EQ(list, nullptr);

  auto command = [&](const char* text) {
    return plix_easy_setopt(h, PLIXOPT_COOKIE_COMMAND, text);
  };
  // The texts are copied into strings before the list is freed, so the result outlives it. If the
  // query fails, l stays null and the result is empty.
  auto listed = [&] {
    std::vector<std::string> out;
    plix_slist* l = nullptr;
    plix_easy_getinfo(h, PLIXINFO_COOKIE_LIST, &l);
    for (plix_slist* i = l; i; i = i->next) out.push_back(i->data);
    plix_slist_free_all(l);
    return out;
  };
  // A null command is accepted and adds nothing, as the listing below shows.
  EXPECT_EQ(command(nullptr), PLIXE_OK);
  EXPECT_EQ(command("set-cookie: s=1; domain=example.com; path=/"), PLIXE_OK);
  EXPECT_EQ(command("h.example.com\tFALSE\t/\tFALSE\t2000000000\tp\t2"), PLIXE_OK);
  // Each listed item is a jar line without its line end, in the order the cookies were added.
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          ".example.com\tTRUE\t/\tFALSE\t0\ts\t1",
                          "h.example.com\tFALSE\t/\tFALSE\t2000000000\tp\t2"}));
  // Removes s, which has no expiry, and leaves p.
  EXPECT_EQ(command("sess"), PLIXE_OK);
  EXPECT_EQ(listed().size(), 1u);

  // FLUSH writes the jar without ending the store; ALL empties it.
  ASSERT_EQ(plix_easy_setopt(h, PLIXOPT_COOKIEJAR, jar.c_str()), PLIXE_OK);
  EXPECT_EQ(command("FLUSH"), PLIXE_OK);
  EXPECT_NE(read_file(jar).find("\tp\t2\n"), std::string::npos);
  EXPECT_EQ(listed().size(), 1u);

  // A duplicate starts with a store read from the source's first file
  // name. This store was started without a file, so the duplicate's is
  // empty, even with a file called "none" in the working directory.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and restored after the
  // duplicate was checked.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char scratch[] = "/tmp/plix_cookie_none_XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  ASSERT_EQ(chdir(scratch), 0);
  // Any attempt to open a relative file called none would now find this cookie, and it would show
  // up in the duplicate's list.
  FILE* none = std::fopen("none", "w");
  ASSERT_NE(none, nullptr);
  std::fputs("h.example.com\tFALSE\t/\tFALSE\t0\tplanted\tx\n", none);
  std::fclose(none);
  PLIX* dup = plix_easy_duphandle(h);
  ASSERT_NE(dup, nullptr);
  ASSERT_NE(easy_from(dup)->cookies, nullptr);
  EXPECT_NE(easy_from(dup)->cookies, easy_from(h)->cookies);
  plix_slist* dup_list = nullptr;
  ASSERT_EQ(plix_easy_getinfo(dup, PLIXINFO_COOKIE_LIST, &dup_list), PLIXE_OK);
  EXPECT_EQ(dup_list, nullptr);
  plix_slist_free_all(dup_list);
  plix_easy_cleanup(dup);
  // The file goes first because rmdir removes only empty directories.
  std::remove("none");
  ASSERT_EQ(chdir(cwd), 0);
  rmdir(scratch);

  EXPECT_EQ(command("ALL"), PLIXE_OK);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(command("h.example.com\tFALSE\t/\tFALSE\t0\tlast\t3"), PLIXE_OK);
  // The jar written so far is deleted, so the text read below has to come from the cleanup.
  std::remove(jar.c_str());
  plix_easy_cleanup(h);  // the jar is written at close
  EXPECT_NE(read_file(jar).find("\tlast\t3\n"), std::string::npos);
}

// Nothing between the options and the cleanup uses the cookies, so the cleanup itself must read
// the input file before it writes the jar.
TEST(CookieCommand, PendingFilesLoadAtCloseBeforeTheJarIsWritten) {
  const std::string in = temp_path("cookie_pending_in.txt");
  const std::string jar = temp_path("cookie_pending_jar.txt");
  std::FILE* fp = std::fopen(in.c_str(), "w");
  std::fputs("h.example.com\tFALSE\t/\tFALSE\t0\tfromfile\tx\n", fp);
  std::fclose(fp);
  std::remove(jar.c_str());
  PLIX* h = plix_easy_init();
  plix_easy_setopt(h, PLIXOPT_COOKIEFILE, in.c_str());
  plix_easy_setopt(h, PLIXOPT_COOKIEJAR, jar.c_str());
  plix_easy_cleanup(h);
  EXPECT_NE(read_file(jar).find("\tfromfile\tx\n"), std::string::npos);
}

TEST(CookieShare, HandlesUseTheSharesStore) {
  PLIXSH* share = plix_share_init();
  ASSERT_EQ(plix_share_setopt(share, PLIXSHOPT_SHARE, (long)PLIX_LOCK_DATA_COOKIE),
            PLIXSH_OK);
  PLIX* a = plix_easy_init();
  PLIX* b = plix_easy_init();
  // Added before the share is attached, so x lands in a store of the handle's own and must not
  // appear in the list taken through b.
  plix_easy_setopt(a, PLIXOPT_COOKIE_COMMAND, "Set-Cookie: x=1");  // own store
  plix_easy_setopt(a, PLIXOPT_SHARE_HANDLE, share);
  plix_easy_setopt(b, PLIXOPT_SHARE_HANDLE, share);
  plix_easy_setopt(a, PLIXOPT_COOKIE_COMMAND, "Set-Cookie: y=2");
  plix_slist* list = nullptr;
  plix_easy_getinfo(b, PLIXINFO_COOKIE_LIST, &list);
  ASSERT_NE(list, nullptr);
  // The command names neither a host nor a domain, so the line shows unknown in the domain field,
  // and a missing path is written as a slash.
  EXPECT_STREQ(list->data, "unknown\tFALSE\t/\tFALSE\t0\ty\t2");
  EXPECT_EQ(list->next, nullptr);
  plix_slist_free_all(list);
  plix_easy_cleanup(a);
  plix_easy_cleanup(b);
  // The share is released last, after both handles that use it are gone.
  EXPECT_EQ(plix_share_cleanup(share), PLIXSH_OK);
}

}  // namespace
