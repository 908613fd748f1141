#ifndef PLIX_TOOL_SETOPT_H
#define PLIX_TOOL_SETOPT_H
// The one path by which the driver sets options on its easy handle, and the
// --libplix source recorder behind it. Each setting is passed on to the
// library and, while config->source_output_file is set, also kept as one
// line of a C program that repeats the run. This module owns the
// process-wide list of recorded lines (a library string list); the driver
// adds the init, perform and cleanup lines and calls write_source at the end.

#include "plix/plix.h"
#include "tool_config.h"

// How the recorder shows an object-pointer value.
constexpr int kSetoptPointer = 0;  // a pointer: "%p" in a remark, or NULL
constexpr int kSetoptText = 1;     // a text between double quotes, or NULL

// The value of one setting as handed to the recorder; the option id's range
// says which member is meant.
union SetoptValue {
  long number;
  const void *pointer;
  plix_off_t offset;
};

// Setting by value kind.
PLIXcode setopt_long(ToolConfig *config, PLIXoption option, long value);
PLIXcode setopt_offset(ToolConfig *config, PLIXoption option,
                       plix_off_t value);
// A text value (recorded between double quotes).
PLIXcode setopt_text(ToolConfig *config, PLIXoption option,
                     const char *value);
// Any other object pointer (recorded as a remark).
PLIXcode setopt_object(ToolConfig *config, PLIXoption option,
                       const void *value);

// Records one setting already made on the handle (the setopt_* functions
// call it). Returns PLIXE_OK, also when recording is off, or
// PLIXE_NO_MEMORY when the line could not be formatted or kept.
PLIXcode record_setopt(ToolConfig *config, int kind, PLIXoption option,
                       SetoptValue value);

// A function pointer is passed on with its own type, so that the library
// reads back exactly what was given.
template <typename Function>
PLIXcode setopt_function(ToolConfig *config, PLIXoption option,
                         Function function) {
  PLIXcode result = plix_easy_setopt(config->easy_handle, option, function);
  SetoptValue value;
  value.pointer = reinterpret_cast<const void *>(function);
  PLIXcode recorded = record_setopt(config, kSetoptPointer, option, value);
  return recorded ? recorded : result;
}

// The option's identifier as text ("PLIXOPT_URL"), or null for an unknown
// id.
const char *setopt_option_name(PLIXoption option);

// Adds a line such as "ret = plix_easy_perform(hnd);" to the recorded
// program when recording is on. Returns PLIXE_NO_MEMORY when the line
// cannot be kept.
PLIXcode record_source_line(ToolConfig *config, const char *line);

// The lines recorded so far (null when none).
const struct plix_slist *recorded_source_lines();

// Writes the recorded program to config->source_output_file ("-": standard
// output) when it is set, and drops the record in every case.
void write_source(ToolConfig *config);

#define SETOPT_LONG(config, option, value) setopt_long(config, option, value)
#define SETOPT_OFFSET(config, option, value) \
  setopt_offset(config, option, value)
#define SETOPT_TEXT(config, option, value) setopt_text(config, option, value)
#define SETOPT_OBJECT(config, option, value) \
  setopt_object(config, option, value)
#define SETOPT_FUNCTION(config, option, value) \
  setopt_function(config, option, value)

#endif  // PLIX_TOOL_SETOPT_H
