// Fuzz target for the plix option parser and configuration-file reader.
// The first byte chooses the input's use: an even byte makes the rest a
// command line (words separated by zero bytes), an odd one the contents of
// a configuration file. Inputs naming /dev or /proc are passed over, since
// "@file" arguments would read endless or changing files there.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "parser_input.h"

namespace {

FILE *errors = nullptr;
char scratch[] = "/tmp/plix_options_fuzz_XXXXXX";

// Removes the scratch directory and the files --stderr made in it.
void remove_scratch() {
  DIR *dir = opendir(scratch);
  if (!dir) return;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      unlink((std::string(scratch) + "/" + name).c_str());
  }
  closedir(dir);
  rmdir(scratch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // "-" arguments read an empty standard input, --help and friends print
  // into nothing, and files made by --stderr land in a scratch directory.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    close(null_fd);
  }
  if (!mkdtemp(scratch) || chdir(scratch) != 0) abort();
  atexit(remove_scratch);
  errors = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  // Options such as --stderr and --trace create or truncate the files they
  // name: without a '/' every name stays inside the scratch directory.
  if (input.find('/') != std::string::npos) return 0;

  ToolConfig config;
  plixtest::start_config(&config, errors);
  if (data[0] & 1) {
    plixtest::parse_config_text(&config, input);
  } else {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= input.size()) {
      size_t end = input.find('\0', start);
      if (end == std::string::npos) end = input.size();
      words.push_back(input.substr(start, end - start));
      start = end + 1;
    }
    plixtest::parse_words(&config, words);
  }
  plixtest::end_config(&config);
  clearerr(stdin);
  return 0;
}
