#ifndef PLIX_TOOL_HELP_H
#define PLIX_TOOL_HELP_H
// The texts plix prints on request: the option summary of --help and the
// version report of --version, both on standard output. Called by the
// option parser; the version report reads the library's version record.

// Returns the host triplet the library reports for its build.
const char *build_host();

// Returns the library's feature bits (PLIX_VERSION_*), read once.
int library_features();

// Prints the usage summary, one line per option.
void print_help();

// Prints the version line and the library's protocols and features.
void print_version();

#endif  // PLIX_TOOL_HELP_H
