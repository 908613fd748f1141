#ifndef PLIX_TOOL_HOMEDIR_H
#define PLIX_TOOL_HOMEDIR_H
// The user's home directory as plix sees it: PLIX_HOME, else HOME, else the
// password database entry of the effective user. Used for the default
// configuration file and the SSH known-hosts file.

// Returns a malloc copy of the home directory (free), or null.
char *home_directory();

#endif  // PLIX_TOOL_HOMEDIR_H
