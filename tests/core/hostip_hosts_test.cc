// The hosts-file index against c-ares's own reading of the same file (its
// file lookup pointed at a test file through CARES_HOSTS): whenever c-ares
// answers a name from the file, the index must say the file may answer
// it, since a "no" sends the lookup to DNS only. Also what the index
// answers itself for names the file does not hold, files it refuses to
// index, and files that change.

#include "core/hostip_hosts.h"

#include <ares.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns one uniquely named temporary file for the life of a test; the destructor removes it, and
// does no harm if the test has already unlinked it.
class HostsFile {
 public:
  HostsFile() {
    // mkstemp writes the chosen name over the X's, so this must be a writable array, copied to
    // path_ only afterwards.
    char path[] = "/tmp/plix-hosts-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
  }
  ~HostsFile() { unlink(path_.c_str()); }
  // Replaces the whole content, and creates the file again if it was unlinked. The length comes
  // from the string, so NUL bytes are written too.
  void write(const std::string& text) const {
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The callback owns the result and must free it; only the status goes back, through arg.
void lookup_done(void* arg, int status, int, struct ares_addrinfo* result) {
  *static_cast<int*>(arg) = status;
  if (result) ares_freeaddrinfo(result);
}

// Whether c-ares answers the name from the file alone.
bool cares_answers(const char* path, const char* name) {
  setenv("CARES_HOSTS", path, 1);
  struct ares_options options;
  std::memset(&options, 0, sizeof options);
  // "f" limits the channel to the hosts file, so no DNS query can supply an answer. The options
  // field is a plain char pointer, hence the array.
  char lookups[] = "f";
  options.lookups = lookups;
  ares_channel channel = nullptr;
  EXPECT_EQ(ares_init_options(&channel, &options, ARES_OPT_LOOKUPS), ARES_SUCCESS);
  struct ares_addrinfo_hints hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_ENVHOSTS;
  // Starts at a value that is not ARES_SUCCESS. ares_destroy ends any lookup still pending by
  // running its callback, so status is final, and still in scope, when it is read below.
  int status = -1;
  ares_getaddrinfo(channel, name, nullptr, &hints, lookup_done, &status);
  ares_destroy(channel);
  unsetenv("CARES_HOSTS");
  return status == ARES_SUCCESS;
}

class HostsIndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ares_library_init(ARES_LIB_INIT_ALL); }
  static void TearDownTestSuite() { ares_library_cleanup(); }
  void SetUp() override { Plix_hosts_init(&index_, file_.path()); }
  void TearDown() override { Plix_hosts_clear(&index_); }

  HostsFile file_;
  HostsNames index_;
};

TEST_F(HostsIndexTest, NeverDeniesANameCaresFindsInTheFile) {
  struct Name {
    const char* name;
    // May be true for a name the file lacks: that only means the index cannot rule it out.
    bool expected;  // the index's answer
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<Name> names;
  };
  // The bogus line has no valid address, yet its name is expected to be true: the index need not
  // judge addresses, as a needless "yes" leaves the decision to c-ares.
  const std::string plain =
      "127.0.0.1\tlocalhost\n"
      "10.0.0.1 Alpha.Example alpha   beta # gamma delta\n"
      "  10.0.0.2\tone\ttwo\r\n"
      "10.0.0.3 dotted.example.\n"
      "::1 six.example six\n"
      "#10.0.0.4 commented.example\n"
      "10.0.0.5\n"
      "bogus-address bogus.example\n";
  const Case cases[] = {
      {"plain file",
       plain,
       {{"alpha.example", true},
        {"ALPHA.example", true},
        {"alpha", true},
        {"Beta", true},
        {"gamma", false},
        {"delta", false},
        {"one", true},
        {"two", true},
        {"two.example", false},
        {"dotted.example", true},
        {"dotted.example.", true},
        {"six", true},
        {"six.example", true},
        {"commented.example", false},
        {"bogus.example", true},
        {"nosuch.example", false},
        {"example", false},
        {"alpha.example.org", false},
        {"", false}}},
      {"no newline at the end", "10.0.0.1 last.example", {{"last.example", true}, {"last", false}}},
      {"empty file", "", {{"any.example", false}}},
      {"beyond ASCII in a comment", "# caf\xc3\xa9\n10.0.0.1 plain.example\n",
       {{"plain.example", true}, {"other.example", false}}},
      {"beyond ASCII in a name: not indexed", "10.0.0.1 caf\xc3\xa9 plain.example\n",
       {{"plain.example", true}, {"other.example", true}}},
      {"a NUL byte: not indexed", std::string("10.0.0.1 a\0b plain.example\n", 27),
       {{"plain.example", true}, {"other.example", true}}},
  };
  int answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    file_.write(c.text);
    // Each case starts from a fresh index, so nothing remembered from the previous text can decide
    // its answers.
    Plix_hosts_clear(&index_);
    Plix_hosts_init(&index_, file_.path());
    for (const Name& n : c.names) {
      SCOPED_TRACE(n.name);
      const bool ours = Plix_hosts_may_answer(&index_, n.name);
      EXPECT_EQ(ours, n.expected);
      // Checked one way only: the index may say yes where c-ares finds nothing, but never the
      // reverse.
      if (cares_answers(file_.path(), n.name)) {
        ++answered;
        EXPECT_TRUE(ours);
      }
    }
  }
  // The reference did read the files: host names, aliases, any case.
  EXPECT_GE(answered, 12);
}

TEST_F(HostsIndexTest, LocalhostNamesAndHostAliasesAlwaysMayBeAnswered) {
  file_.write("10.0.0.1 other.example\n");
  // The file holds none of these, so the name alone decides. Case and a final dot do not matter,
  // and localhost must be the whole last label: a.localhost counts, notlocalhost does not.
  for (const char* name : {"localhost", "LocalHost.", "a.localhost", "x.y.LOCALHOST"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Plix_hosts_may_answer(&index_, name));
  }
  for (const char* name : {"notlocalhost", "localhost.example"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Plix_hosts_may_answer(&index_, name));
  }
  // /dev/null defines no alias, so the variable merely being set is enough to stop the index from
  // denying a name.
  setenv("HOSTALIASES", "/dev/null", 1);
  EXPECT_TRUE(Plix_hosts_may_answer(&index_, "nosuch.example"));
  unsetenv("HOSTALIASES");
  EXPECT_FALSE(Plix_hosts_may_answer(&index_, "nosuch.example"));
}

// The index is never cleared or set up again here, so each query has to notice the change itself.
TEST_F(HostsIndexTest, FollowsTheFileAsItChanges) {
  file_.write("10.0.0.1 aaaaa\n");
  EXPECT_TRUE(Plix_hosts_may_answer(&index_, "aaaaa"));
  EXPECT_FALSE(Plix_hosts_may_answer(&index_, "bbbbb"));
  // The same size, at once: seen too.
  file_.write("10.0.0.1 bbbbb\n");
  EXPECT_TRUE(Plix_hosts_may_answer(&index_, "bbbbb"));
  EXPECT_FALSE(Plix_hosts_may_answer(&index_, "aaaaa"));
  file_.write("10.0.0.1 bbbbb ccccc\n");
  EXPECT_TRUE(Plix_hosts_may_answer(&index_, "ccccc"));
  // Gone: nothing is in it.
  unlink(file_.path());
  // A missing file counts as an empty one and gives a firm no, unlike a file that exists but
  // cannot be read.
  EXPECT_FALSE(Plix_hosts_may_answer(&index_, "ccccc"));
  file_.write("10.0.0.1 ddddd\n");
  EXPECT_TRUE(Plix_hosts_may_answer(&index_, "ddddd"));
}

TEST_F(HostsIndexTest, AFileThatCannotBeReadIsLeftToCares) {
  file_.write("10.0.0.1 some.example\n");
  // Root can read the file whatever its mode, so this part would prove nothing there.
  if (geteuid() != 0) {
    chmod(file_.path(), 0);
    EXPECT_TRUE(Plix_hosts_may_answer(&index_, "other.example"));
    // Restored so that the write below can open the file again.
    chmod(file_.path(), 0644);
  }
  // Too big to be indexed.
  std::string big = "10.0.0.1 some.example\n";
  // Pads to 16,777,217 bytes, one more than 16 MiB. The filler is a comment, so other.example is
  // truly absent and only the size can make the answer true.
  big.append((16u << 20) + 1 - big.size(), '#');
  file_.write(big);
  EXPECT_TRUE(Plix_hosts_may_answer(&index_, "other.example"));
}

}  // namespace
