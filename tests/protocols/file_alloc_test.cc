// Every allocation of a file: download and upload can fail: each failure
// must give PLIXE_NO_MEMORY and leave no block behind.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "alloc_fault.h"
#include "plix/plix.h"

namespace {

// Hands a download and an upload to the allocation walk as callables that return true on success
// and false when memory ran out. Each attempt creates and frees its own handle, so no handle state
// passes from one to the next.
std::size_t collect(char* data, std::size_t size, std::size_t count,
                    void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t feed(char* buffer, std::size_t size, std::size_t count,
                 void* user) {
  auto* left = static_cast<std::string*>(user);
  // With room in the buffer, the 14 bytes of "uploaded bytes" go out in one call; the next finds
  // nothing left and returns 0, which ends the upload.
  std::size_t n = std::min(size * count, left->size());
  std::memcpy(buffer, left->data(), n);
  left->erase(0, n);
  return n;
}

class FileAllocWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(plixtest::install_counting_allocator());
  }
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable.
    char pattern[] = "/tmp/plix_file_alloc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir needs an empty directory, so both files go first; removing the one a test never made
    // just fails.
    std::remove((dir_ + "/source").c_str());
    std::remove((dir_ + "/target").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

// One transfer; false when it failed (which must be for lack of memory).
bool transfer(const std::string& url, bool up, std::string* body) {
  PLIX* h = plix_easy_init();
  if (!h) return false;
  std::string input = "uploaded bytes";
  PLIXcode result = plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, body);
  if (up) {
    plix_easy_setopt(h, PLIXOPT_UPLOAD, 1L);
    plix_easy_setopt(h, PLIXOPT_READFUNCTION, feed);
    plix_easy_setopt(h, PLIXOPT_READDATA, &input);
  }
  // Setting the URL can itself run out of memory; the transfer is then skipped, but the handle is
  // still cleaned up below.
  if (result == PLIXE_OK) result = plix_easy_perform(h);
  plix_easy_cleanup(h);
  if (result != PLIXE_OK) {
    EXPECT_EQ(result, PLIXE_NO_MEMORY);
    return false;
  }
  return true;
}

TEST_F(FileAllocWalk, Download) {
  FILE* f = std::fopen((dir_ + "/source").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("file body", f);
  std::fclose(f);
  const std::string url = "file://" + dir_ + "/source";
  long n = plixtest::walk_allocation_failures([&] {
    std::string body;
    bool ok = transfer(url, false, &body);
    // The body is compared only after success, since a failed attempt need not deliver all of it.
    if (ok) {
      EXPECT_EQ(body, "file body");
    }
    return ok;
  });
  EXPECT_GT(n, 3);
}

TEST_F(FileAllocWalk, Upload) {
  const std::string url = "file://" + dir_ + "/target";
  long n = plixtest::walk_allocation_failures([&] {
    std::string body;
    return transfer(url, true, &body);
  });
  EXPECT_GT(n, 3);
}

}  // namespace
