#ifndef PLIX_TOOL_DRIVER_H
#define PLIX_TOOL_DRIVER_H
// The plix driver: initialises the library, reads the configuration file
// and the command line into the ToolConfig, then runs one transfer per URL
// on a single easy handle (options set anew for each URL, transient
// failures retried), reports failures and cleans up. Called once by main();
// the caller still owns the ToolConfig and releases it afterwards.

struct ToolConfig;

// Runs the whole program; returns the exit status: the result of the last
// transfer, 2 for usage errors, 0 after --help and --version.
int run_tool(ToolConfig *config, int argc, char *argv[]);

// True when the first argument keeps the default configuration file from
// being read: a single-dash cluster that holds the letter q ("-q", "-sq").
bool skips_default_config(const char *first_argument);

#endif  // PLIX_TOOL_DRIVER_H
