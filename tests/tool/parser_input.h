#ifndef PLIX_TESTS_TOOL_PARSER_INPUT_H
#define PLIX_TESTS_TOOL_PARSER_INPUT_H
// Drives the option parser and the configuration-file reader the way the
// driver does, for the option tests, the random-input test and the fuzz
// target; and undoes warn()'s line wrapping for comparing messages.
// Standard input must not be a terminal and the working directory should
// be a scratch one (--stderr creates files).

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool_config.h"
#include "tool_config_file.h"
#include "tool_getparam.h"

namespace plixtest {

// Sets the record up as the driver does, with messages going to errors.
inline void start_config(ToolConfig *config, FILE *errors) {
  *config = ToolConfig{};
  config->error_stream = errors;
  config->post_field_size = -1;
  config->show_error = true;
  config->max_redirs = 50;
}

// Releases the record, closing an error stream that --stderr opened.
inline void end_config(ToolConfig *config) {
  if (config->error_stream_fopened && config->error_stream)
    fclose(config->error_stream);
  config->error_stream = nullptr;
  free(config->user_agent);  // the driver frees a user-given one itself
  config->user_agent = nullptr;
  release_config(config);
}

// Runs the driver's argument loop over words (copied into writable
// storage, as argv is). Stops at the first error as the driver does.
inline void parse_words(ToolConfig *config,
                        const std::vector<std::string> &words) {
  std::vector<std::vector<char>> storage;
  for (const std::string &w : words)
    storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
  bool options = true;
  for (size_t i = 0; i < storage.size(); i++) {
    char *word = storage[i].data();
    if (options && strcmp(word, "--") == 0) {
      options = false;
      continue;
    }
    bool used = false;
    OptionError err;
    if (options && word[0] == '-') {
      char *next = i + 1 < storage.size() ? storage[i + 1].data() : nullptr;
      err = parse_option_in_place(word, next, &used, config);
      if (err != OPTERR_OK) return;
      if (used) i++;
    } else {
      err = parse_option("--url", word, &used, config);
      if (err != OPTERR_OK) return;
    }
  }
}

// Feeds text to the configuration-file reader as the contents of a file.
inline void parse_config_text(ToolConfig *config, const std::string &text) {
  if (text.empty()) return;
  FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (!stream) return;
  read_config_stream(stream, "random", config);
  fclose(stream);
}

// Takes out what the line wrapping of warn() adds, so that expectations
// can be written as whole messages: the "Warning: " that starts each line,
// and the line ends. Applied to both sides of a comparison.
inline std::string unwrap(const std::string &text) {
  const std::string prefix = "Warning: ";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if ((i == 0 || text[i - 1] == '\n') &&
        text.compare(i, prefix.size(), prefix) == 0) {
      i += prefix.size();
      continue;
    }
    if (text[i] != '\n') out += text[i];
    i++;
  }
  return out;
}

}  // namespace plixtest

#endif  // PLIX_TESTS_TOOL_PARSER_INPUT_H
