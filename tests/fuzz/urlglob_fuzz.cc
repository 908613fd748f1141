// Fuzz target for URL patterns: any text is parsed; a parsed one is walked
// (a bounded number of expansions) with an output template taken from the
// same input, and freed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_urlglob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first line is the pattern, the rest the output template.
  std::string input(reinterpret_cast<const char *>(data), size);
  input = input.substr(0, input.find('\0'));
  size_t newline = input.find('\n');
  std::string pattern = input.substr(0, newline);
  std::string output_template =
      newline == std::string::npos ? "#1" : input.substr(newline + 1);

  UrlGlob *glob = nullptr;
  int count = 0;
  if (glob_url(&glob, pattern.c_str(), &count, nullptr) != 0) {
    if (glob || count != 1) abort();
    return 0;
  }
  int seen = 0;
  while (seen < 512) {
    char *url = glob_next_url(glob);
    if (!url) break;
    free(url);
    char *name = glob_match_url(output_template.c_str(), glob);
    free(name);
    seen++;
  }
  if (seen < 512 && seen != count) abort();
  glob_cleanup(glob);
  return 0;
}
