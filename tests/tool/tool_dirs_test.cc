// --create-dirs: every directory of the output path but the file itself.

#include "tool_dirs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "capture.h"

namespace {

// Runs make_directories against scratch paths and compares its return value, the directories on
// disk and the text on the error stream. Success is 0 and silent; failure is -1 with one message.
TEST(MakeDirectories, CreatesEachComponentButTheLast) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  Capture errors;
  const std::string path = dir.file("a/b/c/file.txt");
  ASSERT_EQ(make_directories(path.c_str(), errors.stream()), 0);
  EXPECT_TRUE(path_exists(dir.file("a/b/c")));
  EXPECT_FALSE(path_exists(path));

  struct stat st;
  ASSERT_EQ(stat(dir.file("a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can be read only by setting it, so it is zeroed and restored at once. A mask of 077, for
  // example, turns the requested 0750 into 0700.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);

  // Existing directories are fine.
  EXPECT_EQ(make_directories(path.c_str(), errors.stream()), 0);
  EXPECT_EQ(errors.text(), "");
}

TEST(MakeDirectories, NameWithoutDirectoryIsLeftAlone) {
  Capture errors;
  EXPECT_EQ(make_directories("file.txt", errors.stream()), 0);
  EXPECT_EQ(errors.text(), "");
}

TEST(MakeDirectories, ReportsTheFirstFailure) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The temporary stream closes at the end of this statement, so the file exists before the cases
  // run.
  std::ofstream(dir.file("plain")) << "x";

  struct Case {
    std::string path;
    std::string message;
  } const kCases[] = {
      // A file where a directory should be.
      {dir.file("plain/sub/f"),
       "Error creating directory " + dir.file("plain/sub") + ".\n"},
      {dir.file(std::string(300, 'n') + "/f"),
       "The directory name " + dir.file(std::string(300, 'n')) +
           " is too long.\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    Capture errors;
    // For "plain/sub/f" the message names "plain/sub", the component that could not be created,
    // not the whole path.
    EXPECT_EQ(make_directories(c.path.c_str(), errors.stream()), -1);
    EXPECT_EQ(errors.text(), c.message);
  }
}

}  // namespace
