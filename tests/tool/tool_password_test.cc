// Password prompting for -u/-U: the prompt text, the joining of user and
// typed password, and the cases that ask nothing.

#include "tool_password.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string last_prompt;
const char *typed = "";

void fake_reader(const char *prompt, char *buffer, size_t size) {
  last_prompt = prompt;
  snprintf(buffer, size, "%s", typed);
}

TEST(PromptPassword, JoinsUserAndTypedPassword) {
  const struct {
    const char *kind;
    const char *user;
    const char *typed;
    const char *prompt;  // null: no prompt expected
    const char *result;
  } kCases[] = {
      {"host", "bob", "secret", "Enter host password for user 'bob':",
       "bob:secret"},
      {"proxy", "px", "", "Enter proxy password for user 'px':", "px:"},
      {"host", "bob:given", "ignored", nullptr, "bob:given"},
      {"host", "bob:", "ignored", nullptr, "bob:"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.user);
    char *field = strdup(c.user);
    last_prompt.clear();
    typed = c.typed;
    prompt_password(c.kind, &field, fake_reader);
    EXPECT_EQ(last_prompt, c.prompt ? c.prompt : "");
    EXPECT_STREQ(field, c.result);
    free(field);
  }
}

TEST(PromptPassword, LongPasswordIsCut) {
  std::string long_password(1000, 'p');
  typed = long_password.c_str();
  char *field = strdup("u");
  prompt_password("host", &field, fake_reader);
  // The reader fills at most 256 bytes with the terminating zero.
  EXPECT_EQ(std::string(field), "u:" + std::string(255, 'p'));
  free(field);
}

TEST(PromptPassword, NoTerminalNoPrompt) {
  if (isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  char *field = strdup("bob");
  prompt_password("host", &field);
  EXPECT_STREQ(field, "bob");
  free(field);
}

}  // namespace
