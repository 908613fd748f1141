// The option parser: long names, abbreviations, "no-" forms, short-letter
// clusters, arguments, and the URL list that -o/-O and URLs build.

#include "tool_getparam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "tool_config.h"

namespace {

// Feeds words to the parser the way the driver does: an option may take
// the next word. Stops at the first error and returns it.
struct ParseRun {
  OptionError result = OPTERR_OK;
  // Counts option words together with the arguments they took, including the word that caused an
  // error.
  int words_used = 0;
};

ParseRun parse_words(ToolConfig *config, const std::vector<std::string> &words) {
  ParseRun run;
  for (size_t i = 0; i < words.size(); i++) {
    // The last word has nothing after it, so the parser gets null. That is how "--output" alone
    // comes to answer OPTERR_NEEDS_ARGUMENT.
    const char *next = i + 1 < words.size() ? words[i + 1].c_str() : nullptr;
    bool used = false;
    run.result = parse_option(words[i].c_str(), next, &used, config);
    // Counted before the error check, so a lone "--bogus" reports one word used.
    run.words_used++;
    if (run.result != OPTERR_OK) break;
    if (used) {
      // Steps over the argument just taken. For {"-o", "file"} the first pass consumes both words,
      // and the loop ends with words_used at 2.
      i++;
      run.words_used++;
    }
  }
  return run;
}

class ParseOption : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.error_stream = errors_.stream();
    // Starts as true so that a case can see -s turn it off.
    config_.show_error = true;
  }
  void TearDown() override { release_config(&config_); }

  Capture errors_;
  ToolConfig config_{};
};

struct OptionCase {
  const char *name;
  std::vector<std::string> words;
  OptionError expected;
  int words_used;  // how many words the parser consumed in all
  // Null when the result and the word count are all there is to compare.
  std::function<void(const ToolConfig &)> check;
};

// Null means either that no node exists or that the first node has no output name.
const char *outfile_of_first(const ToolConfig &c) {
  return c.url_list ? c.url_list->outfile : nullptr;
}

TEST_F(ParseOption, Table) {
  const OptionCase kCases[] = {
      {"long url", {"--url", "http://127.0.0.1/"}, OPTERR_OK, 2,
       [](const ToolConfig &c) {
         ASSERT_NE(c.url_list, nullptr);
         EXPECT_STREQ(c.url_list->url, "http://127.0.0.1/");
         // Exact equality also shows that --url alone does not mark the output of the node as set.
         EXPECT_EQ(c.url_list->flags, kNodeUrlSet);
       }},
      {"unique abbreviation", {"--ur", "x"}, OPTERR_OK, 2,
       [](const ToolConfig &c) { EXPECT_STREQ(c.url_list->url, "x"); }},
      {"name without dashes", {"url", "x"}, OPTERR_OK, 2,
       [](const ToolConfig &c) { EXPECT_STREQ(c.url_list->url, "x"); }},
      {"ambiguous verbose/version", {"--ver"}, OPTERR_AMBIGUOUS, 1, nullptr},
      {"ambiguous silent/show-error", {"--s"}, OPTERR_AMBIGUOUS, 1, nullptr},
      {"abbreviated verbose", {"--verb"}, OPTERR_OK, 1,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.trace_type, kTracePlain);
         // Plain -v sets a trace file name as well as the trace type.
         EXPECT_STREQ(c.trace_file, "%");
       }},
      {"exact name in other case", {"--VERBOSE"}, OPTERR_OK, 1,
       [](const ToolConfig &c) { EXPECT_EQ(c.trace_type, kTracePlain); }},
      {"no-verbose", {"-v", "--no-verbose"}, OPTERR_OK, 2,
       [](const ToolConfig &c) { EXPECT_EQ(c.trace_type, kTraceNone); }},
      {"abbreviated no- form", {"-v", "--no-verb"}, OPTERR_OK, 2,
       [](const ToolConfig &c) { EXPECT_EQ(c.trace_type, kTraceNone); }},
      {"unknown long", {"--bogus"}, OPTERR_UNKNOWN, 1, nullptr},
      {"unknown no- form", {"--no-bogus"}, OPTERR_UNKNOWN, 1, nullptr},
      {"long option lacks its argument", {"--output"}, OPTERR_NEEDS_ARGUMENT,
       1, nullptr},
      {"short option lacks its argument", {"-o"}, OPTERR_NEEDS_ARGUMENT, 1,
       nullptr},
      {"argument attached to the letter", {"-ofile"}, OPTERR_OK, 1,
       [](const ToolConfig &c) { EXPECT_STREQ(outfile_of_first(c), "file"); }},
      {"argument in the next word", {"-o", "file"}, OPTERR_OK, 2,
       [](const ToolConfig &c) { EXPECT_STREQ(outfile_of_first(c), "file"); }},
      {"cluster ending in an argument", {"-sSo", "file"}, OPTERR_OK, 2,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.mute);
         EXPECT_TRUE(c.no_progress);
         // Letters act from left to right: "s" clears show_error, then "S" sets it again. Finally
         // "o" has nothing left in the cluster and takes the next word.
         EXPECT_TRUE(c.show_error);
         EXPECT_STREQ(outfile_of_first(c), "file");
       }},
      {"argument ends the cluster", {"-osv"}, OPTERR_OK, 1,
       [](const ToolConfig &c) {
         // "o" takes an argument, so the rest of the word, "sv", becomes the file name and neither
         // letter runs as an option.
         EXPECT_STREQ(outfile_of_first(c), "sv");
         EXPECT_FALSE(c.mute);
         EXPECT_EQ(c.trace_type, kTraceNone);
       }},
      {"cluster stops at an unknown letter", {"-sWv"}, OPTERR_UNKNOWN, 1,
       [](const ToolConfig &c) {
         // Letters before the unknown one have already taken effect and are not undone, while the
         // "v" after it is never reached.
         EXPECT_TRUE(c.mute);
         EXPECT_EQ(c.trace_type, kTraceNone);
       }},
      {"silent", {"-s"}, OPTERR_OK, 1,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.mute);
         EXPECT_TRUE(c.no_progress);
         EXPECT_FALSE(c.show_error);
       }},
      {"no-silent undoes silent", {"-s", "--no-silent"}, OPTERR_OK, 2,
       [](const ToolConfig &c) {
         EXPECT_FALSE(c.mute);
         EXPECT_FALSE(c.no_progress);
         EXPECT_TRUE(c.show_error);
       }},
      {"no-show-error", {"--no-show-error"}, OPTERR_OK, 1,
       [](const ToolConfig &c) { EXPECT_FALSE(c.show_error); }},
      {"-q does nothing itself", {"-q"}, OPTERR_OK, 1, nullptr},
      {"a lone dash is an empty cluster", {"-"}, OPTERR_OK, 1, nullptr},
      {"no-help prints nothing", {"--no-help"}, OPTERR_OK, 1, nullptr},
      {"placeholder letters are not short options", {"-*", "x"},
       OPTERR_UNKNOWN, 1, nullptr},
      {"option without argument leaves the next word", {"-v", "-s"},
       OPTERR_OK, 2,
       [](const ToolConfig &c) {
         // -v leaves used false, so parse_words hands "-s" over as an option of its own.
         EXPECT_EQ(c.trace_type, kTracePlain);
         EXPECT_TRUE(c.mute);
       }},
  };
  for (const OptionCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // Must come before the assignment below, which would overwrite the only pointers to the
    // strings and nodes of the previous row.
    release_config(&config_);
    config_ = ToolConfig{};
    // The fresh ToolConfig has lost what SetUp stored, so the stream and show_error are set again
    // for each row.
    config_.error_stream = errors_.stream();
    config_.show_error = true;
    ParseRun run = parse_words(&config_, c.words);
    EXPECT_EQ(run.result, c.expected);
    EXPECT_EQ(run.words_used, c.words_used);
    // Runs after failed parses too, because the stopped cluster case inspects what was set before
    // the error.
    if (c.check) c.check(config_);
  }
}

// The n-th -o/-O applies to the n-th URL, whichever comes first.
TEST_F(ParseOption, OutputsPairWithUrlsInOrder) {
  // "-o a" opens node 1 and u1 joins it; u2 opens node 2 and "-o b" joins that. -O finds both
  // outputs taken and opens node 3, which u3 then fills. u4 gets node 4 with no output at all.
  const std::vector<std::string> words = {"-o", "a",     "--url", "u1",
                                          "--url", "u2", "-o",    "b",
                                          "-O", "--url", "u3",    "--url",
                                          "u4"};
  ParseRun run = parse_words(&config_, words);
  ASSERT_EQ(run.result, OPTERR_OK);

  struct Expected {
    const char *url;
    const char *outfile;
    long flags;
  };
  const Expected kNodes[] = {
      {"u1", "a", kNodeOutputSet | kNodeUrlSet},
      {"u2", "b", kNodeOutputSet | kNodeUrlSet},
      {"u3", nullptr, kNodeOutputSet | kNodeUrlSet | kNodeUseRemote},
      {"u4", nullptr, kNodeUrlSet},
  };
  const UrlNode *node = config_.url_list;
  for (const Expected &e : kNodes) {
    SCOPED_TRACE(e.url);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->url, e.url);
    // Only -o stores a name. For -O the node carries kNodeUseRemote and outfile stays null.
    if (e.outfile)
      EXPECT_STREQ(node->outfile, e.outfile);
    else
      EXPECT_EQ(node->outfile, nullptr);
    EXPECT_EQ(node->flags, e.flags);
    node = node->next;
  }
  // Four URLs and three outputs must share four nodes, so nothing may follow the last one.
  EXPECT_EQ(node, nullptr);
}

TEST_F(ParseOption, RemoteNameAllMarksLaterNodes) {
  // The option changes only the default for nodes made later: u1 already exists, so it stays
  // unmarked. The final "-o x" then goes to the first node without an output, which is u1 and not
  // the nearer u2.
  ParseRun run = parse_words(&config_, {"--url", "u1", "--remote-name-all",
                                        "--url", "u2", "-o", "x"});
  ASSERT_EQ(run.result, OPTERR_OK);
  ASSERT_NE(config_.url_list, nullptr);
  EXPECT_EQ(config_.url_list->flags, kNodeUrlSet | kNodeOutputSet);
  const UrlNode *second = config_.url_list->next;
  ASSERT_NE(second, nullptr);
  // The inherited default does not count as a set output, so a later -o could still claim this
  // node.
  EXPECT_EQ(second->flags, kNodeUrlSet | kNodeUseRemote);

  // Goes on with the same config, where the default is still kNodeUseRemote from the first run.
  run = parse_words(&config_, {"--no-remote-name-all"});
  EXPECT_EQ(config_.default_node_flags, 0);
}

TEST_F(ParseOption, NoRemoteNameClearsTheFlag) {
  config_.default_node_flags = kNodeUseRemote;
  ParseRun run = parse_words(&config_, {"--url", "u1", "--no-remote-name"});
  ASSERT_EQ(run.result, OPTERR_OK);
  // The node started with kNodeUseRemote from the default. --no-remote-name claims its output,
  // setting kNodeOutputSet, and removes the remote flag.
  EXPECT_EQ(config_.url_list->flags, kNodeUrlSet | kNodeOutputSet);
}

TEST_F(ParseOption, VerboseOverridingAnotherTraceWarns) {
  // Stands for an earlier trace option of another kind. The later -v wins and the parse still
  // succeeds, with only a warning.
  config_.trace_type = kTraceAscii;
  ParseRun run = parse_words(&config_, {"-v"});
  EXPECT_EQ(run.result, OPTERR_OK);
  EXPECT_EQ(config_.trace_type, kTracePlain);
  EXPECT_EQ(errors_.text(),
            "Warning: -v/--verbose overrides an earlier trace/verbose "
            "option\n");
}

TEST(OptionErrorText, Table) {
  const struct {
    int code;
    const char *text;
  } kCases[] = {
      {OPTERR_AMBIGUOUS, "is ambiguous"},
      {OPTERR_UNKNOWN, "is unknown"},
      {OPTERR_NEEDS_ARGUMENT, "requires parameter"},
      {OPTERR_BAD_USE, "is badly used here"},
      {OPTERR_HELP_SHOWN, "unknown error"},
      {OPTERR_TRAILING_GARBAGE, "had unsupported trailing garbage"},
      {OPTERR_BAD_NUMBER, "expected a proper numerical parameter"},
      {OPTERR_NOT_SUPPORTED,
       "the installed libplix version doesn't support this"},
      {OPTERR_NO_MEMORY, "out of memory"},
      {42, "unknown error"},
      {-1, "unknown error"},
  };
  // Codes without a text of their own share "unknown error": OPTERR_HELP_SHOWN as well as 42 and
  // -1, so a number outside the enumeration also yields a string.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(option_error_text(c.code), c.text);
  }
}

// Every code is one or two characters, every long name unique.
TEST(OptionTable, WellFormed) {
  for (int i = 0; i < kOptionTableSize; i++) {
    const OptionEntry &e = kOptionTable[i];
    SCOPED_TRACE(e.long_name);
    size_t code_length = strlen(e.code);
    EXPECT_TRUE(code_length == 1 || code_length == 2);
    // Starting at i + 1 compares each pair once and never an entry with itself.
    for (int j = i + 1; j < kOptionTableSize; j++)
      EXPECT_STRNE(e.long_name, kOptionTable[j].long_name);
  }
}

}  // namespace
