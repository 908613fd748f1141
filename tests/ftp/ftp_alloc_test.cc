// Every allocation of an FTP transfer can fail: a download through two
// directories, a listing, an upload and two downloads over one connection
// are run against a small in-process server with each allocation failing
// in turn; every such run must report failure and leave nothing behind.
// The replies held between responses, the directory list, the remembered
// path and the request record are all part of these walks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_fault.h"
#include "mini_ftpd.h"
#include "plix/plix.h"

namespace {

using plixtest::MiniFtpd;

std::size_t collect(char* ptr, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

struct Source {
  std::string data;
  std::size_t at = 0;
};

std::size_t feed(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* src = static_cast<Source*>(user);
  std::size_t left = src->data.size() - src->at;
  std::size_t take = size * n < left ? size * n : left;
  std::memcpy(ptr, src->data.data() + src->at, take);
  src->at += take;
  return take;
}

class FtpAllocWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(plixtest::install_counting_allocator());
  }
};

// One transfer of each URL in turn on one handle; true when all succeeded
// and the bodies read are `expected`.
bool transfers(const std::string* urls, int count, const std::string& expected,
               Source* upload = nullptr) {
  PLIX* h = plix_easy_init();
  if (!h) return false;
  std::string body;
  bool ok = plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect) == PLIXE_OK &&
            plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body) == PLIXE_OK &&
            plix_easy_setopt(h, PLIXOPT_NO_SIGNALS, 1L) == PLIXE_OK;
  if (ok && upload) {
    ok = plix_easy_setopt(h, PLIXOPT_UPLOAD, 1L) == PLIXE_OK &&
         plix_easy_setopt(h, PLIXOPT_READFUNCTION, feed) == PLIXE_OK &&
         plix_easy_setopt(h, PLIXOPT_READDATA, upload) == PLIXE_OK;
  }
  for (int i = 0; ok && i < count; ++i) {
    if (upload) upload->at = 0;
    ok = plix_easy_setopt(h, PLIXOPT_URL, urls[i].c_str()) == PLIXE_OK &&
         plix_easy_perform(h) == PLIXE_OK;
  }
  plix_easy_cleanup(h);
  return ok && body == expected;
}

std::string url(const MiniFtpd& server, const char* path) {
  return "ftp://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST_F(FtpAllocWalk, Download) {
  const std::string content(40000, 'd');
  MiniFtpd server(content);
  const std::string urls[] = {url(server, "/dir%20one/two/file.bin")};
  long n = plixtest::walk_allocation_failures(
      [&] { return transfers(urls, 1, content); });
  EXPECT_GT(n, 10);
}

TEST_F(FtpAllocWalk, Listing) {
  MiniFtpd server("unused");
  const std::string urls[] = {url(server, "/dir/")};
  long n = plixtest::walk_allocation_failures(
      [&] { return transfers(urls, 1, "a\nb\n"); });
  EXPECT_GT(n, 10);
}

TEST_F(FtpAllocWalk, Upload) {
  MiniFtpd server("unused");
  Source source{std::string(30000, 'u')};
  const std::string urls[] = {url(server, "/up/file.bin")};
  long n = plixtest::walk_allocation_failures(
      [&] { return transfers(urls, 1, "", &source); });
  EXPECT_GT(n, 10);
  EXPECT_EQ(server.uploaded(), source.data);
}

TEST_F(FtpAllocWalk, TwoDownloadsOverOneConnection) {
  MiniFtpd server("xyz");
  const std::string urls[] = {url(server, "/a/f1"), url(server, "/b/f2")};
  int logins_before = 0;
  long n = plixtest::walk_allocation_failures([&] {
    logins_before = server.logins();
    return transfers(urls, 2, "xyzxyz");
  });
  EXPECT_GT(n, 10);
  // The clean run logged in once for both files.
  EXPECT_EQ(server.logins() - logins_before, 1);
}

}  // namespace
