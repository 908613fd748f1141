// The settings record: request-kind selection, URL-list nodes, string
// fields, the output-expected check and the final release.

#include "tool_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "capture.h"

namespace {

// Drives the functions that fill, search and empty a ToolConfig, plus output_expected, which only
// looks at a URL and an upload name. Each config is value-initialized on the stack, so its
// pointers start null and its flags zero. The node tests treat url_list as the head and url_last
// as the tail of one chain, which appending and searching extend. Tests that allocate inside the
// config finish with release_config, which frees what the config owns but not the struct itself.
TEST(SetRequestKind, ConflictWarnsAndKeepsTheFirst) {
  Capture errors;
  ToolConfig config{};
  config.error_stream = errors.stream();

  EXPECT_TRUE(set_request_kind(&config, kRequestHead, &config.request_kind));
  // Choosing the stored kind again is no conflict, so it succeeds without a warning.
  EXPECT_TRUE(set_request_kind(&config, kRequestHead, &config.request_kind));
  EXPECT_EQ(errors.text(), "");

  EXPECT_FALSE(
      set_request_kind(&config, kRequestSimplePost, &config.request_kind));
  EXPECT_EQ(config.request_kind, kRequestHead);
  EXPECT_EQ(errors.text(),
            "Warning: You can only select one HTTP request!\n");
}

TEST(SetRequestKind, MutedConflictStillFails) {
  Capture errors;
  ToolConfig config{};
  config.error_stream = errors.stream();
  config.mute = true;
  config.request_kind = kRequestFormPost;
  // Muting drops only the text. The false result still reports the conflict, so a caller must act
  // on the return value.
  EXPECT_FALSE(set_request_kind(&config, kRequestGet, &config.request_kind));
  EXPECT_EQ(errors.text(), "");
}

TEST(SetString, ReplacesAndClears) {
  char *field = nullptr;
  ASSERT_TRUE(set_string(&field, "first"));
  const char *text = "second";
  ASSERT_TRUE(set_string(&field, text));
  EXPECT_STREQ(field, "second");
  // EXPECT_NE on two char pointers compares addresses, while the EXPECT_STREQ above compares the
  // characters.
  EXPECT_NE(field, text);  // a copy
  ASSERT_TRUE(set_string(&field, nullptr));
  EXPECT_EQ(field, nullptr);
}

TEST(UrlNodes, NewNodesStartWithDefaultFlagsAndAppend) {
  ToolConfig config{};
  config.default_node_flags = kNodeUseRemote;
  UrlNode *first = append_url_node(&config);
  // The default is read when a node is appended, so this change reaches the second node and leaves
  // the first one's flags alone.
  config.default_node_flags = 0;
  UrlNode *second = append_url_node(&config);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(config.url_list, first);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(config.url_last, second);
  EXPECT_EQ(first->flags, kNodeUseRemote);
  EXPECT_EQ(second->flags, 0);
  release_config(&config);
  EXPECT_EQ(config.url_list, nullptr);
  EXPECT_EQ(config.url_last, nullptr);
}

TEST(UrlNodes, CursorFindsFirstNodeWithoutTheFlag) {
  ToolConfig config{};
  UrlNode *a = append_url_node(&config);
  UrlNode *b = append_url_node(&config);
  a->flags = kNodeOutputSet;

  // A null cursor makes the search begin at the head of the list. Node a already has the flag, so
  // b is the answer.
  UrlNode *cursor = nullptr;
  EXPECT_EQ(find_node_without(&config, &cursor, kNodeOutputSet), b);
  EXPECT_EQ(cursor, b);
  b->flags |= kNodeOutputSet;
  // Now a and b both carry the flag, so the search appends a fresh node and returns that instead
  // of null.
  UrlNode *c = find_node_without(&config, &cursor, kNodeOutputSet);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, b);
  EXPECT_EQ(config.url_last, c);
  // A different flag is searched for independently.
  UrlNode *url_cursor = nullptr;
  EXPECT_EQ(find_node_without(&config, &url_cursor, kNodeUrlSet), a);
  release_config(&config);
}

TEST(ReleaseConfig, FreesStringsListsNodesAndHandle) {
  ToolConfig config{};
  ASSERT_TRUE(set_string(&config.cookie, "a=b"));
  ASSERT_TRUE(set_string(&config.trace_file, "%"));
  ASSERT_TRUE(set_string(&config.source_output_file, "-"));
  config.headers = plix_slist_append(nullptr, "X-One: 1");
  config.quote = plix_slist_append(nullptr, "NOOP");
  UrlNode *node = append_url_node(&config);
  ASSERT_TRUE(set_string(&node->url, "http://127.0.0.1/"));
  ASSERT_TRUE(set_string(&node->outfile, "out"));
  config.easy_handle = plix_easy_init();
  // user_agent belongs to the driver and must be left alone.
  char agent[] = "agent";
  config.user_agent = agent;

  release_config(&config);
  EXPECT_EQ(config.cookie, nullptr);
  EXPECT_EQ(config.trace_file, nullptr);
  EXPECT_EQ(config.source_output_file, nullptr);
  EXPECT_EQ(config.headers, nullptr);
  EXPECT_EQ(config.quote, nullptr);
  EXPECT_EQ(config.url_list, nullptr);
  EXPECT_EQ(config.easy_handle, nullptr);
  EXPECT_EQ(config.user_agent, agent);
  release_config(&config);  // twice is harmless
}

struct ExpectedCase {
  const char *url;
  const char *upload;
  bool expected;
};

TEST(OutputExpected, Table) {
  const ExpectedCase kCases[] = {
      {"ftp://127.0.0.1/x", nullptr, true},
      {"http://127.0.0.1/x", "file", true},
      {"HTTPS://127.0.0.1/x", "file", true},
      {"hTtP://127.0.0.1/", "-", true},
      {"ftp://127.0.0.1/x", "file", false},
      {"http:/127.0.0.1/x", "file", false},
      {"httpx://127.0.0.1/", "file", false},
      {"http", "file", false},
  };
  for (const ExpectedCase &c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(output_expected(c.url, c.upload), c.expected);
  }
}

}  // namespace
