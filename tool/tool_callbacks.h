#ifndef PLIX_TOOL_CALLBACKS_H
#define PLIX_TOOL_CALLBACKS_H
// The data callbacks plix installs on its easy handle: the write callback
// that stores body or header data in an OutputTarget (creating the file on
// the first data), and the read and seek callbacks that feed an upload from
// the InputSource's descriptor. The driver owns the records passed in.

#include <cstddef>

#include "plix/plix.h"

// Writes size * count bytes to the target; returns the number written. A
// file that cannot be created gives a warning and a count that differs from
// size * count, so the library fails the transfer.
size_t tool_write_callback(char *data, size_t size, size_t count,
                           void *target);

// Reads up to size * count bytes of the upload; 0 at the end, or
// PLIX_READFUNC_PAUSE when standard input has nothing yet.
size_t tool_read_callback(char *buffer, size_t size, size_t count,
                          void *source);

// Moves the upload descriptor; PLIX_SEEKFUNC_CANTSEEK when it cannot seek.
int tool_seek_callback(void *source, plix_off_t offset, int origin);

#endif  // PLIX_TOOL_CALLBACKS_H
