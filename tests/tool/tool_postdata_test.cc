// POST data pieces of -d, --data-ascii, --data-binary and
// --data-urlencode: what post_fields and post_field_size hold after mixed
// pieces from text, files and standard input, and that binary data with
// zero bytes keeps the size equal to the joined body.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "tool_config.h"
#include "parser_input.h"
#include "tool_getparam.h"

namespace {

class PostData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    reset();
  }
  void TearDown() override { plixtest::end_config(&config_); }

  void reset() {
    plixtest::end_config(&config_);
    config_ = ToolConfig{};
    config_.error_stream = errors_.stream();
    config_.post_field_size = -1;  // as the driver sets it
  }

  std::string write_file(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    return path;
  }

  OptionError run(const std::vector<std::string> &words) {
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
      bool used = false;
      OptionError err =
          parse_option(words[i].c_str(), words[i + 1].c_str(), &used, &config_);
      if (err) return err;
    }
    return OPTERR_OK;
  }

  // The body the driver would send: post_field_size bytes when it is set,
  // else the text.
  std::string body() const {
    if (!config_.post_fields) return "<none>";
    if (config_.post_field_size >= 0)
      return std::string(config_.post_fields,
                         static_cast<size_t>(config_.post_field_size));
    return config_.post_fields;
  }

  ScratchDir dir_;
  Capture errors_;
  ToolConfig config_{};
};

TEST_F(PostData, PiecesJoinedInOrder) {
  const std::string lines = write_file("lines", "one\r\ntwo\nthree\rcut\n\nfour");
  const std::string raw = write_file("raw", "x=1\ny=2\n");
  const std::string empty = write_file("empty", "");
  const std::string spaced = write_file("spaced", "a b&c");

  const struct {
    const char *name;
    std::vector<std::string> words;
    std::string body;
    plix_off_t size;  // post_field_size afterwards
  } kCases[] = {
      {"two -d", {"-d", "a=1", "-d", "b=2"}, "a=1&b=2", -1},
      {"data-ascii is data", {"--data-ascii", "a", "--data", "b"}, "a&b", -1},
      {"text file lines are cut and joined", {"-d", "@" + lines},
       "onetwothreefour", -1},
      {"binary file kept as it is", {"--data-binary", "@" + raw},
       "x=1\ny=2\n", 8},
      {"binary literal is plain text", {"--data-binary", "a\nb"}, "a\nb", -1},
      {"text then binary", {"-d", "a=1", "--data-binary", "@" + raw},
       "a=1&x=1\ny=2\n", 12},
      {"binary then text keeps the size in step",
       {"--data-binary", "@" + raw, "-d", "z=9"}, "x=1\ny=2\n&z=9", 12},
      {"empty file gives an empty piece", {"-d", "a", "-d", "@" + empty},
       "a&", -1},
      {"empty binary file", {"--data-binary", "@" + empty}, "", 0},
      {"urlencode name=content", {"--data-urlencode", "name=a b"},
       "name=a%20b", -1},
      {"urlencode =content", {"--data-urlencode", "=a&b"}, "a%26b", -1},
      {"urlencode plain content", {"--data-urlencode", "a/b"}, "a%2Fb", -1},
      {"urlencode first = splits", {"--data-urlencode", "n@x=y=z"},
       "n@x=y%3Dz", -1},
      {"urlencode name@file", {"--data-urlencode", "f@" + spaced},
       "f=a%20b%26c", -1},
      {"urlencode @file", {"--data-urlencode", "@" + spaced}, "a%20b%26c", -1},
      {"urlencode empty file", {"--data-urlencode", "f@" + empty, "-d", "x"},
       "&x", -1},
      {"urlencode empty content keeps the name", {"--data-urlencode", "n="},
       "n=", -1},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_EQ(run(c.words), OPTERR_OK);
    EXPECT_EQ(body(), c.body);
    EXPECT_EQ(config_.post_field_size, c.size);
  }
  EXPECT_EQ(errors_.text(), "");
}

// A binary file with zero bytes joined with other pieces: every byte is
// kept, and the size is exactly the joined length, never the file's alone
// nor more than the buffer holds.
TEST_F(PostData, ZeroBytesJoinedWithOtherPieces) {
  const std::string zeros("a\0b\0\0c", 6);
  const std::string path = write_file("zeros", zeros);

  ASSERT_EQ(run({"-d", "k=v", "--data-binary", "@" + path, "-d", "t=1",
                 "--data-binary", "@" + path}),
            OPTERR_OK);
  const std::string expected = "k=v&" + zeros + "&t=1&" + zeros;
  ASSERT_EQ(config_.post_field_size,
            static_cast<plix_off_t>(expected.size()));
  EXPECT_EQ(body(), expected);
  // The buffer is terminated after the counted bytes.
  EXPECT_EQ(config_.post_fields[expected.size()], '\0');

  reset();
  ASSERT_EQ(run({"--data-binary", "@" + path, "-d", "x"}), OPTERR_OK);
  EXPECT_EQ(config_.post_field_size, 8);
  EXPECT_EQ(body(), zeros + "&x");
}

TEST_F(PostData, UnreadableFileWarnsAndPostsEmpty) {
  const std::string missing = dir_.file("missing");
  ASSERT_EQ(run({"-d", "a", "-d", "@" + missing}), OPTERR_OK);
  EXPECT_EQ(body(), "a&");
  EXPECT_EQ(plixtest::unwrap(errors_.text()),
            plixtest::unwrap("Warning: Couldn't read data from file \"" +
                             missing + "\", this makes an empty POST.\n"));

  // --data-urlencode names the whole argument in its warning.
  reset();
  Capture errors;
  config_.error_stream = errors.stream();
  ASSERT_EQ(run({"--data-urlencode", "n@" + missing}), OPTERR_OK);
  EXPECT_EQ(body(), "");
  EXPECT_NE(plixtest::unwrap(errors.text()).find("\"n@" + missing + "\""),
            std::string::npos);
  config_.error_stream = nullptr;
}

// "@-" reads standard input: text pieces line by line, binary ones whole.
TEST_F(PostData, StandardInput) {
  const std::string input = write_file("stdin", "l1\nl2\r\n");
  struct {
    const char *option;
    std::string body;
  } cases[] = {
      {"-d", "l1l2"},
      {"--data-binary", "l1\nl2\r\n"},
      {"--data-urlencode", "l1%0Al2%0D%0A"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    reset();
    FILE *saved = fdopen(dup(0), "r");
    ASSERT_NE(saved, nullptr);
    ASSERT_NE(freopen(input.c_str(), "rb", stdin), nullptr);
    OptionError err = run({c.option, "@-"});
    // Put the original standard input back.
    dup2(fileno(saved), 0);
    fclose(saved);
    clearerr(stdin);
    ASSERT_EQ(err, OPTERR_OK);
    EXPECT_EQ(body(), c.body);
  }
}

}  // namespace
