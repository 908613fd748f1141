// The upload callbacks: reading a file, waiting on a non-blocking standard
// input that has nothing yet, and seeking (or refusing to on a pipe).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "capture.h"
#include "tool_callbacks.h"
#include "tool_config.h"

namespace {

TEST(ReadCallback, ReadsAFileAndSeeks) {
  ScratchDir dir;
  const std::string path = dir.file("up.txt");
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("0123456789", f);
  fclose(f);

  ToolConfig config{};
  InputSource in{open(path.c_str(), O_RDONLY), &config};
  ASSERT_GE(in.fd, 0);
  char buffer[8];
  EXPECT_EQ(tool_read_callback(buffer, 2, 2, &in), 4u);  // size * count
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(tool_seek_callback(&in, 7, SEEK_SET), PLIX_SEEKFUNC_OK);
  EXPECT_EQ(tool_read_callback(buffer, 1, 8, &in), 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(tool_read_callback(buffer, 1, 8, &in), 0u);  // the end
  close(in.fd);
}

TEST(ReadCallback, EmptyNonBlockingInputWaitsForLateData) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ToolConfig config{};
  config.read_busy = true;
  InputSource in{fds[0], &config};
  char buffer[16];

  // The input comes only after the callback has started to wait for it.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(tool_read_callback(buffer, 1, sizeof(buffer), &in), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
  writer.join();
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_FALSE(config.read_busy);

  // A pipe cannot seek: the library is told to skip by reading instead.
  EXPECT_EQ(tool_seek_callback(&in, 1, SEEK_SET), PLIX_SEEKFUNC_CANTSEEK);

  close(fds[1]);
  EXPECT_EQ(tool_read_callback(buffer, 1, sizeof(buffer), &in), 0u);  // the end
  close(fds[0]);
}

TEST(ReadCallback, ReadFailureEndsTheUpload) {
  ToolConfig config{};
  config.read_busy = true;
  InputSource in{-1, &config};  // EBADF, not EAGAIN
  char buffer[4];
  EXPECT_EQ(tool_read_callback(buffer, 1, sizeof(buffer), &in), 0u);
  EXPECT_FALSE(config.read_busy);
}

}  // namespace
