// Option table and the option-word parser.

#include "tool_getparam.h"

#include <cstring>

#include "tool_config.h"
#include "tool_help.h"
#include "tool_msgs.h"
#include "tool_text.h"

// The table keeps the order of the full option list, so that abbreviations
// and the first variant of a short letter resolve the same way as entries
// are added.
const OptionEntry kOptionTable[] = {
    {"*", "url", true},
    {"h", "help", false},
    {"o", "output", true},
    {"O", "remote-name", false},
    {"Oa", "remote-name-all", false},
    {"q", "disable", false},
    {"s", "silent", false},
    {"S", "show-error", false},
    {"v", "verbose", false},
    {"V", "version", false},
};
const int kOptionTableSize = sizeof(kOptionTable) / sizeof(kOptionTable[0]);

namespace {

// What one option application needs to know besides the entry.
struct OptionUse {
  const OptionEntry *entry;
  char subletter;       // second code character; '\0' for short options
  const char *argument;  // null for options without one
  bool toggle;          // false for the "no-" form
  bool long_form;
};

OptionError add_url(ToolConfig *config, const char *url) {
  UrlNode *node =
      find_node_without(config, &config->url_get_cursor, kNodeUrlSet);
  if (!node || !set_string(&node->url, url)) return OPTERR_NO_MEMORY;
  node->flags |= kNodeUrlSet;
  return OPTERR_OK;
}

OptionError add_output(ToolConfig *config, const char *name, bool remote,
                       bool toggle) {
  UrlNode *node =
      find_node_without(config, &config->url_out_cursor, kNodeOutputSet);
  if (!node) return OPTERR_NO_MEMORY;
  if (remote) {
    if (toggle)
      node->flags |= kNodeUseRemote;
    else
      node->flags &= ~kNodeUseRemote;
  } else {
    if (!set_string(&node->outfile, name)) return OPTERR_NO_MEMORY;
    node->flags &= ~kNodeUseRemote;
  }
  node->flags |= kNodeOutputSet;
  return OPTERR_OK;
}

OptionError set_verbose(ToolConfig *config, bool toggle) {
  if (!toggle) {
    config->trace_type = kTraceNone;
    return OPTERR_OK;
  }
  if (config->trace_type && config->trace_type != kTracePlain)
    warn(config, "-v/--verbose overrides an earlier trace/verbose option\n");
  // "%" names the error stream as the trace destination.
  if (!set_string(&config->trace_file, "%")) return OPTERR_NO_MEMORY;
  config->trace_type = kTracePlain;
  return OPTERR_OK;
}

OptionError apply_option(const OptionUse &use, ToolConfig *config) {
  const char letter = use.entry->code[0];
  const char *arg = use.argument;
  switch (letter) {
    case '*':
      switch (use.subletter) {
        case '\0':  // --url
          return add_url(config, arg);
      }
      break;
    case 'h':  // --help
      if (use.toggle) {
        print_help();
        return OPTERR_HELP_SHOWN;
      }
      return OPTERR_OK;
    case 'o':  // --output
      return add_output(config, arg, false, use.toggle);
    case 'O':
      if (use.subletter == 'a') {  // --remote-name-all
        config->default_node_flags = use.toggle ? kNodeUseRemote : 0;
        return OPTERR_OK;
      }
      return add_output(config, nullptr, true, use.toggle);  // --remote-name
    case 'q':  // --disable: only meaningful as the first argument
      return OPTERR_OK;
    case 's':  // --silent
      config->mute = use.toggle;
      config->no_progress = use.toggle;
      config->show_error = !use.toggle;
      return OPTERR_OK;
    case 'S':  // --show-error
      config->show_error = use.toggle;
      return OPTERR_OK;
    case 'v':  // --verbose
      return set_verbose(config, use.toggle);
    case 'V':  // --version
      if (use.toggle) {
        print_version();
        return OPTERR_HELP_SHOWN;
      }
      return OPTERR_OK;
  }
  return OPTERR_UNKNOWN;
}

// Looks a long name (or an unambiguous abbreviation of one) up.
OptionError find_long_option(const char *name, const OptionEntry **found) {
  const size_t length = strlen(name);
  int hits = 0;
  const OptionEntry *last_hit = nullptr;
  for (int i = 0; i < kOptionTableSize; i++) {
    const OptionEntry &entry = kOptionTable[i];
    if (!ascii_nequal(entry.long_name, name, length)) continue;
    if (ascii_equal(entry.long_name, name)) {  // exact: no ambiguity
      *found = &entry;
      return OPTERR_OK;
    }
    hits++;
    last_hit = &entry;
  }
  if (hits > 1) return OPTERR_AMBIGUOUS;
  if (hits == 0) return OPTERR_UNKNOWN;
  *found = last_hit;
  return OPTERR_OK;
}

OptionError parse_long(const char *word, const char *next_word,
                       bool *used_next, ToolConfig *config) {
  if (word[0] == '-' && word[1] == '-') word += 2;
  bool toggle = true;
  if (strncmp(word, "no-", 3) == 0) {
    word += 3;
    toggle = false;
  }
  const OptionEntry *entry = nullptr;
  OptionError err = find_long_option(word, &entry);
  if (err) return err;

  OptionUse use{entry, entry->code[1], nullptr, toggle, true};
  if (entry->takes_argument) {
    if (!next_word) return OPTERR_NEEDS_ARGUMENT;
    use.argument = next_word;
    *used_next = true;
  }
  return apply_option(use, config);
}

const OptionEntry *find_short_option(char letter) {
  // '*' and '$' only group options that have no short form.
  if (letter == '*' || letter == '$') return nullptr;
  for (int i = 0; i < kOptionTableSize; i++) {
    if (kOptionTable[i].code[0] == letter) return &kOptionTable[i];
  }
  return nullptr;
}

OptionError parse_cluster(const char *letters, const char *next_word,
                          bool *used_next, ToolConfig *config) {
  for (const char *p = letters; *p; p++) {
    const OptionEntry *entry = find_short_option(*p);
    if (!entry) return OPTERR_UNKNOWN;
    OptionUse use{entry, '\0', nullptr, true, false};
    bool ends_cluster = false;
    if (entry->takes_argument) {
      if (p[1]) {
        use.argument = p + 1;
      } else {
        if (!next_word) return OPTERR_NEEDS_ARGUMENT;
        use.argument = next_word;
        *used_next = true;
      }
      ends_cluster = true;
    }
    OptionError err = apply_option(use, config);
    if (err || ends_cluster) return err;
  }
  return OPTERR_OK;
}

}  // namespace

OptionError parse_option(const char *word, const char *next_word,
                         bool *used_next, ToolConfig *config) {
  *used_next = false;
  if (word[0] == '-' && word[1] != '-')
    return parse_cluster(word + 1, next_word, used_next, config);
  return parse_long(word, next_word, used_next, config);
}

const char *option_error_text(int code) {
  switch (code) {
    case OPTERR_AMBIGUOUS:
      return "is ambiguous";
    case OPTERR_UNKNOWN:
      return "is unknown";
    case OPTERR_NEEDS_ARGUMENT:
      return "requires parameter";
    case OPTERR_BAD_USE:
      return "is badly used here";
    case OPTERR_TRAILING_GARBAGE:
      return "had unsupported trailing garbage";
    case OPTERR_BAD_NUMBER:
      return "expected a proper numerical parameter";
    case OPTERR_NOT_SUPPORTED:
      return "the installed libplix version doesn't support this";
    case OPTERR_NO_MEMORY:
      return "out of memory";
  }
  return "unknown error";
}
