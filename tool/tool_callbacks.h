#ifndef PLIX_TOOL_CALLBACKS_H
#define PLIX_TOOL_CALLBACKS_H
// The callbacks plix installs on its easy handle: the write callback that
// stores body or header data in an OutputTarget (creating the file on the
// first data), the read and seek callbacks that feed an upload from the
// InputSource's descriptor, the progress callback that draws the "#" bar of
// -#, and the debug callback that writes -v, --trace and --trace-ascii
// output. The driver owns the records passed in; the trace writer keeps a
// little line state of its own for the whole process.

#include <sys/time.h>

#include <cstddef>
#include <cstdio>

#include "plix/plix.h"

struct OutputTarget;
struct ToolConfig;

// Opens the target's file with the given stdio mode, unbuffered, so that
// each received piece goes out as one write; false on failure.
bool open_output(OutputTarget *out, const char *mode);

// Closes a stream opened by open_output. False when data written to it
// could not be stored (a write error seen earlier or at the close).
bool close_output(OutputTarget *out);

// Writes size * count bytes to the target; returns the number written. A
// file that cannot be created, or a first piece holding a NUL byte for a
// target marked check_binary (a terminal), gives a warning and a count that
// differs from size * count, so the library fails the transfer.
size_t tool_write_callback(char *data, size_t size, size_t count,
                           void *target);

// Reads up to size * count bytes of the upload; 0 at the end, or
// PLIX_READFUNC_PAUSE when standard input has nothing yet.
size_t tool_read_callback(char *buffer, size_t size, size_t count,
                          void *source);

// Moves the upload descriptor; PLIX_SEEKFUNC_CANTSEEK when it cannot seek.
int tool_seek_callback(void *source, plix_off_t offset, int origin);

// State of the "#" progress bar, set up anew before every transfer.
struct ProgressBar {
  int calls;            // times drawn; the driver ends the line when > 0
  plix_off_t previous;  // the position drawn last
  int width;            // $COLUMNS, else the terminal's width, else 79
  FILE *stream;         // the configured error stream
  plix_off_t initial_size;  // the resume offset of a resumed transfer
};

// Prepares the bar for the next transfer of config.
void progress_bar_init(ProgressBar *bar, const ToolConfig *config);

// Prepares the bar like progress_bar_init but without looking up its width
// (left 0): for a transfer that draws no bar.
void progress_bar_reset(ProgressBar *bar, const ToolConfig *config);

// Draws the bar: a line of "#" and the percentage when the total is known,
// else one "#" per 1024 bytes. Always returns 0.
int tool_progress_callback(void *bar, double download_total,
                           double download_now, double upload_total,
                           double upload_now);

// Writes the library's verbose output (userdata is the ToolConfig): plain
// "* ", "< ", "> " lines for -v, hex or text dumps for --trace and
// --trace-ascii. Always returns 0.
int tool_debug_callback(PLIX *handle, plix_debugkind kind, char *data,
                        size_t size, void *userdata);

// Replaces the clock of the --trace-time stamps (null restores the real
// one), so that dumps can be compared byte for byte.
void set_trace_clock(void (*now)(struct timeval *));

// Forgets the line state kept between debug callbacks.
void reset_trace_state();

#endif  // PLIX_TOOL_CALLBACKS_H
