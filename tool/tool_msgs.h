#ifndef PLIX_TOOL_MSGS_H
#define PLIX_TOOL_MSGS_H
// Messages of the plix program: warnings wrapped into "Warning: " lines on
// the error stream (silenced by -s), and the hint that points at --help.
// Every part of the program reports through these; the text is composed by
// the library's formatter.

#include <cstdio>

struct ToolConfig;

// Formats the message (cut at 255 characters) and writes it to the
// configured error stream in lines of at most 70 characters, each starting
// with "Warning: ", breaking after a blank where there is one. Writes
// nothing when config->mute is set.
void warn(ToolConfig *config, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes "plix: " and the formatted text when a format is given, then the
// line that points at --help and --manual.
void help_hint(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // PLIX_TOOL_MSGS_H
