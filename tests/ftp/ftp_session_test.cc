// FTP sessions through the easy interface against the in-process server:
// the reply code a transfer leaves, reuse of the control connection, and a
// request that requires TLS never riding on a cached clear-text session.

#include <gtest/gtest.h>

#include <string>

#include "mini_ftpd.h"
#include "plix/plix.h"

namespace {

using plixtest::MiniFtpd;

std::size_t collect(char* ptr, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

class FtpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    plix_easy_setopt(handle_, PLIXOPT_WRITEFUNCTION, collect);
    plix_easy_setopt(handle_, PLIXOPT_WRITEDATA, &body_);
    plix_easy_setopt(handle_, PLIXOPT_NO_SIGNALS, 1L);
  }
  void TearDown() override { plix_easy_cleanup(handle_); }
  PLIXcode fetch(const MiniFtpd& server, const char* path) {
    std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + path;
    plix_easy_setopt(handle_, PLIXOPT_URL, url.c_str());
    return plix_easy_perform(handle_);
  }
  PLIX* handle_ = nullptr;
  std::string body_;
};

TEST_F(FtpSession, ReplyCodeAndReuse) {
  MiniFtpd server("content");
  ASSERT_EQ(fetch(server, "/a/f"), PLIXE_OK);
  long code = 0;
  plix_easy_getinfo(handle_, PLIXINFO_HTTP_CODE, &code);
  EXPECT_EQ(code, 226);
  ASSERT_EQ(fetch(server, "/b/g"), PLIXE_OK);
  EXPECT_EQ(body_, "contentcontent");
  EXPECT_EQ(server.logins(), 1);
}

TEST_F(FtpSession, TlsRequiredNeverReusesAClearTextSession) {
  MiniFtpd server("clear");
  ASSERT_EQ(fetch(server, "/f"), PLIXE_OK);
  EXPECT_EQ(server.logins(), 1);
  // The server refuses AUTH: a fresh connection cannot give TLS, and the
  // cached clear-text one must not be used instead.
  plix_easy_setopt(handle_, PLIXOPT_USE_SSL, static_cast<long>(PLIXUSESSL_ALL));
  EXPECT_EQ(fetch(server, "/f"), PLIXE_TLS_LEVEL_REFUSED);
  EXPECT_EQ(server.logins(), 1);
  EXPECT_EQ(body_, "clear");
}

}  // namespace
