// Configuration-file reader.
//
// Not written yet: every file reads as missing, so the default .plixrc is
// silently skipped, as it is when the user has none.

#include "tool_config_file.h"

int read_config_file(const char *name, ToolConfig *config) {
  (void)name;
  (void)config;
  return 1;
}
