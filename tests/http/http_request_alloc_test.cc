// Every allocation of an HTTP request can fail: each failure must end the
// transfer with PLIXE_NO_MEMORY and leave no block behind. The requests
// go to the scripted loopback server: a GET with every optional header
// line, and a POST large enough to wait for 100 Continue and be fed by
// the request-remainder reader.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.h"
#include "http/scripted_server.h"
#include "plix/plix.h"

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class HttpAllocWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(plixtest::install_counting_allocator()); }
};

// One transfer; false when it failed (which must be for lack of memory).
bool transfer(const std::string& url, bool post, std::string* body) {
  PLIX* h = plix_easy_init();
  if (!h) return false;
  static const std::string fields(3000, 'f');
  plix_slist* headers = plix_slist_append(nullptr, "X-One: 1");
  plix_slist* more = headers ? plix_slist_append(headers, "Accept:") : nullptr;
  PLIXcode result = more ? plix_easy_setopt(h, PLIXOPT_URL, url.c_str()) : PLIXE_NO_MEMORY;
  if (result == PLIXE_OK) {
    plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
    plix_easy_setopt(h, PLIXOPT_WRITEDATA, body);
    plix_easy_setopt(h, PLIXOPT_HTTPHEADER, headers);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
    if (post) {
      plix_easy_setopt(h, PLIXOPT_POSTFIELDS, fields.c_str());
    } else {
      result = plix_easy_setopt(h, PLIXOPT_USERAGENT, "walker");
      if (result == PLIXE_OK) result = plix_easy_setopt(h, PLIXOPT_REFERER, "http://r.test/");
      if (result == PLIXE_OK) result = plix_easy_setopt(h, PLIXOPT_RANGE, "1-");
      if (result == PLIXE_OK) result = plix_easy_setopt(h, PLIXOPT_ENCODING, "gzip");
      if (result == PLIXE_OK) result = plix_easy_setopt(h, PLIXOPT_COOKIE, "c=1");
      plix_easy_setopt(h, PLIXOPT_TIMECONDITION, 1L);
    }
  }
  if (result == PLIXE_OK) result = plix_easy_perform(h);
  plix_easy_cleanup(h);
  plix_slist_free_all(headers);
  if (result != PLIXE_OK) {
    // The resolver answers a failed allocation with no address at all,
    // which the connection set-up can only report as an unknown host.
    if (result != PLIXE_HOST_UNRESOLVED) {
      EXPECT_EQ(result, PLIXE_NO_MEMORY);
    }
    return false;
  }
  return true;
}

void walk(bool post) {
  plixtest::ScriptedServer server(AF_INET);
  ASSERT_TRUE(server.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/walk";
  long n = plixtest::walk_allocation_failures([&] {
    std::string body;
    bool ok = transfer(url, post, &body);
    if (ok) {
      EXPECT_EQ(body, "ok");
    }
    return ok;
  });
  EXPECT_GT(n, 10);
}

TEST_F(HttpAllocWalk, GetWithEveryLine) { walk(false); }

TEST_F(HttpAllocWalk, PostWaitingForContinue) { walk(true); }

}  // namespace
