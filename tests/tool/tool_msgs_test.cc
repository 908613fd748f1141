// warn() line wrapping and help_hint() output.

#include "tool_msgs.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "tool_config.h"

namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

// One call of warn(); expected is the whole text on the stream, prefixes and line ends included.
struct WarnCase {
  const char *name;
  std::string message;
  std::string expected;
};

// Lines hold at most 70 characters after "Warning: ". A longer rest is cut
// after the last blank among its first 70 characters (a blank at index 0
// does not count), else after 70 characters.
TEST(Warn, WrapsIntoPrefixedLines) {
  const std::string p = "Warning: ";
  // The message's own line end counts toward the 70 characters. 69 letters and "\n" fit on one
  // line, while 70 letters and "\n" make 71: the cut falls after the last letter, and the lone
  // "\n" becomes a second line that holds just the prefix.
  const WarnCase kCases[] = {
      {"short", "hello\n", p + "hello\n"},
      {"empty", "", ""},
      {"exactly 70", repeat('a', 69) + "\n", p + repeat('a', 69) + "\n"},
      {"71 without blanks", repeat('a', 70) + "\n",
       p + repeat('a', 70) + "\n" + p + "\n"},
      {"71 with a blank", repeat('a', 30) + " " + repeat('b', 39) + "\n",
       p + repeat('a', 30) + " \n" + p + repeat('b', 39) + "\n"},
      {"blank at index 69", repeat('a', 69) + " " + repeat('b', 5) + "\n",
       p + repeat('a', 69) + " \n" + p + repeat('b', 5) + "\n"},
      {"blank at index 70 is too late", repeat('a', 70) + " b\n",
       p + repeat('a', 70) + "\n" + p + " b\n"},
      {"blank at index 0 only", " " + repeat('a', 70) + "\n",
       p + " " + repeat('a', 69) + "\n" + p + "a\n"},
      {"tab counts as blank", repeat('a', 50) + "\t" + repeat('b', 30) + "\n",
       p + repeat('a', 50) + "\t\n" + p + repeat('b', 30) + "\n"},
      {"three lines",
       repeat('a', 60) + " " + repeat('b', 60) + " " + repeat('c', 10) + "\n",
       p + repeat('a', 60) + " \n" + p + repeat('b', 60) + " \n" + p +
           repeat('c', 10) + "\n"},
      // The buffer keeps 255 characters: 70 + 70 + 70 + 45, no line end.
      {"400 characters cut at the buffer", repeat('x', 400) + "\n",
       p + repeat('x', 70) + "\n" + p + repeat('x', 70) + "\n" + p +
           repeat('x', 70) + "\n" + p + repeat('x', 45)},
  };
  for (const WarnCase &c : kCases) {
    SCOPED_TRACE(c.name);
    Capture errors;
    // A zeroed record has mute off, so the stream is the one field to set.
    ToolConfig config{};
    config.error_stream = errors.stream();
    // Passing the message as the argument of "%s" keeps its text from being read as a format.
    warn(&config, "%s", c.message.c_str());
    EXPECT_EQ(errors.text(), c.expected);
  }
}

TEST(Warn, FormatsArguments) {
  Capture errors;
  ToolConfig config{};
  config.error_stream = errors.stream();
  warn(&config, "Failed to create the file %s\n", "out.txt");
  EXPECT_EQ(errors.text(), "Warning: Failed to create the file out.txt\n");
}

TEST(Warn, MuteWritesNothing) {
  Capture errors;
  ToolConfig config{};
  config.error_stream = errors.stream();
  // The stream is valid here, so an empty capture can come from mute alone.
  config.mute = true;
  warn(&config, "%s", "anything at all\n");
  EXPECT_EQ(errors.text(), "");
}

TEST(HelpHint, WithAndWithoutText) {
  const std::string hint =
      "plix: try 'plix --help' or 'plix --manual' for more information\n";
  {
    Capture out;
    // A null format leaves out the first line and gives the hint alone. With a format, "plix: "
    // goes before the text and the hint follows it.
    help_hint(out.stream(), nullptr);
    EXPECT_EQ(out.text(), hint);
  }
  {
    Capture out;
    help_hint(out.stream(), "option %s: %s\n", "--bogus", "is unknown");
    EXPECT_EQ(out.text(), "plix: option --bogus: is unknown\n" + hint);
  }
}

}  // namespace
