// Splitting the URL path into directories and a file name by the three
// file methods, the ";type=" suffix, and the reuse of the previous
// request's directory.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "easy_handle.h"
#include "ftp/ftp.h"
#include "plix/plix.h"
#include "support/memory.h"

namespace {

// The fixture drives the path splitter without any network. split() puts a path and a file method
// into the easy handle and runs the splitter, which leaves its result in the connection's ftpc
// part, where dirs() and file() read it. Tests split repeatedly on one connection, so each run
// must fully replace the result of the one before. The suffix test goes through the handler's
// setup instead, which edits the handle's path and options.
class FtpPath : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    data_ = easy_from(handle_);
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    // The zero fill leaves 0, a valid descriptor number, so both sockets are marked as unused.
    conn_.sockets[FIRSTSOCKET] = conn_.sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
  }
  void TearDown() override {
    Plix_ftp_free_conn(&conn_.ftpc);
    plix_easy_cleanup(handle_);
  }
  PLIXcode split(const char* path, long method) {
    Plix_cfree(data_->path);
    // The handle owns its path and the next split() frees it, so it needs a copy rather than the
    // caller's literal.
    data_->path = plix::dup_text(path);
    data_->set.ftp_filemethod = method;
    return Plix_ftp_split_path(&conn_);
  }
  std::vector<std::string> dirs() const {
    std::vector<std::string> out;
    for (int i = 0; i < conn_.ftpc.dir_count; ++i) out.push_back(conn_.ftpc.dir_list[i]);
    return out;
  }
  // A null name means the path names a directory only; the marker makes that comparable as text.
  std::string file() const {
    return conn_.ftpc.file_name ? conn_.ftpc.file_name : "<none>";
  }

  PLIX* handle_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
};

using Dirs = std::vector<std::string>;

TEST_F(FtpPath, Methods) {
  struct Case {
    const char* path;
    long method;
    // MULTICWD gives one entry per level and drops empty ones, so "a//b/" is "a", "b"; a leading
    // slash stays on the first entry. SINGLECWD gives everything before the last slash, or "/" for
    // "/f". NOCWD gives none.
    Dirs dirs;
    // Escapes are decoded after the split, so "c%2Fd" is one file named "c/d" and not a further
    // directory.
    const char* file;
  } cases[] = {
      {"d1/d2/f.txt", PLIXFTPMETHOD_MULTICWD, {"d1", "d2"}, "f.txt"},
      {"d1/d2/f.txt", PLIXFTPMETHOD_SINGLECWD, {"d1/d2"}, "f.txt"},
      {"d1/d2/f.txt", PLIXFTPMETHOD_NOCWD, {}, "d1/d2/f.txt"},
      {"/abs/d/f", PLIXFTPMETHOD_MULTICWD, {"/abs", "d"}, "f"},
      {"/abs/d/f", PLIXFTPMETHOD_SINGLECWD, {"/abs/d"}, "f"},
      {"/f", PLIXFTPMETHOD_SINGLECWD, {"/"}, "f"},
      {"/", PLIXFTPMETHOD_MULTICWD, {"/"}, "<none>"},
      {"a//b/", PLIXFTPMETHOD_MULTICWD, {"a", "b"}, "<none>"},
      {"dir/", PLIXFTPMETHOD_NOCWD, {}, "<none>"},
      {"dir/", PLIXFTPMETHOD_SINGLECWD, {"dir"}, "<none>"},
      {"", PLIXFTPMETHOD_MULTICWD, {}, "<none>"},
      {"", PLIXFTPMETHOD_SINGLECWD, {}, "<none>"},
      {"", PLIXFTPMETHOD_NOCWD, {}, "<none>"},
      {"file", PLIXFTPMETHOD_SINGLECWD, {}, "file"},
      {"a%20b/c%2Fd", PLIXFTPMETHOD_MULTICWD, {"a b"}, "c/d"},
      {"1/2/3/4/5/6/7/8/9/10/11/f", PLIXFTPMETHOD_MULTICWD,
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, "f"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(split(c.path, c.method), PLIXE_OK) << c.path;
    EXPECT_EQ(dirs(), c.dirs) << c.path << " method " << c.method;
    EXPECT_EQ(file(), c.file) << c.path << " method " << c.method;
  }
}

TEST_F(FtpPath, LineEndsInThePathAreRefused) {
  // Decoded, the last one reads "a", CR LF, "DELE x": the line end would finish the command early
  // and the rest would count as a second one.
  const char* bad[] = {"a%0d/f", "a/f%0a", "a%0D%0ADELE%20x/f"};
  // Each method cuts the path into different pieces, so the refusal has to hold for all three.
  for (long method : {PLIXFTPMETHOD_MULTICWD, PLIXFTPMETHOD_SINGLECWD,
                      PLIXFTPMETHOD_NOCWD})
    for (const char* path : bad)
      EXPECT_EQ(split(path, method), PLIXE_BAD_URL) << path << " " << method;
}

TEST_F(FtpPath, ZeroBytesAndRawLineEndsAreRefusedByEveryMethod) {
  // A zero byte would cut the name short (secret%00.txt fetching
  // "secret"); a raw CR reaches a listing's argument as written.
  const char* bad[] = {"secret%00.txt", "d%00x/f", "d/e%00/f", "a\rb/f",
                       "dir\r/", "d/\r\nDELE x/"};
  char error[256];
  plix_easy_setopt(handle_, PLIXOPT_ERRORBUFFER, error);
  for (long method : {PLIXFTPMETHOD_MULTICWD, PLIXFTPMETHOD_SINGLECWD,
                      PLIXFTPMETHOD_NOCWD})
    for (const char* path : bad) {
      SCOPED_TRACE(::testing::Message() << path << " method " << method);
      // The buffer and its flag are reset for each case, so the message compared below comes from
      // this split and not an earlier one.
      error[0] = '\0';
      data_->errorbuf_written = false;
      EXPECT_EQ(split(path, method), PLIXE_BAD_URL);
      // The search is for the escape as written in the path; the raw CR cases are held only to the
      // result code.
      if (std::strstr(path, "%00"))
        EXPECT_STREQ(error, "The URL path contains an encoded zero byte");
    }
  // Where the listing argument stays as written, a clean one still passes.
  EXPECT_EQ(split("d%20x/", PLIXFTPMETHOD_NOCWD), PLIXE_OK);
  EXPECT_EQ(file(), "<none>");
}

TEST_F(FtpPath, SameDirectoryAsThePreviousRequest) {
  // The stored form is the directory part with its closing slash, so "d1/d2/other.txt" without its
  // file name matches it exactly.
  conn_.ftpc.previous_path = plix::dup_text("d1/d2/");
  ASSERT_EQ(split("d1/d2/other.txt", PLIXFTPMETHOD_MULTICWD), PLIXE_OK);
  EXPECT_TRUE(conn_.ftpc.cwd_done);
  ASSERT_EQ(split("d1/D2/other.txt", PLIXFTPMETHOD_MULTICWD), PLIXE_OK);
  EXPECT_FALSE(conn_.ftpc.cwd_done);  // servers may tell letter case apart
  ASSERT_EQ(split("d1/other.txt", PLIXFTPMETHOD_MULTICWD), PLIXE_OK);
  EXPECT_FALSE(conn_.ftpc.cwd_done);
  // A path without a file name is all directory. The match also shows that the splits in between
  // left previous_path alone and that cwd_done is worked out afresh each time.
  ASSERT_EQ(split("d1/d2/", PLIXFTPMETHOD_MULTICWD), PLIXE_OK);
  EXPECT_TRUE(conn_.ftpc.cwd_done);
}

TEST_F(FtpPath, TypeSuffix) {
  struct Case {
    const char* path;
    const char* left;
    bool ascii;
    bool list_only;
  } cases[] = {
      {"/f.txt;type=a", "f.txt", true, false},
      {"/f.txt;type=A", "f.txt", true, false},
      {"/dir/;type=d", "dir/", false, true},
      {"/f.bin;type=i", "f.bin", false, false},
      {"/plain", "plain", false, false},
  };
  for (const Case& c : cases) {
    // ";type=i" must switch ASCII off again.
    data_->set.prefer_ascii = std::strstr(c.path, "type=i") != nullptr;
    // The ";type=d" row switches this on, which would otherwise carry over into the rows after it.
    data_->set.ftp_list_only = false;
    Plix_cfree(data_->path);
    data_->path = plix::dup_text(c.path);
    char host[] = "127.0.0.1";
    conn_.target.name = host;
    conn_.handler = &Plix_handler_ftp;
    ASSERT_EQ(Plix_handler_ftp.setup(&conn_), PLIXE_OK) << c.path;
    // Setup removes the leading slash as well as the suffix: "/f.txt;type=a" leaves "f.txt", while
    // the closing slash of "/dir/" stays and still marks a directory.
    EXPECT_STREQ(data_->path, c.left) << c.path;
    EXPECT_EQ(data_->set.prefer_ascii, c.ascii) << c.path;
    EXPECT_EQ(data_->set.ftp_list_only, c.list_only) << c.path;
    EXPECT_EQ(conn_.handler, &Plix_handler_ftp);
  }
}

}  // namespace
