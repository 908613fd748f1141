// URL patterns: expansions in order, counts, escapes, syntax errors with
// their exact messages, and "#n" output-name templates.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "tool_urlglob.h"

namespace {

// Parses text and returns every expansion; fails the test on an error.
std::vector<std::string> expand(const std::string &text, int *count) {
  UrlGlob *glob = nullptr;
  std::vector<std::string> all;
  EXPECT_EQ(glob_url(&glob, text.c_str(), count, nullptr), 0) << text;
  if (!glob) return all;
  while (char *url = glob_next_url(glob)) {
    all.push_back(url);
    free(url);
  }
  glob_cleanup(glob);
  return all;
}

struct ExpansionCase {
  const char *text;
  std::vector<std::string> urls;
};

// The last pattern changes fastest; zero padding comes from a leading "0"
// of the first number; a step that overshoots stops at the last value.
const ExpansionCase kExpansions[] = {
    {"x{a,b}y[1-3]", {"xay1", "xay2", "xay3", "xby1", "xby2", "xby3"}},
    {"f[001-003]", {"f001", "f002", "f003"}},
    {"f[1-10:5]", {"f1", "f6"}},
    {"[8-11]", {"8", "9", "10", "11"}},
    {"[08-11]", {"08", "09", "10", "11"}},
    {"[0-2]", {"0", "1", "2"}},
    {"[5-5]", {"5"}},
    {"[a-e:2]", {"a", "c", "e"}},
    {"[a-c]", {"a", "b", "c"}},
    {"{a,b}{c,d}", {"ac", "ad", "bc", "bd"}},
    {"{a,,b}", {"a", "", "b"}},
    {"{}", {""}},
    {"plain/url", {"plain/url"}},
    {"", {""}},
    // Escapes: a backslash keeps a bracket (or, in a set, a comma) as an
    // ordinary character; other backslashes stay.
    {"a\\{b", {"a{b"}},
    {"a\\[1-2\\]", {"a[1-2]"}},
    {"{a\\,b,c\\}}", {"a,b", "c}"}},
    {"a\\b\\", {"a\\b\\"}},
    {"{x\\y}", {"x\\y"}},
    // A step counts only when the range closes right after it.
    {"[1-3:2x]", {"1", "2", "3"}},
    {"[1-3:2]", {"1", "3"}},
    // Values near the top of the range must not wrap when stepping on.
    {"[2147483640-2147483647:5]", {"2147483640", "2147483645"}},
    {"{a}{b}{c}{d}{e}{f}{g}{h}[1-2]", {"abcdefgh1", "abcdefgh2"}},
};

TEST(UrlGlob, ExpandsInOrder) {
  for (const auto &c : kExpansions) {
    int count = 0;
    std::vector<std::string> urls = expand(c.text, &count);
    EXPECT_EQ(urls, c.urls) << c.text;
    EXPECT_EQ(count, static_cast<int>(c.urls.size())) << c.text;
  }
}

TEST(UrlGlob, CountsWithoutExpanding) {
  struct {
    const char *text;
    int count;
  } const cases[] = {
      {"[1-2147483647]", INT_MAX},
      {"[1-1000][1-1000]", 1000000},
      {"[a-z][0-9]{x,y,z}", 26 * 10 * 3},
  };
  for (const auto &c : cases) {
    UrlGlob *glob = nullptr;
    int count = 0;
    ASSERT_EQ(glob_url(&glob, c.text, &count, nullptr), 0) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
    glob_cleanup(glob);
  }
}

struct ErrorCase {
  std::string text;
  std::string message;  // as written after "plix: (3) [globbing] "
};

std::string repeat(const std::string &piece, int times) {
  std::string all;
  for (int i = 0; i < times; i++) all += piece;
  return all;
}

std::vector<ErrorCase> error_cases() {
  std::vector<ErrorCase> cases = {
      {"{a,b", "unmatched brace at pos 5\n"},
      {"x{a,b", "unmatched brace at pos 6\n"},
      {"{a,{b}}", "nested braces not supported at pos 4\n"},
      {"{a,[1-2]}", "nested braces not supported at pos 4\n"},
      {"{a]b}", "illegal pattern at pos 3\n"},
      {"a}b", "unmatched close brace/bracket at pos 2\n"},
      {"ab]", "unmatched close brace/bracket at pos 3\n"},
      {"[1-2]x]", "unmatched close brace/bracket at pos 7\n"},
      {"{a}}", "unmatched close brace/bracket at pos 4\n"},
      {"[a-a]", "error: bad range specification after pos 2\n"},
      {"[z-a]", "error: bad range specification after pos 2\n"},
      {"[a-}]", "error: bad range specification after pos 2\n"},
      {"[a-z", "error: bad range specification after pos 2\n"},
      {"[a]", "error: bad range specification after pos 2\n"},
      {"u[a-zx]", "error: unsupported character (x) after range at pos 3\n"},
      {"[5-1]", "error: bad range specification after pos 2\n"},
      {"[1]", "error: bad range specification after pos 2\n"},
      {"[1-]", "error: bad range specification after pos 2\n"},
      {"[1-99999999999]", "error: bad range specification after pos 2\n"},
      {"[99999999999-1]", "error: bad range specification after pos 2\n"},
      // Steps below 1 would never reach the end of the range.
      {"[1-10:0]", "error: bad range specification after pos 2\n"},
      {"[1-10:-2]", "error: bad range specification after pos 2\n"},
      {"[a-c:0]", "error: bad range specification after pos 2\n"},
      {"[1-10:99999999999]", "error: bad range specification after pos 2\n"},
      {"[1-10:-21474836480]", "error: bad range specification after pos 2\n"},
      {"[a-c:21474836480]", "error: bad range specification after pos 2\n"},
      {"[-1-5]", "illegal character in range specification at pos 2\n"},
      {"[]", "illegal character in range specification at pos 2\n"},
      {"ab[", "illegal character in range specification at pos 4\n"},
      {"[1-5", "missing ']'"},
      {"[a-z:2", "missing ']'"},
      // The first error in the text wins, also after a complete pattern.
      {"{a,b}[1-2]{c", "unmatched brace at pos 13\n"},
      {"{a}x}y{", "unmatched close brace/bracket at pos 5\n"},
      // Room for nine patterns; the tenth is refused where it starts.
      {repeat("{a}", 10), "too many {} sets or [] ranges (at most 9) at pos 28\n"},
      {repeat("[1-2]", 9) + "x{a}",
       "too many {} sets or [] ranges (at most 9) at pos 47\n"},
      // Counts past what an int holds.
      {"[1-65536][1-65536]", "too many URLs (more than 2147483647) at pos 10\n"},
      {"{a,b}[0-2147483647]",
       "too many URLs (more than 2147483647) at pos 6\n"},
  };
  // A set of more elements than its 16-bit count holds.
  std::string huge = "{" + repeat("a,", 65535) + "a}";
  cases.push_back({huge, "too many elements in set at pos " +
                             std::to_string(2 * 65535 + 3) + "\n"});
  return cases;
}

TEST(UrlGlob, SyntaxErrorsReportWhereAndWhy) {
  for (const auto &c : error_cases()) {
    Capture errors;
    UrlGlob *glob = reinterpret_cast<UrlGlob *>(&errors);  // must be cleared
    int count = 42;
    EXPECT_EQ(glob_url(&glob, c.text.c_str(), &count, errors.stream()), 3)
        << c.text.substr(0, 60);
    EXPECT_EQ(glob, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(errors.text(), "plix: (3) [globbing] " + c.message + "\n")
        << c.text.substr(0, 60);
  }
}

TEST(UrlGlob, NoErrorStreamMeansNoMessage) {
  UrlGlob *glob = nullptr;
  int count = 0;
  EXPECT_EQ(glob_url(&glob, "{a", &count, nullptr), 3);
  EXPECT_EQ(glob, nullptr);
  EXPECT_EQ(count, 1);
}

TEST(UrlGlob, LongTextsParse) {
  // Literal pieces and elements of any length, without a fixed buffer.
  const std::string literal(100000, 'x');
  int count = 0;
  EXPECT_EQ(expand(literal, &count), std::vector<std::string>{literal});
  const std::string element(70000, 'e');
  std::vector<std::string> urls = expand("<{" + element + ",b}>", &count);
  EXPECT_EQ(urls, (std::vector<std::string>{"<" + element + ">", "<b>"}));
  // Padding as wide as the leading zeros, however many there are.
  const std::string zeros(300, '0');
  urls = expand("[" + zeros + "1-" + "2]", &count);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1], std::string(300, '0') + "2");
}

TEST(UrlGlob, EndsAfterTheLastExpansion) {
  UrlGlob *glob = nullptr;
  int count = 0;
  ASSERT_EQ(glob_url(&glob, "{a,b}", &count, nullptr), 0);
  for (const char *want : {"a", "b"}) {
    char *url = glob_next_url(glob);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, want);
    free(url);
  }
  EXPECT_EQ(glob_next_url(glob), nullptr);
  EXPECT_EQ(glob_next_url(glob), nullptr);
  glob_cleanup(glob);
  glob_cleanup(nullptr);
}

struct TemplateCase {
  const char *url;
  const char *output_template;
  std::vector<std::string> names;
};

const TemplateCase kTemplates[] = {
    {"h/{a,b}/[1-2]", "#1_#2.txt", {"a_1.txt", "a_2.txt", "b_1.txt", "b_2.txt"}},
    // References past the number of patterns stay as they are.
    {"h/{a,b}/[1-2]", "#3_#1", {"#3_a", "#3_a", "#3_b", "#3_b"}},
    {"f[001-002]", "out#1", {"out001", "out002"}},
    {"[a-b]", "#1#1", {"aa", "bb"}},
    // "#" reads the whole number: "#01" is pattern 1, "#10" is none.
    {"{x}", "#0#01#10", {"#0x#10"}},
    {"{x}", "##1#", {"#x#"}},
    {"{x}", "#99999999999999999999", {"#99999999999999999999"}},
    {"{x}", "", {""}},
    {"no/patterns", "#1.out", {"#1.out"}},
};

TEST(UrlGlob, OutputTemplatesFollowTheCurrentExpansion) {
  for (const auto &c : kTemplates) {
    UrlGlob *glob = nullptr;
    int count = 0;
    ASSERT_EQ(glob_url(&glob, c.url, &count, nullptr), 0) << c.url;
    std::vector<std::string> names;
    while (char *url = glob_next_url(glob)) {
      free(url);
      char *name = glob_match_url(c.output_template, glob);
      ASSERT_NE(name, nullptr);
      names.push_back(name);
      free(name);
    }
    EXPECT_EQ(names, c.names) << c.url << " " << c.output_template;
    glob_cleanup(glob);
  }
}

TEST(UrlGlob, LongTemplateGrows) {
  UrlGlob *glob = nullptr;
  int count = 0;
  ASSERT_EQ(glob_url(&glob, "{abcdefgh}", &count, nullptr), 0);
  free(glob_next_url(glob));
  std::string output_template;
  for (int i = 0; i < 1000; i++) output_template += "#1/";
  char *name = glob_match_url(output_template.c_str(), glob);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), repeat("abcdefgh/", 1000));
  free(name);
  glob_cleanup(glob);
}

}  // namespace
