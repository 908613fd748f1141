#ifndef PLIX_TOOL_CONFIG_FILE_H
#define PLIX_TOOL_CONFIG_FILE_H
// Reader of plix configuration files (.plixrc in the home directory, or the
// file given with -K). Called by the driver before the command line is
// parsed, and by -K.

struct ToolConfig;

// Reads the named configuration file, or the default one when name is null
// or empty, feeding each option line to the option parser. Returns 0 on
// success, 1 when the file cannot be opened or memory runs out.
int read_config_file(const char *name, ToolConfig *config);

#endif  // PLIX_TOOL_CONFIG_FILE_H
