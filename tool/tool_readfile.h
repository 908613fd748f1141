#ifndef PLIX_TOOL_READFILE_H
#define PLIX_TOOL_READFILE_H
// Whole-file reading for option arguments that name a file ("@file" in the
// POST data options, -w @file): standard input for "-", binary mode, the
// bytes kept in one malloc buffer. Used by tool_postdata.cc and
// tool_getparam.cc; the caller owns and frees what is returned.

#include <cstddef>
#include <cstdio>

// Bytes read from a file, with a terminating zero after them (not counted
// in length). data is null when nothing could be allocated.
struct FileBytes {
  char *data;
  size_t length;
};

// Opens name for binary reading; "-" gives standard input. Returns null
// when the file cannot be opened.
FILE *open_argument_file(const char *name);

// Closes a stream from open_argument_file (standard input stays open).
void close_argument_file(FILE *stream);

// Reads the rest of the stream. Returns false when memory runs out (out is
// then empty); a read error ends the data like the end of the file.
bool read_all_bytes(FILE *stream, FileBytes *out);

// Joins the lines of data (ended by line feeds), each cut at its first
// carriage return, line feed or zero byte, without separator. The result
// is a malloc text, or null when memory runs out.
char *join_cut_lines(const char *data, size_t length);

#endif  // PLIX_TOOL_READFILE_H
