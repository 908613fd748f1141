#ifndef PLIX_TOOL_DIRS_H
#define PLIX_TOOL_DIRS_H
// Creation of the directories an output file name needs (--create-dirs).
// Called by the driver before the output file is named.

#include <cstdio>

// Creates every directory of path but its last component, root side first,
// each with mode 0750 when it does not exist yet. On the first failure
// writes one message naming the directory to stream and returns -1;
// returns 0 otherwise.
int make_directories(const char *path, FILE *stream);

#endif  // PLIX_TOOL_DIRS_H
