// The write callback: the output file is created by the first data, a file
// that cannot be created fails the transfer with a warning, and -N flushes.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.h"
#include "tool_callbacks.h"
#include "tool_config.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class WriteCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    config_.error_stream = errors_.stream();
    target_.config = &config_;
  }
  void TearDown() override {
    if (target_.stream) fclose(target_.stream);
  }

  ScratchDir dir_;
  Capture errors_;
  ToolConfig config_{};
  OutputTarget target_{};
};

TEST_F(WriteCallback, CreatesTheFileOnFirstData) {
  const std::string path = dir_.file("out.bin");
  target_.file_name = path.c_str();
  EXPECT_FALSE(path_exists(path));  // nothing written, no file

  char first[] = "abc";
  EXPECT_EQ(tool_write_callback(first, 1, 3, &target_), 3u);
  EXPECT_TRUE(path_exists(path));
  char second[] = {'d', '\0', 'e'};
  EXPECT_EQ(tool_write_callback(second, 1, 3, &target_), 3u);
  EXPECT_EQ(target_.bytes_written, 6);

  fclose(target_.stream);
  target_.stream = nullptr;
  EXPECT_EQ(read_file(path), std::string("abcd\0e", 6));
  EXPECT_EQ(errors_.text(), "");
}

TEST_F(WriteCallback, UncreatableFileFailsWithWarning) {
  const std::string path = dir_.file("missing/out.bin");
  target_.file_name = path.c_str();

  char data[] = "abc";
  EXPECT_EQ(tool_write_callback(data, 1, 3, &target_), 0u);
  // Even an empty write must not report success.
  EXPECT_EQ(tool_write_callback(data, 1, 0, &target_), 1u);
  EXPECT_EQ(target_.bytes_written, 0);
  EXPECT_EQ(target_.stream, nullptr);
  const std::string line = "Warning: Failed to create the file " + path + "\n";
  EXPECT_EQ(errors_.text(), line + line);
}

TEST_F(WriteCallback, NoBufferFlushesEveryWrite) {
  const std::string path = dir_.file("flushed");
  target_.file_name = path.c_str();
  config_.no_buffer = true;
  char data[] = "xyz";
  ASSERT_EQ(tool_write_callback(data, 1, 3, &target_), 3u);
  EXPECT_EQ(read_file(path), "xyz");  // visible before the stream closes
}

TEST_F(WriteCallback, WritesToAnOpenStream) {
  Capture out;
  target_.stream = out.stream();
  char data[] = "hello";
  EXPECT_EQ(tool_write_callback(data, 1, 5, &target_), 5u);
  EXPECT_EQ(out.text(), "hello");
  EXPECT_EQ(target_.bytes_written, 5);
  target_.stream = nullptr;  // owned by the capture
}

TEST_F(WriteCallback, DataClearsAPausedUpload) {
  Capture out;
  target_.stream = out.stream();
  config_.read_busy = true;  // no handle: the resume call is refused
  char data[] = "x";
  EXPECT_EQ(tool_write_callback(data, 1, 1, &target_), 1u);
  EXPECT_FALSE(config_.read_busy);
  target_.stream = nullptr;
}

}  // namespace
