// Every allocation of an HTTP/2 exchange can fail, ours and nghttp2's
// (its session allocates through the library's memory functions): each
// failure must end the exchange with PLIXE_NO_MEMORY and leave no block
// behind. The exchange is a POST whose body goes out as DATA, answered
// with headers, a body and trailers.

#include <gtest/gtest.h>

#include <string>

#include "../core/transfer_harness.h"
#include "alloc_fault.h"
#include "http/h2_peer.h"
#include "core/sendf.h"
#include "http/http2.h"

namespace {

using plixtest::H2Peer;
using plixtest::TransferHarness;

class Http2AllocWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(plixtest::install_counting_allocator()); }
};

const char kPost[] =
    "POST /p HTTP/2\r\nHost: h\r\nContent-Length: 11\r\nX-A: 1\r\n\r\nhello world";

// One exchange; false when it failed (which must be for lack of memory).
bool exchange() {
  TransferHarness t;
  if (!t.ok()) return false;
  t.begin();
  t.data()->set.httpversion = PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  H2Peer peer;
  std::string error;
  PLIXcode result = Plix_h2_setup(t.conn());
  if (result == PLIXE_OK) {
    ssize_t written = 0;
    result = Plix_write(t.conn(), t.conn()->sockets[FIRSTSOCKET], kPost,
                        sizeof kPost - 1, &written);
  }
  if (result == PLIXE_OK) {
    EXPECT_TRUE(peer.feed(t.receive()));
    peer.respond({{":status", "200"}, {"x-b", "2"}}, "answer", {{"x-t", "3"}});
    plixtest::Outcome o = t.run({peer.take()}, false);
    result = o.result;
    error = o.error;
    if (result == PLIXE_OK) {
      EXPECT_TRUE(o.done);
      EXPECT_EQ(o.body, "answer");
      EXPECT_EQ(o.headers, "HTTP/2 200\r\nx-b: 2\r\n\r\nx-t: 3\r\n\r\n");
      EXPECT_EQ(peer.request_body(), "hello world");
    }
  }
  Plix_h2_free(t.conn());
  if (result != PLIXE_OK) {
    EXPECT_EQ(result, PLIXE_NO_MEMORY) << error;
    return false;
  }
  return true;
}

TEST_F(Http2AllocWalk, ExchangeFailsCleanlyAtEveryAllocation) {
  long n = plixtest::walk_allocation_failures(exchange);
  EXPECT_GT(n, 10);
}

}  // namespace
