#ifndef PLIX_TOOL_CONFIG_FILE_H
#define PLIX_TOOL_CONFIG_FILE_H
// Reader of plix configuration files (.plixrc in the home directory, or the
// file given with -K; "-" is standard input). Each line names one option,
// with or without leading dashes, and an optional parameter after blanks,
// "=" or ":", plain or double-quoted with backslash escapes. Lines go to the
// option parser one by one; a bad line is warned about and skipped. Called
// by the driver before the command line is parsed, and by -K.

#include <cstdio>

struct ToolConfig;

// Reads the named configuration file, or the default one when name is null
// or empty, feeding each option line to the option parser. Returns 0 on
// success, 1 when the file cannot be opened or memory runs out.
int read_config_file(const char *name, ToolConfig *config);

// Reads configuration lines from an open stream; file_name is the name
// shown in warnings. Returns 0, or 1 when memory runs out.
int read_config_stream(FILE *stream, const char *file_name,
                       ToolConfig *config);

// Handles one line (its line feed removed, writable, zero-terminated):
// splits it into option name and parameter and applies it. line_number and
// file_name go into the warning of a bad line.
void apply_config_line(char *line, const char *file_name, int line_number,
                       ToolConfig *config);

#endif  // PLIX_TOOL_CONFIG_FILE_H
