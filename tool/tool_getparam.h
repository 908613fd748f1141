#ifndef PLIX_TOOL_GETPARAM_H
#define PLIX_TOOL_GETPARAM_H
// The option parser of the plix program: looks one command-line word (or
// configuration-file option name) up in the option table,
// handles abbreviations, "no-" negation and clusters of short letters,
// converts the argument and stores the effect in the ToolConfig. Called by
// the driver for every argument and by the configuration-file reader for
// every line. Secret arguments (-u, -U, -E, --pass) are overwritten with
// blanks where they stand once stored.

struct ToolConfig;

// Results of parse_option; the numbers are fixed.
enum OptionError {
  OPTERR_OK = 0,
  OPTERR_AMBIGUOUS = 1,
  OPTERR_UNKNOWN = 2,
  OPTERR_NEEDS_ARGUMENT = 3,
  OPTERR_BAD_USE = 4,
  OPTERR_HELP_SHOWN = 5,  // help, manual or version was printed
  OPTERR_TRAILING_GARBAGE = 6,
  OPTERR_BAD_NUMBER = 7,
  OPTERR_NOT_SUPPORTED = 8,
  OPTERR_NO_MEMORY = 9,
};

// One entry of the option table. The code's first character is the short
// letter ('*' or '$' when there is none); its second, when present, tells
// variants of one letter apart.
struct OptionEntry {
  const char *code;
  const char *long_name;
  bool takes_argument;
};

// The option table in its fixed order (matching depends on the order).
extern const OptionEntry kOptionTable[];
extern const int kOptionTableSize;

// Parses one option word. next_word is the following word (null when there
// is none); *used_next is set when the option took it as its argument. The
// words must be writable: a secret argument is blanked in place (this is
// how passwords leave the process's argument list).
OptionError parse_option_in_place(char *word, char *next_word,
                                  bool *used_next, ToolConfig *config);

// The same for words that must stay as they are: the parser works on
// copies, so nothing is blanked.
OptionError parse_option(const char *word, const char *next_word,
                         bool *used_next, ToolConfig *config);

// The text shown for a parse result in "option %s: %s".
const char *option_error_text(int code);

#endif  // PLIX_TOOL_GETPARAM_H
