#ifndef PLIX_TOOL_HELP_H
#define PLIX_TOOL_HELP_H
// The texts plix prints on request: the option summary of --help and the
// version report of --version, both on standard output (the manual of
// --manual is in tool_manual.h). Called by the option parser; the version
// report reads the library's version record.

#include <cstdio>

// Returns the host triplet the library reports for its build.
const char *build_host();

// Returns the library's feature bits (PLIX_VERSION_*), read once.
int library_features();

// Writes the usage summary, one line per option, to stream.
void write_help(FILE *stream);

// Writes the version line and the library's protocols and features.
void write_version(FILE *stream);

// The same on standard output.
void print_help();
void print_version();

#endif  // PLIX_TOOL_HELP_H
