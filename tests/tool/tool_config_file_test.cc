// The configuration-file reader: every line form (names with and without
// dashes, "=", ":", blanks, quoting and escapes, comments), the warnings
// for bad lines, -K nesting, standard input and the default file's place.

#include "tool_config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "capture.h"
#include "parser_input.h"
#include "tool_config.h"

namespace {

// Each test writes configuration files into a scratch directory, reads them into config_ and looks
// at the fields set and the warnings given. config_ owns what the reader allocates, so it is
// released through end_config(), both in reset() and after the test.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a scratch directory, file() would yield names directly under the root directory, so
    // the test stops here.
    ASSERT_FALSE(dir_.path().empty());
    reset();
  }
  void TearDown() override { plixtest::end_config(&config_); }

  void reset() {
    // Released before being overwritten, since assigning an empty record over the old one would
    // lose its strings and lists. The first call, from SetUp(), finds a record that is still all
    // zero.
    plixtest::end_config(&config_);
    config_ = ToolConfig{};
    // errors_ is not emptied by a reset; text from before it is still there.
    config_.error_stream = errors_.stream();
    config_.post_field_size = -1;
    config_.show_error = true;
  }

  std::string write_file(const std::string &name, const std::string &text) {
    std::string path = dir_.file(name);
    // Binary mode and the explicit length below write the text exactly, carriage returns included.
    // An earlier file of the same name is replaced.
    FILE *f = fopen(path.c_str(), "wb");
    // Not an ASSERT, because that returns without a value and so cannot be used in a function
    // returning a string.
    EXPECT_NE(f, nullptr);
    if (f) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    }
    return path;
  }

  // Reads text as a file named "rc" and returns what was warned.
  std::string read_text(const std::string &text) {
    // A capture for this call alone, so the result holds no earlier warnings. The error stream has
    // to be switched back before the capture is destroyed on return, or config_ would keep a
    // closed stream.
    Capture errors;
    config_.error_stream = errors.stream();
    std::string path = write_file("rc", text);
    // 0 says that the file could be read, not that its lines were good: files with bad lines
    // return it as well.
    EXPECT_EQ(read_config_file(path.c_str(), &config_), 0);
    config_.error_stream = errors_.stream();
    return errors.text();
  }

  ScratchDir dir_;
  Capture errors_;
  ToolConfig config_{};
};

TEST_F(ConfigFile, LineForms) {
  // Every form here must be accepted without a warning. That includes text left over after a
  // parameter, such as "b" in "a b" or the "# not a comment" part, which is dropped silently.
  const struct {
    const char *name;
    std::string text;
    std::function<void(const ToolConfig &)> check;
  } kCases[] = {
      {"name and blank", "user-agent agent",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "agent"); }},
      {"name with dashes", "--user-agent agent",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "agent"); }},
      {"equals", "user-agent=agent",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "agent"); }},
      {"colon and blanks", "user-agent :  = agent",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "agent"); }},
      {"leading blanks and tab", " \t user-agent\tagent",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "agent"); }},
      {"plain parameter ends at a blank", "user-agent a b",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "a"); }},
      {"quoted parameter keeps blanks", "user-agent \"a b c\" rest",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "a b c"); }},
      {"escapes", "user-agent \"a\\tb\\nc\\rd\\ve\\\"f\\\\g\\qh\"",
       [](const ToolConfig &c) {
         // \t, \n, \r and \v turn into control characters; before any other character the
         // backslash is simply removed, so \q gives "q".
         EXPECT_STREQ(c.user_agent, "a\tb\nc\rd\ve\"f\\gqh");
       }},
      {"unterminated quote runs to the end", "user-agent \"a b",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "a b"); }},
      {"backslash at the end is dropped", "user-agent \"ab\\",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "ab"); }},
      {"carriage return ends a plain parameter", "user-agent agent\r\n",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "agent"); }},
      {"url with and without dashes", "url http://a/\n--url http://b/\n",
       [](const ToolConfig &c) {
         // The ASSERTs guard the pointers used next; the entries are in the order of the lines.
         ASSERT_NE(c.url_list, nullptr);
         EXPECT_STREQ(c.url_list->url, "http://a/");
         ASSERT_NE(c.url_list->next, nullptr);
         EXPECT_STREQ(c.url_list->next->url, "http://b/");
       }},
      {"short cluster with parameter", "-sSo out.txt",
       [](const ToolConfig &c) {
         // In the cluster, "s" and "S" take nothing and "o" takes the rest of the line. The output
         // name gets a list entry of its own although no URL was given.
         EXPECT_TRUE(c.mute);
         EXPECT_TRUE(c.show_error);
         ASSERT_NE(c.url_list, nullptr);
         EXPECT_STREQ(c.url_list->outfile, "out.txt");
       }},
      {"abbreviated name", "verb",
       [](const ToolConfig &c) { EXPECT_EQ(c.trace_type, kTracePlain); }},
      {"comments and blank lines",
       "# comment\n/ slash\n* star\n\n   \n\r\nuser-agent x # not a comment",
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "x"); }},
      {"long line", "user-agent " + std::string(10000, 'z'),
       [](const ToolConfig &c) {
         EXPECT_EQ(std::string(c.user_agent), std::string(10000, 'z'));
       }},
      {"last line without line feed", "silent\nuser-agent last",
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.mute);
         EXPECT_STREQ(c.user_agent, "last");
       }},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Most cases look at user_agent, so a value left by the case before could make a failing one
    // pass.
    reset();
    EXPECT_EQ(read_text(c.text), "");
    c.check(config_);
  }
}

TEST_F(ConfigFile, BadLinesAreWarnedAndSkipped) {
  // The same name as in read_text(), because the warnings begin with the path.
  const std::string path = dir_.file("rc");
  const struct {
    std::string text;
    std::string warning;  // after "Warning: <path>:"
  } kCases[] = {
      {"verbose yes", "1: warning: 'verbose' had unsupported trailing garbage"},
      {"\n\nnosuch", "3: warning: 'nosuch' is unknown"},
      {"ver", "1: warning: 'ver' is ambiguous"},
      {"user-agent", "1: warning: 'user-agent' requires parameter"},
      // An empty quoted parameter counts as none.
      {"user-agent \"\"", "1: warning: 'user-agent' requires parameter"},
      {"max-time soon", "1: warning: 'max-time' expected a proper numerical "
                        "parameter"},
      {"local-port x", "1: warning: 'local-port' is badly used here"},
      {"negotiate", "1: warning: 'negotiate' the installed libplix version "
                    "doesn't support this"},
      {"nosuch param", "1: warning: 'nosuch' had unsupported trailing garbage"},
  };
  // Line numbers count blank lines too, hence 3 for the second case. An unknown name is reported
  // as such only when it stands alone; followed by a parameter it gets the trailing garbage
  // message.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    reset();
    // The scratch path makes the messages long enough to be wrapped, so both sides lose their line
    // ends and "Warning: " prefixes before they are compared.
    EXPECT_EQ(plixtest::unwrap(read_text(c.text)),
              plixtest::unwrap("Warning: " + path + ":" + c.warning + "\n"));
  }

  // The line's effect stays, and reading goes on after a bad line.
  reset();
  // One line that takes effect despite its warning, one unknown name and one good line.
  read_text("verbose yes\nbogus\nsilent\n");
  EXPECT_EQ(config_.trace_type, kTracePlain);
  EXPECT_TRUE(config_.mute);
}

TEST_F(ConfigFile, MissingFileFails) {
  // The reader reports a missing file by its result alone and prints nothing.
  EXPECT_EQ(read_config_file(dir_.file("none").c_str(), &config_), 1);
  EXPECT_EQ(errors_.text(), "");
}

// -K inside a file reads the other file at that point; a file that names
// itself stops after a bounded depth.
TEST_F(ConfigFile, NestedConfigFiles) {
  const std::string inner = write_file("inner", "user-agent inner\n");
  // The inner file is read between the two outer lines: it overrides the agent set before it, and
  // the referer shows that the outer file is then continued.
  read_text("user-agent outer\n-K " + inner + "\nreferer after\n");
  EXPECT_STREQ(config_.user_agent, "inner");
  EXPECT_STREQ(config_.referer, "after");

  reset();
  // The path is worked out first because the file's own text has to contain it.
  const std::string self = dir_.file("self");
  write_file("self", "-H x\nconfig " + self + "\n");
  Capture errors;
  config_.error_stream = errors.stream();
  // The nested read that fails at the depth limit only causes a warning; the outermost read still
  // succeeds.
  EXPECT_EQ(read_config_file(self.c_str(), &config_), 0);
  int headers = 0;
  // Each pass through the file adds one "x" header, so the list length tells how deep the nesting
  // went: more than 1 shows that it did nest, fewer than 100 that it was stopped.
  for (struct plix_slist *h = config_.headers; h; h = h->next) headers++;
  EXPECT_GT(headers, 1);
  EXPECT_LT(headers, 100);
  EXPECT_NE(errors.text().find("error trying read config from the"),
            std::string::npos);
  config_.error_stream = errors_.stream();
}

TEST_F(ConfigFile, StandardInputIsNamedStdin) {
  const std::string input = write_file("input", "referer r\nnosuch\n");
  // Keeps a duplicate of the real standard input, since freopen() closes the descriptor behind
  // stdin.
  FILE *saved = fdopen(dup(0), "r");
  ASSERT_NE(saved, nullptr);
  ASSERT_NE(freopen(input.c_str(), "r", stdin), nullptr);
  Capture errors;
  config_.error_stream = errors.stream();
  int result = read_config_file("-", &config_);
  // Puts the real input back on descriptor 0; clearerr() below then drops the end-of-file state
  // that stdin may have kept from reading the test file.
  dup2(fileno(saved), 0);
  fclose(saved);
  clearerr(stdin);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(config_.referer, "r");
  EXPECT_EQ(errors.text(), "Warning: <stdin>:2: warning: 'nosuch' is unknown\n");
  config_.error_stream = errors_.stream();
}

// The default file is .plixrc in PLIX_HOME, else in HOME.
TEST_F(ConfigFile, DefaultFileFromHome) {
  const char *old_plix_home = getenv("PLIX_HOME");
  const char *old_home = getenv("HOME");
  // Copied because setenv() may invalidate what getenv() returned. The old pointers are used later
  // only to tell whether the variable was set.
  std::string saved_plix_home = old_plix_home ? old_plix_home : "";
  std::string saved_home = old_home ? old_home : "";

  write_file(".plixrc", "user-agent from-plix-home\n");
  setenv("PLIX_HOME", dir_.path().c_str(), 1);
  // With HOME leading nowhere, the value can only have come through PLIX_HOME.
  setenv("HOME", "/nonexistent", 1);
  EXPECT_EQ(read_config_file(nullptr, &config_), 0);
  EXPECT_STREQ(config_.user_agent, "from-plix-home");

  reset();
  setenv("PLIX_HOME", "", 1);  // empty counts as unset
  setenv("HOME", dir_.path().c_str(), 1);
  // An empty name asks for the default file just as null does. The file is the one written above,
  // now found through HOME, and the reset makes sure the agent was read anew.
  EXPECT_EQ(read_config_file("", &config_), 0);
  EXPECT_STREQ(config_.user_agent, "from-plix-home");

  // A variable that was not set is removed again rather than left empty, so later tests see the
  // environment as it was.
  if (old_plix_home)
    setenv("PLIX_HOME", saved_plix_home.c_str(), 1);
  else
    unsetenv("PLIX_HOME");
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
