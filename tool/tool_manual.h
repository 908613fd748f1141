#ifndef PLIX_TOOL_MANUAL_H
#define PLIX_TOOL_MANUAL_H
// The built-in manual of --manual. The build embeds the man page source
// (tool/plix.1) in the program; this module renders that troff text as
// plain, filled and indented text. Called by the option parser; the
// renderer knows only the macros the manual uses (TH, SH, SS, PP, TP, IP,
// RS, RE, nf, fi, br, sp, the font macros) and the common escapes.

#include <cstdio>
#include <string>
#include <string_view>

// Renders man-page source as text lines of at most `width` characters
// (longer words and no-fill lines excepted).
std::string render_manual(std::string_view source, size_t width);

// The manual's source as the build embedded it.
std::string_view manual_source();

// Writes the rendered manual to stream.
void write_manual(FILE *stream);

// Prints the manual on standard output.
void print_manual();

#endif  // PLIX_TOOL_MANUAL_H
