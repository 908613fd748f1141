#ifndef PLIX_TESTS_TOOL_CAPTURE_H
#define PLIX_TESTS_TOOL_CAPTURE_H
// A FILE* that collects what is written to it, for checking the program's
// messages, and a scratch directory removed after the test.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class Capture {
 public:
  Capture() : stream_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    fclose(stream_);
    free(data_);
  }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  FILE *stream() { return stream_; }
  std::string text() {
    fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  FILE *stream_;
};

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/plix_tool_test_XXXXXX";
    char *made = mkdtemp(pattern);
    if (made) path_ = made;
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      if (system(command.c_str()) != 0) {
        // Left behind; nothing else to do in a destructor.
      }
    }
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool path_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

#endif  // PLIX_TESTS_TOOL_CAPTURE_H
