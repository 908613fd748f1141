// The order of lookup results against c-ares's own sorting of the same
// addresses: a test hosts file (through CARES_HOSTS) gives one name a list
// of addresses of every kind RFC 6724 tells apart, in many orders and
// mixes, and c-ares's sorted answer must equal the received order sorted
// by Plix_sort_addresses, on whatever addresses and routes this machine
// has. Working out a source address connects a UDP socket, which sends
// nothing.

#include "core/hostip_sort.h"

#include <ares.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/hostip.h"
#include "support/memory.h"

namespace {

using Addresses = std::vector<std::string>;

void lookup_done(void* arg, int status, int, struct ares_addrinfo* result) {
  auto* out = static_cast<Addresses*>(arg);
  if (status == ARES_SUCCESS && result) {
    for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
      char text[INET6_ADDRSTRLEN] = "";
      const void* bytes = node->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(
                                                             node->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(
                                                             node->ai_addr)->sin6_addr);
      inet_ntop(node->ai_family, bytes, text, sizeof text);
      out->push_back(text);
    }
  }
  if (result) ares_freeaddrinfo(result);
}

// c-ares's answer for a name the file at path gives the addresses.
Addresses cares_order(const char* path, const Addresses& addresses) {
  FILE* f = std::fopen(path, "w");
  for (const std::string& a : addresses) std::fprintf(f, "%s sorted.test\n", a.c_str());
  std::fclose(f);
  setenv("CARES_HOSTS", path, 1);
  struct ares_options options;
  std::memset(&options, 0, sizeof options);
  char lookups[] = "f";
  options.lookups = lookups;
  ares_channel channel = nullptr;
  EXPECT_EQ(ares_init_options(&channel, &options, ARES_OPT_LOOKUPS), ARES_SUCCESS);
  struct ares_addrinfo_hints hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_ENVHOSTS;
  Addresses out;
  ares_getaddrinfo(channel, "sorted.test", "80", &hints, lookup_done, &out);
  ares_destroy(channel);
  unsetenv("CARES_HOSTS");
  return out;
}

// Our order for the addresses received in the given order.
Addresses our_order(const Addresses& addresses) {
  AddressInfo* list = nullptr;
  AddressInfo** tail = &list;
  for (const std::string& a : addresses) {
    auto* ai = static_cast<AddressInfo*>(Plix_ccalloc(1, sizeof(AddressInfo)));
    sockaddr_in6 sa6{};
    sockaddr_in sa4{};
    if (inet_pton(AF_INET, a.c_str(), &sa4.sin_addr) == 1) {
      sa4.sin_family = AF_INET;
      sa4.sin_port = htons(80);
      ai->family = AF_INET;
      ai->addrlen = sizeof sa4;
      ai->addr = static_cast<sockaddr*>(Plix_cmalloc(sizeof sa4));
      std::memcpy(ai->addr, &sa4, sizeof sa4);
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, a.c_str(), &sa6.sin6_addr), 1) << a;
      sa6.sin6_family = AF_INET6;
      sa6.sin6_port = htons(80);
      ai->family = AF_INET6;
      ai->addrlen = sizeof sa6;
      ai->addr = static_cast<sockaddr*>(Plix_cmalloc(sizeof sa6));
      std::memcpy(ai->addr, &sa6, sizeof sa6);
    }
    ai->socktype = SOCK_STREAM;
    *tail = ai;
    tail = &ai->next;
  }
  Plix_sort_addresses(&list);
  Addresses out;
  for (const AddressInfo* ai = list; ai; ai = ai->next) {
    char text[64];
    out.push_back(Plix_printable_address(ai, text, sizeof text) ? text : "?");
  }
  Plix_freeaddrinfo(list);
  return out;
}

// Canonical texts (as inet_ntop writes them), one or more of each kind the
// rules tell apart: loopback, link-local and global IPv4 (on this
// machine's link or behind its routes, or nowhere), IPv6 loopback,
// link-local, unique local, global, 6to4, Teredo, IPv4-mapped and
// -compatible, site-local, 6bone, NAT64 and multicast of several scopes.
const Addresses kPool = {
    "127.0.0.1",       "127.0.0.2",        "169.254.1.1",       "192.0.2.1",
    "192.0.2.77",      "198.51.100.7",     "203.0.113.9",       "224.0.0.1",
    "::1",             "fe80::1",          "fd00::5",           "fd12:3456::1",
    "2001:db8::1",     "2001:db8:1::2",    "2002:c000:201::1",  "2001:0:4136:e378::1",
    "::ffff:192.0.2.1", "::192.0.2.1",     "fec0::1",           "3ffe::1",
    "64:ff9b::c000:201", "ff02::1",        "ff05::2",           "ff0e::1",
};

class AddressSortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ares_library_init(ARES_LIB_INIT_ALL); }
  static void TearDownTestSuite() { ares_library_cleanup(); }
  void SetUp() override {
    char path[] = "/tmp/plix-sort-hosts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = path;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(AddressSortTest, SameOrderAsCaresForEveryMix) {
  // Each kind against each other kind, both ways round.
  for (std::size_t i = 0; i < kPool.size(); ++i) {
    for (std::size_t j = 0; j < kPool.size(); ++j) {
      if (i == j) continue;
      const Addresses received = {kPool[i], kPool[j]};
      SCOPED_TRACE(kPool[i] + " " + kPool[j]);
      ASSERT_EQ(our_order(received), cares_order(path_.c_str(), received));
    }
  }
  // Longer random mixes (a fixed seed: the same lists every run).
  std::mt19937 rng(6724);
  for (int round = 0; round < 400; ++round) {
    Addresses pool = kPool;
    std::shuffle(pool.begin(), pool.end(), rng);
    pool.resize(3 + rng() % 8);
    std::string trace;
    for (const std::string& a : pool) trace += a + " ";
    SCOPED_TRACE(trace);
    ASSERT_EQ(our_order(pool), cares_order(path_.c_str(), pool));
  }
}

TEST_F(AddressSortTest, OneAddressIsLeftAsItIs) {
  for (const char* a : {"192.0.2.1", "::1"}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(our_order({a}), Addresses{a});
  }
  EXPECT_EQ(our_order({}), Addresses{});
}

}  // namespace
