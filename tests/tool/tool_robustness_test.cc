// Seeded random texts through the glob parser and the write-out formatter:
// neither may crash or read past its input (run under the sanitizers), and
// what they produce must agree with what they report.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "capture.h"
#include "tool_urlglob.h"
#include "tool_writeout.h"

namespace {

constexpr int kRounds = 4000;

// Texts made mostly of the characters that mean something to the parsers.
std::string random_text(std::mt19937 &rng, const std::string &alphabet,
                        size_t max_length) {
  std::uniform_int_distribution<size_t> length(0, max_length);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (size_t n = length(rng); n > 0; n--) text += alphabet[pick(rng)];
  return text;
}

TEST(Robustness, RandomGlobPatterns) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "{}[],:-\\#0123456789azAZ/. {{[[]]}}0019";
  int parsed = 0;
  for (int round = 0; round < kRounds; round++) {
    const std::string text = random_text(rng, alphabet, 40);
    Capture errors;
    UrlGlob *glob = nullptr;
    int count = 0;
    int result = glob_url(&glob, text.c_str(), &count, errors.stream());
    if (result) {
      ASSERT_EQ(result, 3) << text;
      EXPECT_EQ(glob, nullptr);
      EXPECT_EQ(count, 1);
      EXPECT_EQ(errors.text().rfind("plix: (3) [globbing] ", 0), 0u) << text;
      continue;
    }
    parsed++;
    ASSERT_GE(count, 1) << text;
    // Walk (a bounded part of) the expansions, filling a random template.
    const std::string output_template = random_text(rng, "#123456789ab", 12);
    int seen = 0;
    while (seen < 2000) {
      char *url = glob_next_url(glob);
      if (!url) break;
      free(url);
      char *name = glob_match_url(output_template.c_str(), glob);
      ASSERT_NE(name, nullptr);
      free(name);
      seen++;
    }
    if (count <= 2000) {
      EXPECT_EQ(seen, count) << text;
    }
    glob_cleanup(glob);
  }
  EXPECT_GT(parsed, kRounds / 20);  // the generator reaches the happy paths
}

PLIXcode constant_reader(void *, PLIXINFO info, void *value) {
  switch (info & PLIXINFO_TYPEMASK) {
    case PLIXINFO_STRING:
      *static_cast<const char **>(value) = "text";
      return PLIXE_OK;
    case PLIXINFO_LONG:
      *static_cast<long *>(value) = 42;
      return PLIXE_OK;
    case PLIXINFO_DOUBLE:
      *static_cast<double *>(value) = 1.5;
      return PLIXE_OK;
  }
  return PLIXE_BAD_ARGUMENT;
}

TEST(Robustness, RandomWriteOutFormats) {
  std::mt19937 rng(19700101);
  const std::string alphabet = "%{}\\nrtx_";
  const char *names[] = {"http_code", "size_download", "url_effective",
                         "time_total", "nosuch", "HTTP_CODE"};
  std::uniform_int_distribution<int> pick_name(0, 5);
  for (int round = 0; round < kRounds; round++) {
    std::string format = random_text(rng, alphabet, 30);
    if (round % 2) {
      std::uniform_int_distribution<size_t> at(0, format.size());
      format.insert(at(rng), std::string("%{") + names[pick_name(rng)] + "}");
    }
    Capture out, errors;
    write_out_report(format.c_str(), constant_reader, nullptr, out.stream(),
                     errors.stream());
    // Without "%" and backslashes the report is the format itself.
    if (format.find_first_of("%\\") == std::string::npos) {
      EXPECT_EQ(out.text(), format);
    }
  }
}

}  // namespace
