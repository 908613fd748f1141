// The readers of EPSV, PASV, PWD and 150 reply texts and of the active-mode
// option, over tables of well-formed and malformed input.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ftp/ftp_parse.h"
#include "support/memory.h"

namespace {

// Each test walks a table of reply texts or option strings, hands every row to one parser and
// compares the outcome with the row. The parsers take plain text and need no connection or handle.
// Where a parser reports success separately, its output is compared only for accepted rows, so the
// zeros in refused rows are mere filler. The row's text is added to each table check, since one
// loop covers many cases.
TEST(FtpParse, EpsvReplies) {
  struct Case {
    const char* text;
    bool ok;
    unsigned port;
  } cases[] = {
      {"Entering Extended Passive Mode (|||6446|)", true, 6446},
      {"ok (!!!1!)", true, 1},
      {"(|||65535|) trailing", true, 65535},
      {"Entering Extended Passive Mode (|||65536|)", false, 0},
      {"(|||0|)", false, 0},
      {"(||6446|)", false, 0},       // three delimiters only
      {"(|!|6446|)", false, 0},      // differing delimiters
      {"(|||6446!)", false, 0},
      {"(|||6446", false, 0},        // text ends
      {"(|||port|)", false, 0},
      {"|||6446|", false, 0},        // no parenthesis
      {"", false, 0},
      {"(", false, 0},
  };
  for (const Case& c : cases) {
    unsigned port = 0;
    // The character after the parenthesis is the delimiter, whichever it is: it must stand three
    // times before the digits and once after, so "(!!!1!)" gives port 1. Ports run from 1 to
    // 65535.
    EXPECT_EQ(Plix_ftp_parse_epsv(c.text, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(FtpParse, PasvReplies) {
  struct Case {
    const char* text;
    bool ok;
    // Four address bytes, then the port's high and low byte: 4,1 means 4 * 256 + 1 = 1025.
    int numbers[6];
  } cases[] = {
      {"Entering Passive Mode (127,0,0,1,4,1)", true, {127, 0, 0, 1, 4, 1}},
      {"Entering Passive Mode 10,1,2,3,200,7 no parens", true, {10, 1, 2, 3, 200, 7}},
      {"=192,168,0,1,255,255", true, {192, 168, 0, 1, 255, 255}},
      {"Mode (1,2,3,4,5)", false, {}},
      {"Mode (256,0,0,1,4,1)", false, {}},
      {"Mode (1,2,3,4,5,300)", false, {}},
      {"no numbers at all", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    int n[6] = {};
    // The six numbers may start anywhere, with or without parentheses. An out-of-range number must
    // not be trimmed to fit: 256 read from its second digit as 56, or 300 cut to 30, would wrongly
    // pass.
    EXPECT_EQ(Plix_ftp_parse_227(c.text, n), c.ok) << c.text;
    if (c.ok) {
      for (int i = 0; i < 6; ++i) EXPECT_EQ(n[i], c.numbers[i]) << c.text;
    }
  }
}

TEST(FtpParse, PwdReplies) {
  struct Case {
    const char* text;
    bool quoted;
    const char* path;
  } cases[] = {
      {"\"/home/user\" is the current directory", true, "/home/user"},
      {"\"/a\"\"b\" is cwd", true, "/a\"b"},
      {"\"\"\"\"", true, "\""},
      {"\"/no/closing/quote", true, "/no/closing/quote"},
      {"\"/no/closing/quote\r", true, "/no/closing/quote"},
      {"\"\" empty", true, ""},
      {"/unquoted is cwd", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so the parser has to write the flag in every
    // case.
    bool quoted = !c.quoted;
    plix::CPtr<char> path(Plix_ftp_parse_pwd(c.text, &quoted));
    EXPECT_EQ(quoted, c.quoted) << c.text;
    // An empty quoted path is still a path, "", whereas a reply without an opening quote gives
    // null. Inside the quotes a doubled quote stands for one, so four quotes in a row yield a
    // single one.
    if (c.path) {
      EXPECT_STREQ(path.get(), c.path) << c.text;
    } else {
      EXPECT_EQ(path.get(), nullptr) << c.text;
    }
  }
}

TEST(FtpParse, SizeIn150Replies) {
  struct Case {
    const char* text;
    // -1 means that the reply states no size, which keeps it apart from a real size of 0. The
    // largest row does not fit in 32 bits.
    plix_off_t size;
  } cases[] = {
      {"Opening BINARY mode data connection for f (1234 bytes).", 1234},
      {"Opening data connection (0 bytes)", 0},
      {"Opening data connection (0x10 bytes)", -1},  // not digits before " bytes"
      {"Opening data connection for f 1234 bytes", -1},  // no '('
      {"Opening data connection (bytes)", -1},
      {"Here it comes", -1},
      {"(99999999999 bytes)", 99999999999LL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Plix_ftp_size_from_150(c.text), c.size) << c.text;
}

TEST(FtpParse, ActiveModeOption) {
  struct Case {
    const char* option;
    const char* address;
    // Both 0 leaves the port open; a single port gives low equal to high.
    unsigned low, high;
  } cases[] = {
      {nullptr, "", 0, 0},
      {"-", "", 0, 0},
      {"127.0.0.1", "127.0.0.1", 0, 0},
      {"127.0.0.1:40000", "127.0.0.1", 40000, 40000},
      {"127.0.0.1:40000-40010", "127.0.0.1", 40000, 40010},
      {":40000-40010", "", 40000, 40010},
      {"localhost:5000-4000", "localhost", 0, 0},  // reversed range: any
      {"[::1]:3000-3002", "::1", 3000, 3002},
      {"[::1]", "::1", 0, 0},
      {"::1", "", 0, 0},            // a leading ':' starts the port part
      {"2001:db8::7", "2001:db8::7", 0, 0},        // a bare IPv6 address
      {"fe80::1:2", "fe80::1:2", 0, 0},
      {"host:", "host", 0, 0},
      {"host:abc", "host", 0, 0},
  };
  for (const Case& c : cases) {
    FtpPortChoice choice;
    // One colon separates address and ports, while several without a leading one make the whole
    // text an IPv6 address. A reversed range is dropped, not swapped.
    Plix_ftp_parse_port_option(c.option, &choice);
    const char* name = c.option ? c.option : "(null)";
    EXPECT_STREQ(choice.address, c.address) << name;
    EXPECT_EQ(choice.low, c.low) << name;
    EXPECT_EQ(choice.high, c.high) << name;
  }
  // An address longer than the buffer is cut, never overrun.
  std::string longer(300, 'a');
  FtpPortChoice choice;
  Plix_ftp_parse_port_option(longer.c_str(), &choice);
  // One byte is left for the terminating zero, which strlen relies on.
  EXPECT_EQ(std::strlen(choice.address), sizeof choice.address - 1);
}

}  // namespace
