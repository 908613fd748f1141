// --help, --version and --manual: the help lines in their fixed order and
// layout, the version report's lines, the manual renderer, and that the
// built-in manual covers every option of the table.

#include "tool_help.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "plix/plix.h"
#include "tool_getparam.h"
#include "tool_manual.h"
#include "plix/plix.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The option names of the help lines, in the order they must appear.
const char *const kHelpOrder[] = {
    "anyauth", "append", "basic", "cacert", "capath", "cert", "cert-type",
    "ciphers", "compressed", "config", "connect-timeout", "continue-at",
    "cookie", "cookie-jar", "create-dirs", "crlf", "data", "data-ascii",
    "data-binary", "data-urlencode", "digest", "disable-eprt",
    "disable-epsv", "dns-servers", "dump-header", "egd-file", "engine", "fail", "form",
    "form-string", "ftp-account", "ftp-alternative-to-user",
    "ftp-create-dirs", "ftp-method", "ftp-pasv", "ftp-port",
    "ftp-skip-pasv-ip", "ftp-ssl", "ftp-ssl-ccc", "ftp-ssl-ccc-mode",
    "ftp-ssl-control", "ftp-ssl-reqd", "get", "globoff", "header", "head",
    "help", "hostpubmd5", "http1.0", "http1.1", "http2",
    "http2-prior-knowledge", "ignore-content-length", "include",
    "insecure", "interface", "ipv4", "ipv6", "junk-session-cookies",
    "keepalive-time", "key", "key-type", "krb", "libplix", "limit-rate",
    "list-only", "local-port", "location", "location-trusted", "manual",
    "max-filesize", "max-redirs", "max-time", "negotiate", "netrc",
    "netrc-optional", "no-buffer", "no-keepalive", "no-sessionid",
    "noproxy", "ntlm", "output", "parallel", "parallel-max", "pass",
    "post301", "post302",
    "progress-bar", "proxy", "proxy-anyauth", "proxy-basic", "proxy-digest",
    "proxy-negotiate", "proxy-ntlm", "proxy-user", "proxy1.0",
    "proxytunnel", "pubkey", "quote", "random-file", "range", "raw",
    "referer", "remote-name", "remote-name-all", "remote-time", "request",
    "resolve", "retry", "retry-connrefused", "retry-delay", "retry-max-time", "show-error", "silent",
    "socks4", "socks4a", "socks5", "socks5-hostname", "speed-limit",
    "speed-time", "sslv2", "sslv3", "stderr", "tcp-nodelay",
    "telnet-option", "time-cond", "tlsv1", "trace", "trace-ascii",
    "trace-time", "upload-file", "url", "use-ascii", "user", "user-agent",
    "verbose", "version", "write-out",
};

// The long name a help line shows, and its short letter (or '\0').
std::string help_name(const std::string &line, char *letter) {
  *letter = line.compare(0, 2, " -") == 0 && line[3] == '/' ? line[2] : '\0';
  size_t start = line.find("--") + 2;
  size_t end = line.find(' ', start);
  return line.substr(start, end - start);
}

TEST(Help, LinesInOrderAndLayout) {
  Capture out;
  write_help(out.stream());
  std::vector<std::string> lines = lines_of(out.text());
  const size_t options = sizeof(kHelpOrder) / sizeof(kHelpOrder[0]);
  ASSERT_EQ(lines.size(), options + 3);
  EXPECT_EQ(lines[0], "Usage: plix [options...] <url>");
  EXPECT_EQ(lines[1], "Options: (H) means HTTP/HTTPS only, (F) means FTP only");
  EXPECT_EQ(lines.back(),
            " -q                 If used as the first parameter disables "
            ".plixrc");
  EXPECT_EQ(lines[2 + 27],
            " -f/--fail          Fail silently (no output at all) on HTTP "
            "errors (H)");

  for (size_t i = 0; i < options; i++) {
    const std::string &line = lines[i + 2];
    SCOPED_TRACE(line);
    char letter = '\0';
    std::string name = help_name(line, &letter);
    EXPECT_EQ(name, kHelpOrder[i]);
    EXPECT_LE(line.size(), 79u);
    // Four blanks or " -X/" before the name; the description starts at
    // column 20 when the name part is short enough.
    EXPECT_TRUE(line.compare(0, 4, "    ") == 0 || letter != '\0');
    // The padding is the first double blank after the indent.
    size_t padding = line.find("  ", 4);
    if (padding != std::string::npos) {
      EXPECT_LT(padding, 20u);
      EXPECT_EQ(line.find_first_not_of(' ', padding), 20u);
    }

    // The letter shown is the one that reaches this option: the option
    // the parser finds for that letter has this long name (or is the
    // option behind a help name such as no-buffer).
    if (letter) {
      std::string target = name.compare(0, 3, "no-") == 0 ? name.substr(3)
                                                           : name;
      const OptionEntry *entry = nullptr;
      for (int j = 0; j < kOptionTableSize; j++) {
        const std::string long_name = kOptionTable[j].long_name;
        if (long_name.compare(0, target.size(), target) == 0 &&
            (!entry || long_name == target))
          entry = &kOptionTable[j];
      }
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->code[0], letter);
    }
  }
}

TEST(Version, ReportLines) {
  Capture out;
  write_version(out.stream());
  std::vector<std::string> lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("plix 7.19.6 (" + std::string(build_host()) +
                               ") divavad/7.19.6",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1],
            "Protocols: tftp ftp telnet dict http file https ftps ");
  // The library reports IPv6, SSL, NTLM and Largefile, AsynchDNS with the
  // asynchronous resolver, HTTP2 and the decoder libraries it was built
  // with; they are shown in the table's order, not in the order of their
  // bits.
  const int features = plix_version_info(PLIXVERSION_NOW)->features;
  std::string expected = "Features: ";
  if (features & PLIX_VERSION_ASYNCHDNS) expected += "AsynchDNS ";
  if (features & PLIX_VERSION_HTTP2) expected += "HTTP2 ";
  expected += "IPv6 Largefile NTLM SSL ";
  if (features & PLIX_VERSION_LIBZ) expected += "libz ";
  if (features & PLIX_VERSION_BROTLI) expected += "brotli ";
  if (features & PLIX_VERSION_ZSTD) expected += "zstd ";
  EXPECT_EQ(lines[2], expected);
}

TEST(ManualRenderer, Layout) {
  const char *source =
      ".\\\" a comment line\n"
      ".TH DEMO 1 \"2024\" \"demo 1.0\" \"User Commands\"\n"
      ".SH NAME\n"
      "demo \\- a \\fBbold\\fR and \\fIitalic\\fP word, a\\e b, \\(dqq\\(dq\n"
      ".SH OPTIONS\n"
      ".TP\n"
      ".B \\-x, \\-\\-extra <n>\n"
      "one two three four five six seven eight nine ten eleven twelve\n"
      "thirteen.\n"
      ".TP\n"
      ".B \\-\\-first, \\-\\-second, \\-\\-third, \\-\\-fourth\n"
      "Long tag.\n"
      ".TP\n"
      ".B 2\n"
      "Short tag.\n"
      ".PP\n"
      ".nf\n"
      "  keep   this\n"
      ".fi\n";
  const std::string expected =
      "DEMO(1)      User Commands       DEMO(1)\n"
      "\n"
      "NAME\n"
      "       demo - a bold and italic word, a\\\n"
      "       b, \"q\"\n"
      "\n"
      "OPTIONS\n"
      "       -x, --extra <n>\n"
      "              one two three four five\n"
      "              six seven eight nine ten\n"
      "              eleven twelve thirteen.\n"
      "\n"
      "       --first, --second, --third,\n"
      "       --fourth\n"
      "              Long tag.\n"
      "\n"
      "       2      Short tag.\n"
      "\n"
      "         keep   this\n"
      "\n"
      "demo 1.0  2024  DEMO(1)\n";
  EXPECT_EQ(render_manual(source, 40), expected);
}

// Every long name of the option table, and every help name, appears in the
// manual as "--name"; no rendered line is wider than the terminal.
TEST(Manual, CoversEveryOption) {
  Capture out;
  write_manual(out.stream());
  const std::string text = out.text();
  ASSERT_GT(text.size(), 20000u);
  std::set<std::string> names;
  for (int i = 0; i < kOptionTableSize; i++)
    names.insert(kOptionTable[i].long_name);
  for (const char *name : kHelpOrder) names.insert(name);
  names.erase("telnet-option");  // an abbreviation shown by --help
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string option = "--" + name;
    size_t at = text.find(option);
    // The name must stand alone, not only as the start of a longer one.
    bool found = false;
    for (; at != std::string::npos; at = text.find(option, at + 1)) {
      char after = at + option.size() < text.size() ? text[at + option.size()]
                                                     : ' ';
      if (after == ' ' || after == ',' || after == '\n' || after == '.' ||
          after == ')') {
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found);
  }
  // Nothing of the troff source shows through: no requests, no font
  // escapes.
  for (const std::string &line : lines_of(text)) {
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_NE(line.rfind(".", 0), 0u) << line;
  }
  EXPECT_EQ(text.find("\\f"), std::string::npos);
}

}  // namespace
