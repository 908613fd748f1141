// Every allocation of the DICT do operation can fail (the path copy, the
// decoded word, the escaped word, the formatted request): each failure must
// give PLIXE_NO_MEMORY and leave no block behind. The operation is called
// directly on a connection whose socket is one end of a socket pair.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_fault.h"
#include "core/connection.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "protocols/dict.h"
#include "support/memory.h"

namespace {

class DictAllocWalk : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(plixtest::install_counting_allocator());
  }
};

// One request; false when it failed (which must be for lack of memory).
// On success the peer must have received the whole request.
bool request(const char* path) {
  PLIX* h = plix_easy_init();
  if (!h) return false;
  EasyHandle* data = easy_from(h);
  data->path = plix::dup_text(path);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair";
    return false;
  }
  PLIXcode result = PLIXE_NO_MEMORY;
  if (data->path) {
    Connection conn;
    std::memset(&conn, 0, sizeof conn);
    conn.owner = data;
    conn.sockets[FIRSTSOCKET] = pair[0];
    conn.sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
    conn.read_socket = conn.write_socket = PLIX_SOCKET_BAD;
    conn.handler = &Plix_handler_dict;
    bool done = false;
    result = Plix_handler_dict.do_it(&conn, &done);
  }
  std::string sent;
  char buf[512];
  ssize_t n;
  while ((n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
    sent.append(buf, static_cast<std::size_t>(n));
  close(pair[0]);
  close(pair[1]);
  Plix_cfree(data->path);
  data->path = nullptr;
  plix_easy_cleanup(h);
  if (result != PLIXE_OK) {
    EXPECT_EQ(result, PLIXE_NO_MEMORY);
    EXPECT_EQ(sent, "");
    return false;
  }
  EXPECT_EQ(sent.rfind("CLIENT libplix 7.19.6\r\n", 0), 0u);
  EXPECT_NE(sent.find("\r\nQUIT\r\n"), std::string::npos);
  return true;
}

TEST_P(DictAllocWalk, EveryFailureIsReported) {
  long n = plixtest::walk_allocation_failures([] { return request(GetParam()); });
  EXPECT_GT(n, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, DictAllocWalk,
                         ::testing::Values("/d:two%20words:wn",
                                           "/m:hello:wn:prefix", "/m:",
                                           "/show:db"));

}  // namespace
