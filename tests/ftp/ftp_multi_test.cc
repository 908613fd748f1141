// FTP through the multi interface: a transfer driven by plix_multi_perform,
// and the deferred release of handles whose FTP connection outlives their
// removal (the connection says goodbye through its handle, so the handle
// may only be freed once no cached connection belongs to it).

#include <gtest/gtest.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mini_ftpd.h"
#include "plix/multi.h"
#include "plix/plix.h"

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A handle with its own verbose log.
struct Handle {
  PLIX* easy = plix_easy_init();
  std::string body;
  char* log_text = nullptr;
  std::size_t log_size = 0;
  FILE* log = open_memstream(&log_text, &log_size);

  explicit Handle(const std::string& url) {
    plix_easy_setopt(easy, PLIXOPT_URL, url.c_str());
    plix_easy_setopt(easy, PLIXOPT_WRITEFUNCTION, collect);
    plix_easy_setopt(easy, PLIXOPT_WRITEDATA, &body);
    plix_easy_setopt(easy, PLIXOPT_VERBOSE, 1L);
    plix_easy_setopt(easy, PLIXOPT_STDERR, log);
  }
  ~Handle() {
    std::fclose(log);
    std::free(log_text);
  }
  std::string text() {
    std::fflush(log);
    return std::string(log_text, log_size);
  }
};

PLIXcode run(PLIXM* multi) {
  int running = 1;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running && std::chrono::steady_clock::now() < stop) {
    while (plix_multi_perform(multi, &running) == PLIXM_CALL_AGAIN) {
    }
    if (!running) break;
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int maxfd = -1;
    plix_multi_fdset(multi, &r, &w, &e, &maxfd);
    timeval tv{0, 20000};
    select(maxfd + 1, &r, &w, &e, &tv);
  }
  int left = 0;
  plix_msg* msg = plix_multi_info_read(multi, &left);
  return msg ? msg->data.result : PLIXE_INIT_FAILED;
}

TEST(FtpMulti, RemovedHandlesAreFreedOnlyWhenTheirConnectionIsGone) {
  plix_global_init(PLIX_GLOBAL_ALL);
  plixtest::MiniFtpd server("hello over ftp");
  const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/f";
  PLIXM* multi = plix_multi_init();

  // First handle: its control connection stays cached after removal.
  auto* first = new Handle(url);
  ASSERT_EQ(plix_multi_add_handle(multi, first->easy), PLIXM_OK);
  EXPECT_EQ(run(multi), PLIXE_OK);
  EXPECT_EQ(first->body, "hello over ftp");
  ASSERT_EQ(plix_multi_remove_handle(multi, first->easy), PLIXM_OK);
  plix_easy_cleanup(first->easy);  // deferred: the connection still needs it
  // Kept in memory for its connection, it is closed all the same.
  EXPECT_EQ(plix_multi_add_handle(multi, first->easy), PLIXM_INVALID_EASY);

  // A second handle takes the connection over; once it is removed too, the
  // first handle owns nothing any more and is freed.
  Handle second(url);
  ASSERT_EQ(plix_multi_add_handle(multi, second.easy), PLIXM_OK);
  EXPECT_EQ(run(multi), PLIXE_OK);
  EXPECT_EQ(second.body, "hello over ftp");
  EXPECT_NE(second.text().find("Re-using existing connection"), std::string::npos);
  ASSERT_EQ(plix_multi_remove_handle(multi, second.easy), PLIXM_OK);
  EXPECT_NE(first->text().find("Delayed kill of easy handle"), std::string::npos);
  delete first;

  plix_easy_cleanup(second.easy);  // deferred again
  // Clean-up says goodbye through the second handle, then frees it.
  EXPECT_EQ(plix_multi_cleanup(multi), PLIXM_OK);
  EXPECT_NE(second.text().find("QUIT"), std::string::npos);
  EXPECT_EQ(server.logins(), 1);
}

}  // namespace
