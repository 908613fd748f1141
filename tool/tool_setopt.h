#ifndef PLIX_TOOL_SETOPT_H
#define PLIX_TOOL_SETOPT_H
// The one path by which the driver sets options on its easy handle. Each
// setting names the option (for the --libplix source recorder) and the kind
// of its value. The recorder is not written yet: the functions only set the
// option and the record_* call points keep nothing.

#include "plix/plix.h"
#include "tool_config.h"

// Setting by value kind; the name is the option's identifier as text.
PLIXcode setopt_long(ToolConfig *config, const char *name, PLIXoption option,
                     long value);
PLIXcode setopt_offset(ToolConfig *config, const char *name,
                       PLIXoption option, plix_off_t value);
// A text value (recorded between double quotes).
PLIXcode setopt_text(ToolConfig *config, const char *name, PLIXoption option,
                     const char *value);
// Any other object pointer (recorded as a remark).
PLIXcode setopt_object(ToolConfig *config, const char *name,
                       PLIXoption option, const void *value);

// Records one setting of a function pointer (as a remark).
PLIXcode record_function(ToolConfig *config, const char *name,
                         const void *value);

// A function pointer is passed on with its own type, so that the library
// reads back exactly what was given.
template <typename Function>
PLIXcode setopt_function(ToolConfig *config, const char *name,
                         PLIXoption option, Function function) {
  PLIXcode result = plix_easy_setopt(config->easy_handle, option, function);
  PLIXcode recorded = record_function(
      config, name, reinterpret_cast<const void *>(function));
  return recorded ? recorded : result;
}

// Adds a line such as "ret = plix_easy_perform(hnd);" to the recorded
// program. Returns PLIXE_NO_MEMORY when the line cannot be kept.
PLIXcode record_source_line(ToolConfig *config, const char *line);

// Writes the recorded program to config->source_output_file and drops the
// record.
void write_source(ToolConfig *config);

#define SETOPT_LONG(config, option, value) \
  setopt_long(config, #option, option, value)
#define SETOPT_OFFSET(config, option, value) \
  setopt_offset(config, #option, option, value)
#define SETOPT_TEXT(config, option, value) \
  setopt_text(config, #option, option, value)
#define SETOPT_OBJECT(config, option, value) \
  setopt_object(config, #option, option, value)
#define SETOPT_FUNCTION(config, option, value) \
  setopt_function(config, #option, option, value)

#endif  // PLIX_TOOL_SETOPT_H
