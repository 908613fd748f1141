// file: URLs through the easy interface: downloads of every size class
// around the transfer buffer, ranges and resume offsets, header-only
// requests, uploads with and without resume, and the failure results.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plix/plix.h"

namespace {

// A temporary directory; files and subdirectories made through it are
// removed at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/plix_file_XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "/tmp";
  }
  ~TempDir() {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it)
      std::remove(it->c_str());
    rmdir(dir_.c_str());
  }
  // Returns the path of name inside the directory, to be removed later.
  std::string path(const std::string& name) {
    std::string p = dir_ + "/" + name;
    paths_.push_back(p);
    return p;
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string p = path(name);
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    return p;
  }
  std::string mkdir(const std::string& name) {
    std::string p = path(name);
    EXPECT_EQ(::mkdir(p.c_str(), 0755), 0);
    return p;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
};

std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The 100-byte file of the range tests: byte i has the value i.
std::string hundred_bytes() {
  std::string s(100, '\0');
  for (int i = 0; i < 100; ++i) s[i] = static_cast<char>(i);
  return s;
}

std::size_t collect(char* data, std::size_t size, std::size_t count,
                    void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t refuse(char*, std::size_t, std::size_t, void*) { return 0; }

struct Source {
  std::string data;
  std::size_t at = 0;
};

std::size_t feed(char* buffer, std::size_t size, std::size_t count,
                 void* user) {
  auto* src = static_cast<Source*>(user);
  std::size_t n = std::min(size * count, src->data.size() - src->at);
  std::memcpy(buffer, src->data.data() + src->at, n);
  src->at += n;
  return n;
}

struct Outcome {
  PLIXcode result;
  std::string body;
  std::string headers;
  std::string error;
};

// Runs one transfer of url; setup sets further options.
Outcome run(const std::string& url,
            const std::function<void(PLIX*)>& setup = nullptr) {
  Outcome out{};
  char error[256] = "";  // the error buffer holds at least 256 bytes
  PLIX* h = plix_easy_init();
  EXPECT_NE(h, nullptr);
  if (!h) return out;
  plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &out.body);
  plix_easy_setopt(h, PLIXOPT_HEADER_CALLBACK, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEHEADER, &out.headers);
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, error);
  if (setup) setup(h);
  out.result = plix_easy_perform(h);
  out.error = error;
  plix_easy_cleanup(h);
  return out;
}

// Uploads input to url with the given resume offset.
Outcome upload(const std::string& url, const std::string& input,
               plix_off_t resume = 0,
               const std::function<void(PLIX*)>& setup = nullptr) {
  Source src{input};
  return run(url, [&](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_UPLOAD, 1L);
    plix_easy_setopt(h, PLIXOPT_READFUNCTION, feed);
    plix_easy_setopt(h, PLIXOPT_READDATA, &src);
    plix_easy_setopt(h, PLIXOPT_RESUME_FROM_LARGE, resume);
    if (setup) setup(h);
  });
}

// Open descriptors of the process, -1 when /proc is not there.
int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
}

class FileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plix_global_init(PLIX_GLOBAL_ALL); }
  static void TearDownTestSuite() { plix_global_cleanup(); }
  TempDir tmp_;
};

TEST_F(FileTest, DownloadIsByteIdentical) {
  // Around the 16383-byte read block and the 16384-byte buffer, and a large
  // file of many blocks that does not end on a block boundary.
  const std::size_t kSizes[] = {0, 1, 16383, 16384, 16385, (1u << 20) + 7};
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string content = random_bytes(size, static_cast<unsigned>(size));
    std::string path = tmp_.write("dl" + std::to_string(size), content);
    Outcome out = run("file://" + path);
    EXPECT_EQ(out.result, PLIXE_OK) << out.error;
    EXPECT_TRUE(out.body == content) << out.body.size() << " bytes";
    EXPECT_EQ(out.headers, "");
  }
}

TEST_F(FileTest, DownloadReportsSizeAndFileTime) {
  std::string path = tmp_.write("info", std::string(1000, 'x'));
  struct timeval times[2] = {{1234567890, 0}, {1234567890, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  std::string body;
  std::string url = "file://" + path;
  plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body);
  ASSERT_EQ(plix_easy_perform(h), PLIXE_OK);
  double size = 0;
  long filetime = 0;
  EXPECT_EQ(plix_easy_getinfo(h, PLIXINFO_SIZE_DOWNLOAD, &size), PLIXE_OK);
  EXPECT_EQ(plix_easy_getinfo(h, PLIXINFO_FILETIME, &filetime), PLIXE_OK);
  EXPECT_EQ(size, 1000.0);
  EXPECT_EQ(filetime, 1234567890L);
  plix_easy_cleanup(h);
}

TEST_F(FileTest, RangesAndResumeOffsets) {
  const std::string content = hundred_bytes();
  const std::string path = tmp_.write("hundred", content);
  struct Case {
    const char* range;   // null: no range option
    plix_off_t resume;   // PLIXOPT_RESUME_FROM_LARGE
    PLIXcode result;
    int first;           // expected body = content.substr(first, length)
    int length;
  };
  const Case kCases[] = {
      {"10-", 0, PLIXE_OK, 10, 90},
      {"10-19", 0, PLIXE_OK, 10, 10},
      {"-10", 0, PLIXE_OK, 90, 10},
      // "-0" reads as from 0 with no end: the whole file.
      {"-0", 0, PLIXE_OK, 0, 100},
      {"0-", 0, PLIXE_OK, 0, 100},
      {"0x10-0x1f", 0, PLIXE_OK, 16, 16},
      {"010-011", 0, PLIXE_OK, 8, 2},  // octal
      {"90-200", 0, PLIXE_OK, 90, 10},  // an end past the file
      {"99-99", 0, PLIXE_OK, 99, 1},
      {"100-", 0, PLIXE_OK, 0, 0},
      {"101-", 0, PLIXE_RESUME_FAILED, 0, 0},
      {"-100", 0, PLIXE_OK, 0, 100},
      // A suffix longer than the file asks for all of it.
      {"-101", 0, PLIXE_OK, 0, 100},
      {nullptr, 40, PLIXE_OK, 40, 60},
      {nullptr, 100, PLIXE_OK, 0, 0},
      {nullptr, 101, PLIXE_RESUME_FAILED, 0, 0},
      // A negative resume offset counts from the end.
      {nullptr, -10, PLIXE_OK, 90, 10},
      {nullptr, -150, PLIXE_OK, 0, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.range ? c.range : "no range") + " resume " +
                 std::to_string(c.resume));
    Outcome out = run("file://" + path, [&](PLIX* h) {
      if (c.range) plix_easy_setopt(h, PLIXOPT_RANGE, c.range);
      if (c.resume)
        plix_easy_setopt(h, PLIXOPT_RESUME_FROM_LARGE, c.resume);
    });
    EXPECT_EQ(out.result, c.result) << out.error;
    if (c.result == PLIXE_RESUME_FAILED) {
      EXPECT_EQ(out.error, "failed to resume file:// transfer");
    }
    EXPECT_TRUE(out.body == content.substr(c.first, c.length))
        << out.body.size() << " bytes";
  }
}

TEST_F(FileTest, HeaderOnlyRequest) {
  const std::string path = tmp_.write("head", hundred_bytes());
  struct Case {
    time_t mtime;
    const char* last_modified;  // computed by hand from the time stamp
  };
  const Case kCases[] = {
      {1234567890, "Last-Modified: Fri, 13 Feb 2009 23:31:30 GMT\r\n"},
      {1234656000, "Last-Modified: Sun, 15 Feb 2009 00:00:00 GMT\r\n"},
      {946684799, "Last-Modified: Fri, 31 Dec 1999 23:59:59 GMT\r\n"},
      {1709164800, "Last-Modified: Thu, 29 Feb 2024 00:00:00 GMT\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.last_modified);
    struct timeval times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    Outcome out = run("file://" + path, [](PLIX* h) {
      plix_easy_setopt(h, PLIXOPT_NOBODY, 1L);
      plix_easy_setopt(h, PLIXOPT_HEADER, 1L);
    });
    std::string expected = std::string("Content-Length: 100\r\n") +
                           "Accept-ranges: bytes\r\n" + c.last_modified;
    EXPECT_EQ(out.result, PLIXE_OK) << out.error;
    EXPECT_EQ(out.body, expected);
    EXPECT_EQ(out.headers, expected);
  }
}

TEST_F(FileTest, OnlyOneOfNobodyAndHeaderTransfersTheBody) {
  const std::string content = hundred_bytes();
  const std::string path = tmp_.write("onlyone", content);
  for (PLIXoption option : {PLIXOPT_NOBODY, PLIXOPT_HEADER}) {
    SCOPED_TRACE(option);
    Outcome out = run("file://" + path, [&](PLIX* h) {
      plix_easy_setopt(h, option, 1L);
    });
    EXPECT_EQ(out.result, PLIXE_OK) << out.error;
    EXPECT_TRUE(out.body == content);
    EXPECT_EQ(out.headers, "");
  }
}

TEST_F(FileTest, MissingFileShowsThePathAsWritten) {
  std::string url_path = tmp_.dir() + "/no%20such";
  Outcome out = run("file://" + url_path);
  EXPECT_EQ(out.result, PLIXE_FILE_READ_FAILED);
  EXPECT_EQ(out.error, "Couldn't open file " + url_path);
  EXPECT_EQ(out.body, "");
}

TEST_F(FileTest, EscapedPathOpensTheDecodedName) {
  std::string path = tmp_.write("a b%", "blank");
  Outcome out = run("file://" + tmp_.dir() + "/a%20b%25");
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, "blank");
}

TEST_F(FileTest, LocalhostAndEmptyHostReadTheSameFile) {
  std::string path = tmp_.write("same", "same content");
  for (const char* prefix : {"file://", "file://localhost"}) {
    SCOPED_TRACE(prefix);
    Outcome out = run(std::string(prefix) + path);
    EXPECT_EQ(out.result, PLIXE_OK) << out.error;
    EXPECT_EQ(out.body, "same content");
  }
}

TEST_F(FileTest, FailingWriteCallback) {
  std::string path = tmp_.write("refused", "some data");
  Outcome out = run("file://" + path, [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, refuse);
  });
  EXPECT_EQ(out.result, PLIXE_WRITE_FAILED);
}

int abort_progress(void*, double, double, double, double) { return 1; }

TEST_F(FileTest, ProgressCallbackAborts) {
  std::string path = tmp_.write("abort", std::string(50000, 'a'));
  Outcome out = run("file://" + path, [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_NOPROGRESS, 0L);
    plix_easy_setopt(h, PLIXOPT_PROGRESSFUNCTION, abort_progress);
  });
  EXPECT_EQ(out.result, PLIXE_CALLBACK_ABORT);
  // The first block is delivered before the first progress update.
  EXPECT_EQ(out.body.size(), 16383u);

  std::string target = tmp_.path("abort_up");
  out = upload("file://" + target, std::string(50000, 'u'), 0, [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_NOPROGRESS, 0L);
    plix_easy_setopt(h, PLIXOPT_PROGRESSFUNCTION, abort_progress);
  });
  EXPECT_EQ(out.result, PLIXE_CALLBACK_ABORT);
  EXPECT_EQ(read_file(target).size(), 16384u);
}

TEST_F(FileTest, UploadCreatesAndReplaces) {
  std::string target = tmp_.path("created");
  std::string input = random_bytes(40000, 7);  // more than two blocks
  Outcome out = upload("file://" + target, input, 0, [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_CREATED_FILE_MODE, 0600L);
  });
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_TRUE(read_file(target) == input);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a resume offset an existing file is truncated.
  out = upload("file://" + target, "short");
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_EQ(read_file(target), "short");

  // An empty upload leaves an empty file.
  out = upload("file://" + target, "");
  EXPECT_EQ(out.result, PLIXE_OK) << out.error;
  EXPECT_EQ(read_file(target), "");
}

TEST_F(FileTest, UploadResumeSkipsInputAndAppends) {
  const std::string input = "0123456789";
  const std::string big = random_bytes(40000, 11);
  struct Case {
    const char* name;
    std::string existing;
    std::string input;
    plix_off_t resume;
    std::string expected;
  };
  const Case kCases[] = {
      {"resume 5", "HELLO", input, 5, "HELLO56789"},
      {"resume within the first byte", "X", input, 1, "X123456789"},
      {"resume past the input", "HELLO", input, 20, "HELLO"},
      {"from the end", "HELLO", input, -1, "HELLO56789"},
      // 20000 existing bytes: the first block is dropped whole, the second
      // in part.
      {"from the end over blocks", std::string(20000, 'E'), big, -1,
       std::string(20000, 'E') + big.substr(20000)},
      {"from the end of an empty file", "", input, -1, input},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string target = tmp_.write("resume" + std::to_string(n++), c.existing);
    Outcome out = upload("file://" + target, c.input, c.resume);
    EXPECT_EQ(out.result, PLIXE_OK) << out.error;
    EXPECT_TRUE(read_file(target) == c.expected) << read_file(target).size();
  }
}

TEST_F(FileTest, UploadFailures) {
  // No file part after the first slash.
  Outcome out = upload("file:///", "data");
  EXPECT_EQ(out.result, PLIXE_FILE_READ_FAILED);

  // The target's directory does not exist: the message shows the decoded
  // path.
  out = upload("file://" + tmp_.dir() + "/no%20dir/x", "data");
  EXPECT_EQ(out.result, PLIXE_WRITE_FAILED);
  EXPECT_EQ(out.error, "Can't open " + tmp_.dir() + "/no dir/x for writing");

  // The same when appending.
  out = upload("file://" + tmp_.dir() + "/no%20dir/x", "data", 3);
  EXPECT_EQ(out.result, PLIXE_WRITE_FAILED);
  EXPECT_EQ(out.error, "Can't open " + tmp_.dir() + "/no dir/x for writing");

  // A directory cannot be written as a file.
  std::string dir = tmp_.mkdir("adir");
  out = upload("file://" + dir, "data");
  EXPECT_EQ(out.result, PLIXE_WRITE_FAILED);
}

TEST_F(FileTest, EncodedZeroByteInThePathIsABadUrl) {
  // The shorter name exists: opening it would serve another file.
  std::string shorter = tmp_.write("a", "not this one");
  std::string url_path = tmp_.dir() + "/a%00b";
  Outcome out = run("file://" + url_path);
  EXPECT_EQ(out.result, PLIXE_BAD_URL);
  EXPECT_EQ(out.error,
            "The file path contains an encoded zero byte: " + url_path);
  EXPECT_EQ(out.body, "");

  // Nor is the shorter name written by an upload.
  out = upload("file://" + url_path, "replaced");
  EXPECT_EQ(out.result, PLIXE_BAD_URL);
  EXPECT_EQ(read_file(shorter), "not this one");
}

// A read callback that hands out one byte every 20 ms, for 5 s at most.
struct SlowSource {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
std::size_t slow_read(char* buffer, std::size_t, std::size_t, void* user) {
  auto* src = static_cast<SlowSource*>(user);
  if (std::chrono::steady_clock::now() - src->start > std::chrono::seconds(5))
    return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  buffer[0] = 'x';
  return 1;
}

TEST_F(FileTest, UploadEndsAtTheTimeLimit) {
  std::string target = tmp_.path("slow");
  SlowSource src;
  Outcome out = run("file://" + target, [&](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_UPLOAD, 1L);
    plix_easy_setopt(h, PLIXOPT_READFUNCTION, slow_read);
    plix_easy_setopt(h, PLIXOPT_READDATA, &src);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT_MILLIS, 300L);
  });
  const auto took = std::chrono::steady_clock::now() - src.start;
  EXPECT_EQ(out.result, PLIXE_TIMED_OUT);
  EXPECT_EQ(out.error.rfind("Operation timed out after ", 0), 0u) << out.error;
  EXPECT_LT(took, std::chrono::seconds(2));
  // What arrived before the limit is in the file.
  EXPECT_FALSE(read_file(target).empty());
}

std::size_t abort_read(char*, std::size_t, std::size_t, void*) {
  return PLIX_READFUNC_ABORT;
}

TEST_F(FileTest, UploadReadCallbackAborts) {
  std::string target = tmp_.path("readabort");
  Outcome out = run("file://" + target, [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_UPLOAD, 1L);
    plix_easy_setopt(h, PLIXOPT_READFUNCTION, abort_read);
  });
  EXPECT_EQ(out.result, PLIXE_CALLBACK_ABORT);
  EXPECT_EQ(read_file(target), "");
}

// A read callback that hands out one piece and then pauses.
std::size_t piece_then_pause(char* buffer, std::size_t, std::size_t, void* user) {
  bool& given = *static_cast<bool*>(user);
  if (given) return PLIX_READFUNC_PAUSE;
  given = true;
  std::memcpy(buffer, "abc", 3);
  return 3;
}

TEST_F(FileTest, APausedUploadFailsInsteadOfEndingEarly) {
  std::string target = tmp_.path("paused");
  bool given = false;
  Outcome out = run("file://" + target, [&](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_UPLOAD, 1L);
    plix_easy_setopt(h, PLIXOPT_READFUNCTION, piece_then_pause);
    plix_easy_setopt(h, PLIXOPT_READDATA, &given);
  });
  EXPECT_EQ(out.result, PLIXE_READ_FAILED);
  EXPECT_NE(out.error.find("FILE uploads cannot be paused"), std::string::npos)
      << out.error;
}

TEST_F(FileTest, HandleReusedForSeveralFiles) {
  // The per-request record is reused or replaced between transfers on one
  // handle; each transfer must see its own file, and no descriptor stays
  // open once a transfer has ended.
  const int descriptors = open_descriptors();
  std::string a = tmp_.write("first", "first file");
  std::string b = tmp_.write("second", "second file");
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  std::string body;
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body);
  for (const std::string* path : {&a, &b, &a}) {
    body.clear();
    std::string url = "file://" + *path;
    plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
    EXPECT_EQ(plix_easy_perform(h), PLIXE_OK);
    EXPECT_EQ(body, read_file(*path));
  }
  std::string missing = "file://" + tmp_.dir() + "/missing";
  plix_easy_setopt(h, PLIXOPT_URL, missing.c_str());
  EXPECT_EQ(plix_easy_perform(h), PLIXE_FILE_READ_FAILED);
  // An upload over an existing file opens it for reading as well.
  std::string url = "file://" + a;
  plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(h, PLIXOPT_UPLOAD, 1L);
  plix_easy_setopt(h, PLIXOPT_READFUNCTION, feed);
  Source src{"new"};
  plix_easy_setopt(h, PLIXOPT_READDATA, &src);
  EXPECT_EQ(plix_easy_perform(h), PLIXE_OK);
  EXPECT_EQ(read_file(a), "new");
  EXPECT_EQ(open_descriptors(), descriptors);
  plix_easy_cleanup(h);
}

}  // namespace
