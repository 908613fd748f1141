// Lookups of two handles of one multi handle on their shared resolver
// channel (one socket for both), then with each allocation failed in turn: the channel record, its
// hosts-file index, c-ares's own allocations, the queries and the copies
// into the cache. No run leaks a block, and a run ends either with both
// names resolved or with a clean failure of a handle (out of memory, a
// lookup that could not be sent, or one whose answer was lost and ran into
// the limit): c-ares and the hosts-file index get over some failures by
// themselves, so a run may also succeed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "core/loopback_dns.h"
#include "plix/multi.h"
#include "plix/plix.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(MultiResolverAlloc, SharedChannelLookupsWithEachAllocationFailed) {
  ASSERT_TRUE(plixtest::install_counting_allocator());
  plixtest::LoopbackDns dns(std::map<std::string, std::string>{{"one.test", "127.0.0.1"},
                                                               {"two.test", "127.0.0.1"}});
  // Connecting to a bound port that does not listen is refused at once: a
  // resolved name ends in "couldn't connect".
  int refused = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(refused, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(refused, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  const std::string servers = dns.servers();

  long out_of_memory = 0;
  auto scenario = [&] {
    PLIXM* multi = plix_multi_init();
    if (!multi) {
      ++out_of_memory;
      return false;
    }
    std::vector<PLIX*> easy;
    bool ok = true;
    for (const char* name : {"one.test", "two.test"}) {
      PLIX* h = plix_easy_init();
      if (!h) {
        ok = false;
        continue;
      }
      easy.push_back(h);
      const std::string url = std::string("http://") + name + ":" + port + "/";
      if (plix_easy_setopt(h, PLIXOPT_URL, url.c_str()) != PLIXE_OK ||
          plix_easy_setopt(h, PLIXOPT_DNS_SERVERS, servers.c_str()) != PLIXE_OK ||
          plix_multi_add_handle(multi, h) != PLIXM_OK)
        ok = false;
      plix_easy_setopt(h, PLIXOPT_IPRESOLVE, static_cast<long>(PLIX_IPRESOLVE_V4));
      plix_easy_setopt(h, PLIXOPT_CONNECTTIMEOUT_MILLIS, 300L);
    }
    int running = 0;
    const auto stop = Clock::now() + std::chrono::seconds(3);
    plix_multi_perform(multi, &running);
    while (running > 0 && Clock::now() < stop) {
      fd_set r, w, e;
      FD_ZERO(&r);
      FD_ZERO(&w);
      FD_ZERO(&e);
      int maxfd = -1;
      plix_multi_fdset(multi, &r, &w, &e, &maxfd);
      timeval tv{0, 10000};
      select(maxfd + 1, &r, &w, &e, &tv);
      plix_multi_perform(multi, &running);
    }
    EXPECT_EQ(running, 0);
    int done = 0;
    int left = 0;
    while (plix_msg* msg = plix_multi_info_read(multi, &left)) {
      ++done;
      const PLIXcode result = msg->data.result;
      EXPECT_TRUE(result == PLIXE_CONNECT_FAILED || result == PLIXE_NO_MEMORY ||
                  result == PLIXE_HOST_UNRESOLVED || result == PLIXE_TIMED_OUT)
          << result;
      if (result == PLIXE_NO_MEMORY) ++out_of_memory;
      if (result != PLIXE_CONNECT_FAILED) ok = false;
    }
    if (done != 2) ok = false;
    for (PLIX* h : easy) plix_multi_remove_handle(multi, h);
    plix_multi_cleanup(multi);
    for (PLIX* h : easy) plix_easy_cleanup(h);
    return ok;
  };

  // Without failures first: both lookups leave from the one socket of the
  // shared channel.
  plixtest::fail_allocation(0);
  ASSERT_TRUE(scenario());
  EXPECT_EQ(dns.ports().size(), 1u);
  out_of_memory = 0;

  long count = 0;
  for (long n = 1; n < 20000; ++n) {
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
  EXPECT_GE(count, 20);
  EXPECT_GT(out_of_memory, count / 4);
  close(refused);
}

}  // namespace
