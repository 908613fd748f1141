// Configuration-file reader.

#include "tool_config_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plix/mprintf.h"
#include "tool_config.h"
#include "tool_getparam.h"
#include "tool_homedir.h"
#include "tool_msgs.h"
#include "tool_text.h"

namespace {

constexpr char kDefaultName[] = ".plixrc";
constexpr size_t kMaxPathLength = 512;

// -K may name a file that names itself (or a loop of files); reading stops
// this deep.
constexpr int kMaxNesting = 16;
int nesting = 0;

// Decodes a double-quoted parameter in place, starting after the opening
// quote. It ends at the next unescaped quote or the end of the line.
void unquote_in_place(char *p) {
  char *out = p;
  while (*p && *p != '"') {
    if (*p == '\\') {
      p++;
      switch (*p) {
        case '\0':  // a backslash at the end of the line is dropped
          continue;
        case 'n':
          *out++ = '\n';
          break;
        case 'r':
          *out++ = '\r';
          break;
        case 't':
          *out++ = '\t';
          break;
        case 'v':
          *out++ = '\v';
          break;
        default:
          *out++ = *p;
          break;
      }
      p++;
    } else {
      *out++ = *p++;
    }
  }
  *out = '\0';
}

// The name of the default file: .plixrc in the home directory, or in the
// current directory when the home directory is unknown or too long.
char *default_file_name() {
  char *home = home_directory();
  char *name = nullptr;
  if (home && strlen(home) < kMaxPathLength - strlen(kDefaultName)) {
    char *made = plix_maprintf("%s%s%s", home, "/", kDefaultName);
    if (made) {
      name = strdup(made);
      plix_free(made);
    }
  } else {
    name = strdup(kDefaultName);
  }
  free(home);
  return name;
}

}  // namespace

void apply_config_line(char *line, const char *file_name, int line_number,
                       ToolConfig *config) {
  char *p = line;
  while (ascii_space(*p)) p++;
  if (!*p || *p == '#' || *p == '/' || *p == '*' || *p == '\r' || *p == '\n')
    return;

  char *option = p;
  while (*p && !ascii_space(*p) && *p != '=' && *p != ':') p++;
  if (*p) *p++ = '\0';

  while (*p && (ascii_space(*p) || *p == '=' || *p == ':')) p++;

  char *parameter = p;
  if (*p == '"') {
    parameter = p + 1;
    unquote_in_place(parameter);
  } else {
    while (*p && !ascii_space(*p)) p++;
    *p = '\0';
  }

  char *argument = *parameter ? parameter : nullptr;
  bool used = false;
  OptionError result =
      parse_option_in_place(option, argument, &used, config);
  // A parameter the option did not take is reported, whatever the option
  // did; its effect stays.
  if (argument && !used) result = OPTERR_TRAILING_GARBAGE;
  if (result != OPTERR_OK && result != OPTERR_HELP_SHOWN)
    warn(config, "%s:%d: warning: '%s' %s\n", file_name, line_number, option,
         option_error_text(result));
}

int read_config_stream(FILE *stream, const char *file_name,
                       ToolConfig *config) {
  char *line = nullptr;
  size_t capacity = 0;
  int line_number = 0;
  int result = 0;
  for (;;) {
    errno = 0;
    ssize_t length = getline(&line, &capacity, stream);
    if (length < 0) {
      if (errno == ENOMEM) result = 1;
      break;
    }
    line_number++;
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    apply_config_line(line, file_name, line_number, config);
  }
  free(line);
  return result;
}

int read_config_file(const char *name, ToolConfig *config) {
  if (nesting >= kMaxNesting) return 1;

  char *default_name = nullptr;
  if (!name || !*name) {
    default_name = default_file_name();
    if (!default_name) return 1;
    name = default_name;
  }

  const bool from_stdin = strcmp(name, "-") == 0;
  FILE *stream = from_stdin ? stdin : fopen(name, "r");
  if (!stream) {
    free(default_name);
    return 1;
  }

  nesting++;
  int result = read_config_stream(stream, from_stdin ? "<stdin>" : name,
                                  config);
  nesting--;
  if (!from_stdin) fclose(stream);
  free(default_name);
  return result;
}
