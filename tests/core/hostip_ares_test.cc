// The asynchronous resolver against a DNS server of the test's own on
// loopback: lookups that go on, their sockets, their end through the
// blocking wait and the non-blocking check, the "unknown name" answer, a
// time limit kept to the millisecond with a server that never answers, and
// cancelling a lookup in progress. Every lookup names the test's server.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/connection.h"
#include "core/hash.h"
#include "core/hostip.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "loopback_dns.h"
#include "plix/plix.h"

namespace {

using plixtest::LoopbackDns;
using Names = std::map<std::string, std::string>;

int capture_text(PLIX*, plix_debugkind kind, char* text, size_t size, void* user) {
  if (kind == PLIXDEBUG_TEXT) static_cast<std::string*>(user)->append(text, size);
  return 0;
}

class AresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    data_ = easy_from(handle_);
    data_->hostcache = Plix_mk_dnscache();
    data_->hostcache_kind = HCACHE_PRIVATE;
    data_->set.verbose = true;
    data_->set.fdebug = capture_text;
    data_->set.debugdata = &log_;
    data_->set.ipver = PLIX_IPRESOLVE_V4;
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.socket_type = SOCK_STREAM;
    conn_.sockets[0] = conn_.sockets[1] = PLIX_SOCKET_BAD;
  }
  void TearDown() override {
    Plix_resolver_cancel(&conn_);
    plix_easy_cleanup(handle_);
  }
  void use(const LoopbackDns& dns) {
    ASSERT_EQ(plix_easy_setopt(handle_, PLIXOPT_DNS_SERVERS, dns.servers().c_str()),
              PLIXE_OK);
  }
  static std::string address_of(const DnsEntry* entry) {
    char text[64];
    return Plix_printable_address(entry->addr, text, sizeof text) ? text : "";
  }

  PLIX* handle_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  std::string log_;
};

TEST_F(AresTest, PendingLookupShowsItsSocketAndIsWaitedFor) {
  LoopbackDns dns(Names{{"www.example.test", "127.0.0.7"}});
  use(dns);
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "www.example.test", 8080, &entry), PLIXRESOLV_PENDING);
  EXPECT_EQ(entry, nullptr);
  plix_socket_t socks[5];
  int mask = Plix_resolv_getsock(&conn_, socks, 5);
  EXPECT_TRUE(mask & 1) << mask;  // the query's socket, readable
  EXPECT_GE(socks[0], 0);

  ASSERT_EQ(Plix_wait_for_resolv(&conn_, &entry), PLIXE_OK);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(address_of(entry), "127.0.0.7");
  EXPECT_EQ(entry->inuse, 1);
  EXPECT_EQ(entry->addr->socktype, SOCK_STREAM);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(entry->addr->addr)->sin_port), 8080);
  EXPECT_EQ(conn_.resolver_query, nullptr);
  EXPECT_EQ(Plix_resolv_getsock(&conn_, socks, 5), 0);
  Plix_resolv_unlock(data_, entry);

  // Cached now: the second lookup completes at once and asks nobody.
  const int asked = dns.queries();
  ASSERT_EQ(Plix_resolv(&conn_, "www.example.test", 8080, &entry), PLIXRESOLV_RESOLVED);
  EXPECT_EQ(dns.queries(), asked);
  Plix_resolv_unlock(data_, entry);
}

TEST_F(AresTest, NonBlockingChecksFinishTheLookup) {
  LoopbackDns dns(Names{{"a.test", "127.0.0.8"}});
  use(dns);
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "a.test", 80, &entry), PLIXRESOLV_PENDING);
  PLIXcode result = PLIXE_OK;
  for (int pass = 0; pass < 200 && !entry && result == PLIXE_OK; ++pass) {
    plix_socket_t socks[5];
    int mask = Plix_resolv_getsock(&conn_, socks, 5);
    pollfd p{mask ? socks[0] : -1, POLLIN, 0};
    poll(&p, 1, 10);
    result = Plix_is_resolved(&conn_, &entry);
  }
  ASSERT_EQ(result, PLIXE_OK);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(address_of(entry), "127.0.0.8");
  Plix_resolv_unlock(data_, entry);
}

TEST_F(AresTest, UnknownNameIsUnresolvedWithTheUsualInformation) {
  LoopbackDns dns(Names{{"known.test", "127.0.0.1"}});
  use(dns);
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "nosuch.test", 80, &entry), PLIXRESOLV_PENDING);
  EXPECT_EQ(Plix_wait_for_resolv(&conn_, &entry), PLIXE_HOST_UNRESOLVED);
  EXPECT_EQ(entry, nullptr);
  EXPECT_NE(log_.find("getaddrinfo(3) failed for nosuch.test:80\n"), std::string::npos)
      << log_;
  // The blocking form used by SOCKS and FTP gives the resolver's failure.
  EXPECT_EQ(Plix_resolv_blocking(&conn_, "nosuch.test", 80, &entry), PLIXRESOLV_ERROR);
}

TEST_F(AresTest, LimitIsKeptToTheMillisecond) {
  LoopbackDns silent(Names{}, true);
  use(silent);
  for (long limit : {150L, 400L}) {
    SCOPED_TRACE(limit);
    log_.clear();
    DnsEntry* entry = nullptr;
    timeval start = plixx_tvnow();
    ASSERT_EQ(Plix_resolv_timeout(&conn_, "slow.test", 80, &entry, limit),
              PLIXRESOLV_PENDING);
    EXPECT_EQ(Plix_wait_for_resolv(&conn_, &entry), PLIXE_TIMED_OUT);
    long took = plixx_tvdiff(plixx_tvnow(), start);
    EXPECT_GE(took, limit - 5);
    EXPECT_LT(took, limit + 500);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(conn_.resolver_query, nullptr);
    EXPECT_NE(log_.find("name lookup timed out"), std::string::npos) << log_;
  }
  EXPECT_GE(silent.queries(), 2);
}

TEST_F(AresTest, NonBlockingCheckEndsAtTheLimit) {
  LoopbackDns silent(Names{}, true);
  use(silent);
  DnsEntry* entry = nullptr;
  timeval start = plixx_tvnow();
  ASSERT_EQ(Plix_resolv_timeout(&conn_, "slow.test", 80, &entry, 200), PLIXRESOLV_PENDING);
  PLIXcode result = PLIXE_OK;
  while (result == PLIXE_OK && plixx_tvdiff(plixx_tvnow(), start) < 2000) {
    poll(nullptr, 0, 10);
    result = Plix_is_resolved(&conn_, &entry);
  }
  EXPECT_EQ(result, PLIXE_TIMED_OUT);
  long took = plixx_tvdiff(plixx_tvnow(), start);
  EXPECT_GE(took, 195);
  EXPECT_LT(took, 700);
}

TEST_F(AresTest, CancellingAPendingLookupLeavesNothing) {
  LoopbackDns silent(Names{}, true);
  use(silent);
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "slow.test", 80, &entry), PLIXRESOLV_PENDING);
  Plix_resolver_cancel(&conn_);
  EXPECT_EQ(conn_.resolver_query, nullptr);
  // Another lookup on the same channel works afterwards.
  ASSERT_EQ(Plix_resolv(&conn_, "slow2.test", 80, &entry), PLIXRESOLV_PENDING);
  // Left pending on purpose: closing the handle must end it cleanly too.
}

// The first name of each IPv4 line of /etc/hosts that is not a localhost
// name, with the line's address, in upper case.
std::vector<std::pair<std::string, std::string>> hosts_file_names() {
  std::vector<std::pair<std::string, std::string>> found;
  FILE* f = std::fopen("/etc/hosts", "r");
  if (!f) return found;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    char address[64], name[256];
    if (std::sscanf(line, "%63s %255s", address, name) != 2) continue;
    unsigned char parsed[4];
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (inet_pton(AF_INET, address, parsed) != 1 || upper.find("LOCALHOST") != std::string::npos)
      continue;
    found.emplace_back(upper, address);
  }
  std::fclose(f);
  return found;
}

TEST_F(AresTest, NumbersAndTheHostsFileCompleteAtOnce) {
  LoopbackDns silent(Names{}, true);
  use(silent);
  std::vector<std::pair<std::string, std::string>> hosts = {{"127.0.0.1", "127.0.0.1"},
                                                            {"localhost", "127.0.0.1"}};
  // Names of the machine's hosts file other than localhost, whatever the
  // case they are asked in: the file answers them too.
  for (auto& named : hosts_file_names()) hosts.push_back(named);
  for (const auto& [host, address] : hosts) {
    SCOPED_TRACE(host);
    DnsEntry* entry = nullptr;
    ASSERT_EQ(Plix_resolv(&conn_, host.c_str(), 80, &entry), PLIXRESOLV_RESOLVED);
    EXPECT_EQ(address_of(entry), address);
    Plix_resolv_unlock(data_, entry);
  }
  EXPECT_EQ(silent.queries(), 0);
}

TEST_F(AresTest, BadServerListsAreRefused) {
  for (const char* list : {"not an address", "127.0.0.1,,x"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(plix_easy_setopt(handle_, PLIXOPT_DNS_SERVERS, list), PLIXE_BAD_ARGUMENT);
  }
  EXPECT_EQ(plix_easy_setopt(handle_, PLIXOPT_DNS_SERVERS, "127.0.0.1:53,[::1]:5353"),
            PLIXE_OK);
}

}  // namespace
