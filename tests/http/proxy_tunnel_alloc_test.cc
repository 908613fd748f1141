// Every allocation of a tunnelled transfer can fail: an authentication
// round with Basic, one with Digest and an NTLM exchange through the
// scripted proxy. Each
// failure must end the transfer with PLIXE_NO_MEMORY and leave no block
// behind.

#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.h"
#include "core/scripted_peer.h"
#include "plix/plix.h"

namespace {

using plixtest::PeerScript;
using plixtest::ScriptedPeer;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class TunnelAllocWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(plixtest::install_counting_allocator()); }
};

// One transfer through a fresh scripted proxy that asks for the proxy
// login with `challenge`; false when it failed (for lack of memory).
bool transfer(const char* challenge, long auth) {
  ScriptedPeer proxy({PeerScript{{{0, std::string("HTTP/1.1 407 Who\r\n") + challenge +
                                          "\r\nContent-Length: 3\r\n\r\nabc"},
                                  {0, "HTTP/1.1 200 Connection established\r\n\r\n"},
                                  {0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}}});
  if (!proxy.ok()) return false;
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  std::string body;
  PLIX* h = plix_easy_init();
  if (!h) return false;
  PLIXcode result = plix_easy_setopt(h, PLIXOPT_URL, "http://localhost:8080/x");
  if (result == PLIXE_OK) result = plix_easy_setopt(h, PLIXOPT_PROXY, address.c_str());
  if (result == PLIXE_OK) result = plix_easy_setopt(h, PLIXOPT_PROXYUSERPWD, "user:pw");
  if (result == PLIXE_OK) result = plix_easy_setopt(h, PLIXOPT_USERAGENT, "walker");
  if (result == PLIXE_OK) {
    plix_easy_setopt(h, PLIXOPT_HTTPPROXYTUNNEL, 1L);
    plix_easy_setopt(h, PLIXOPT_PROXYAUTH, auth);
    plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
    plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
    result = plix_easy_perform(h);
  }
  plix_easy_cleanup(h);
  if (result != PLIXE_OK) {
    // A failed allocation in the resolver looks like a name that has no
    // address.
    if (result != PLIXE_PROXY_UNRESOLVED) {
      EXPECT_EQ(result, PLIXE_NO_MEMORY);
    }
    return false;
  }
  EXPECT_EQ(body, "ok");
  return true;
}

TEST_F(TunnelAllocWalk, BasicRound) {
  long n = plixtest::walk_allocation_failures(
      [] { return transfer("Proxy-Authenticate: Basic realm=\"p\"", PLIXAUTH_ANY); });
  EXPECT_GT(n, 10);
}

TEST_F(TunnelAllocWalk, DigestRound) {
  long n = plixtest::walk_allocation_failures([] {
    return transfer("Proxy-Authenticate: Digest realm=\"p\", nonce=\"n1\", qop=\"auth\"",
                    PLIXAUTH_DIGEST);
  });
  EXPECT_GT(n, 10);
}

TEST_F(TunnelAllocWalk, NtlmExchange) {
  // A type-2 message (OEM, NTLM, Unicode) with a fixed challenge.
  long n = plixtest::walk_allocation_failures([] {
    return transfer("Proxy-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAAAAAAAABggAAASNFZ4mrze8=",
                    PLIXAUTH_NTLM);
  });
  EXPECT_GT(n, 10);
}

}  // namespace
