// Seeded random argument vectors and configuration files through the
// option parser and the configuration-file reader: every run must end,
// without a crash, and (under the sanitizers) without a leak or an
// out-of-bounds access. The words are built from real option names and
// arguments that reach the converters' edge cases, mixed with random
// bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "parser_input.h"
#include "tool_getparam.h"

namespace {

const char *const kArguments[] = {
    "", "-", "--", "@", "@-", "@missing", "=", "a=b", "=x", "n@missing",
    "0", "1", "-1", "0x", "0x1f", "010", "99999999999999999999",
    "9223372036854775807", "10K", "1G", "3KB", "x", "4000-4010",
    "4010-4000", "4000", "500", "1-2,3", "a;b", "+Sun, 06 Nov 1994",
    "-yesterday", "=.", "multicwd", "active", "list", "n=@a,b;type=x/y",
    "n=@a;type=bad", "n=<f;type=a/b", "f=@;filename=x", "user:pw", "user",
    "c.pem:pw", "http://127.0.0.1/", ";auto", "h;auto",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
};

class RandomWords {
 public:
  explicit RandomWords(unsigned seed) : rng_(seed) {}

  std::string option_word() {
    const OptionEntry &entry =
        kOptionTable[pick(static_cast<size_t>(kOptionTableSize))];
    std::string name = entry.long_name;
    switch (pick(8)) {
      case 0:  // an abbreviation, possibly ambiguous
        name = name.substr(0, 1 + pick(name.size()));
        break;
      case 1:
        name = "no-" + name;
        break;
      case 2:
        for (char &c : name)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        break;
      case 3: {  // a cluster of short letters
        std::string cluster = "-";
        size_t letters = 1 + pick(4);
        for (size_t i = 0; i < letters; i++)
          cluster += kOptionTable[pick(static_cast<size_t>(kOptionTableSize))]
                         .code[0];
        return cluster;
      }
      default:
        break;
    }
    return (pick(4) ? "--" : "") + name;
  }

  std::string argument() {
    if (pick(4) == 0) return random_bytes(1 + pick(24));
    return kArguments[pick(sizeof(kArguments) / sizeof(kArguments[0]))];
  }

  std::vector<std::string> argument_vector() {
    std::vector<std::string> words;
    size_t count = 1 + pick(8);
    for (size_t i = 0; i < count; i++)
      words.push_back(pick(3) ? option_word() : argument());
    return words;
  }

  std::string config_text() {
    const char *const kSeparators[] = {" ", "=", ":", " = ", "\t", "",
                                       " : "};
    std::string text;
    size_t lines = 1 + pick(8);
    for (size_t i = 0; i < lines; i++) {
      switch (pick(6)) {
        case 0:
          text += "# comment";
          break;
        case 1:
          text += random_bytes(pick(30));
          break;
        default: {
          text += option_word();
          text += kSeparators[pick(sizeof(kSeparators) / sizeof(char *))];
          std::string argument = this->argument();
          if (pick(2)) {
            // Quoted, with escapes and maybe no closing quote.
            text += "\"" + argument;
            if (pick(2)) text += "\\";
            if (pick(2)) text += "\\t\\q\\\"";
            if (pick(2)) text += "\"";
          } else {
            text += argument;
          }
          if (pick(3) == 0) text += " trailing";
          break;
        }
      }
      if (pick(8)) text += pick(4) ? "\n" : "\r\n";
    }
    return text;
  }

 private:
  size_t pick(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }
  std::string random_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
      char c = static_cast<char>(pick(256));
      // Words of a command line hold no zero byte. Without '/', files that
      // options create (--stderr, --trace) stay in the scratch directory.
      s += (c && c != '/') ? c : 'z';
    }
    return s;
  }

  std::mt19937 rng_;
};

class ParserRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Options that read "-" get an empty standard input, files created by
    // --stderr land in the scratch directory, and --help, --manual and
    // --version print into nothing.
    saved_stdin_ = dup(0);
    saved_stdout_ = dup(1);
    ASSERT_NE(getcwd(saved_cwd_, sizeof(saved_cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    fflush(stdout);
    int null_fd = open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    close(null_fd);
    errors_ = fopen("/dev/null", "w");
    ASSERT_NE(errors_, nullptr);
  }
  void TearDown() override {
    fflush(stdout);
    dup2(saved_stdin_, 0);
    dup2(saved_stdout_, 1);
    close(saved_stdin_);
    close(saved_stdout_);
    clearerr(stdin);
    if (errors_) fclose(errors_);
    EXPECT_EQ(chdir(saved_cwd_), 0);
  }

  ScratchDir dir_;
  FILE *errors_ = nullptr;
  int saved_stdin_ = -1;
  int saved_stdout_ = -1;
  char saved_cwd_[4096] = {};
};

TEST_F(ParserRobustness, RandomArgumentVectors) {
  for (unsigned seed = 1; seed <= 4000; seed++) {
    RandomWords random(seed);
    ToolConfig config;
    plixtest::start_config(&config, errors_);
    plixtest::parse_words(&config, random.argument_vector());
    plixtest::end_config(&config);
    clearerr(stdin);
  }
}

TEST_F(ParserRobustness, RandomConfigurationFiles) {
  for (unsigned seed = 1; seed <= 3000; seed++) {
    RandomWords random(seed * 7919u);
    ToolConfig config;
    plixtest::start_config(&config, errors_);
    plixtest::parse_config_text(&config, random.config_text());
    plixtest::end_config(&config);
    clearerr(stdin);
  }
}

}  // namespace
