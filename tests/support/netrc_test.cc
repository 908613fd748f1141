// The netrc reader over small netrc files written into a temporary
// directory: entry matching, specific logins, value cuts, the 255-character
// line buffer, the home directory lookup and hostile input.

#include "support/netrc.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/url.h"

namespace {

// A temporary directory removed (with the files written into it) at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/plix_netrc_XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "/tmp";
  }
  ~TempDir() {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  // Writes content to the file name inside the directory; returns its path.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    files_.push_back(path);
    return path;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Saves HOME and puts it back.
class HomeGuard {
 public:
  HomeGuard() {
    const char* home = std::getenv("HOME");
    had_ = home != nullptr;
    if (home) saved_ = home;
  }
  ~HomeGuard() {
    if (had_)
      setenv("HOME", saved_.c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  bool had_;
  std::string saved_;
};

struct Lookup {
  int result;
  std::string login;
  std::string password;
};

Lookup lookup(const char* host, const std::string& file,
              const char* login_in = "", const char* password_in = "") {
  char login[kCredentialSize];
  char password[kCredentialSize];
  std::snprintf(login, sizeof login, "%s", login_in);
  std::snprintf(password, sizeof password, "%s", password_in);
  int result = Plix_parsenetrc(host, login, password, file.c_str());
  return {result, login, password};
}

struct NetrcCase {
  const char* name;
  std::string content;
  const char* host;
  const char* login_in;  // "" = any login
  int result;
  std::string login;
  std::string password;
};

TEST(Netrc, Table) {
  const std::string v70(70, 'v');
  const std::string v63(63, 'v');
  // 253 blanks push "machine" across the 255-character read: the reader
  // sees "ma" and "chine", so there is no entry.
  const std::string split_keyword =
      std::string(253, ' ') + "machine h login u password p\n";
  // The password value starts 3 characters before the read boundary: only
  // "abc" is taken, "def" is another (ignored) token.
  std::string prefix = "machine h login u password ";
  const std::string split_value =
      prefix + std::string(252 - prefix.size(), ' ') + "abcdef\n";

  const NetrcCase kCases[] = {
      {"plain", "machine h login u password p\n", "h", "", 0, "u", "p"},
      {"letter case", "MACHINE Example.COM Login u PASSWORD p\n",
       "example.com", "", 0, "u", "p"},
      {"one line per token", "machine\nh\nlogin\nu\npassword\np\n", "h", "",
       0, "u", "p"},
      {"tabs and blanks", "\tmachine  h\t\tlogin u   password\tp", "h", "", 0,
       "u", "p"},
      {"password first", "machine h password p login u\n", "h", "", 0, "u",
       "p"},
      {"second host", "machine a login ua password pa\n"
                      "machine b login ub password pb\n",
       "b", "", 0, "ub", "pb"},
      {"first host wins", "machine h login u1 password p1\n"
                          "machine h login u2 password p2\n",
       "h", "", 0, "u1", "p1"},
      {"other host", "machine a login ua password pa\n", "b", "", 1, "", ""},
      {"host found without values", "machine h\n", "h", "", 0, "", ""},
      {"entry continued later", "machine h login u\nmachine x password px\n"
                                "machine h password p\n",
       "h", "", 0, "u", "p"},
      {"specific login, other login only",
       "machine h login u password p\n", "h", "u2", 0, "u2", ""},
      {"specific login, second entry",
       "machine h login u password p\nmachine h login u2 password p2\n", "h",
       "u2", 0, "u2", "p2"},
      {"specific login, letter case", "machine h login USER password p\n",
       "h", "user", 0, "user", "p"},
      {"long values cut", "machine h login " + v70 + " password " + v70 + "\n",
       "h", "", 0, v63, v63},
      {"default is no keyword", "default login d password dp\n", "h", "", 1,
       "", ""},
      {"default among entries",
       "default login d password dp\nmachine h login u password p\n", "h", "",
       0, "u", "p"},
      {"macdef is no keyword",
       "machine h macdef init\nlogin u password p\n", "h", "", 0, "u", "p"},
      {"keyword split by a read", split_keyword, "h", "", 1, "", ""},
      {"value split by a read", split_value, "h", "", 0, "u", "abc"},
      {"empty file", "", "h", "", 1, "", ""},
      {"only machine", "machine", "h", "", 1, "", ""},
      {"machine as the host name", "machine machine login u password p",
       "machine", "", 0, "u", "p"},
  };
  TempDir dir;
  int n = 0;
  for (const NetrcCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.write("netrc" + std::to_string(n++), c.content);
    Lookup got = lookup(c.host, file, c.login_in);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.login, c.login);
    EXPECT_EQ(got.password, c.password);
  }
}

TEST(Netrc, BothKnownStopsReading) {
  TempDir dir;
  std::string file = dir.write("netrc", "machine h login u password p\n");
  // Nothing is left to find, so the entry is never reached.
  Lookup got = lookup("h", file, "x", "y");
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.login, "x");
  EXPECT_EQ(got.password, "y");
  // A known password alone does not stop the search for the login.
  got = lookup("h", file, "", "y");
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.login, "u");
  EXPECT_EQ(got.password, "y");
}

TEST(Netrc, MissingFileIsNotFound) {
  TempDir dir;
  Lookup got = lookup("h", dir.path() + "/absent");
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.login, "");
  EXPECT_EQ(got.password, "");
}

TEST(Netrc, HomeDirectory) {
  HomeGuard guard;
  TempDir dir;
  dir.write(".netrc", "machine h login hu password hp\n");
  setenv("HOME", dir.path().c_str(), 1);
  char login[kCredentialSize] = "";
  char password[kCredentialSize] = "";
  EXPECT_EQ(Plix_parsenetrc("h", login, password, nullptr), 0);
  EXPECT_STREQ(login, "hu");
  EXPECT_STREQ(password, "hp");
}

TEST(Netrc, PasswordDatabaseWithoutHome) {
  HomeGuard guard;
  unsetenv("HOME");
  struct passwd* pw = getpwuid(geteuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir)
    GTEST_SKIP() << "no password entry for this user";
  std::string netrc = std::string(pw->pw_dir) + "/.netrc";
  struct stat st;
  if (stat(netrc.c_str(), &st) == 0)
    GTEST_SKIP() << "the user has a netrc file";
  char login[kCredentialSize] = "";
  char password[kCredentialSize] = "";
  // The file under the database's home directory is looked for (and is
  // missing), which is "not found", not "no home directory".
  EXPECT_EQ(Plix_parsenetrc("no-such-host.invalid", login, password, nullptr),
            1);
}

TEST(Netrc, HostileInputNeverOverruns) {
  std::mt19937 rng(20240611);
  std::string junk(64 * 1024, '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  std::string long_line;
  for (int i = 0; i < 2000; ++i) long_line += "machine h login " + std::string(i % 300, 'x') + " ";
  std::string long_token = "machine h password " + std::string(100000, 'p');
  // Binary data with keywords sprinkled in, so the value paths are taken.
  std::string seeded = junk;
  for (std::size_t at = 0; at + 40 < seeded.size(); at += 997)
    seeded.replace(at, 30, " machine h login ab password cd ");

  const std::string kInputs[] = {junk, long_line, long_token, seeded,
                                 std::string(100000, '\n'),
                                 "machine machine machine machine"};
  TempDir dir;
  int n = 0;
  for (const std::string& input : kInputs) {
    std::string file = dir.write("hostile" + std::to_string(n++), input);
    char login[kCredentialSize];
    char password[kCredentialSize];
    std::memset(login, 0, sizeof login);
    std::memset(password, 0, sizeof password);
    int result = Plix_parsenetrc("h", login, password, file.c_str());
    EXPECT_TRUE(result == 0 || result == 1);
    EXPECT_LE(std::strlen(login), 63u);
    EXPECT_LE(std::strlen(password), 63u);
  }
}

}  // namespace
