// Option setting on the run's easy handle, with the call points of the
// source recorder.

#include "tool_setopt.h"

// Passes each value to plix_easy_setopt on config->easy_handle and returns the library's result
// unchanged. There is one function per value kind, so the parameter type fixes what the library
// receives: an int given to setopt_long is widened first.
PLIXcode setopt_long(ToolConfig *config, const char *name, PLIXoption option,
                     long value) {
  (void)name;
  return plix_easy_setopt(config->easy_handle, option, value);
}

PLIXcode setopt_offset(ToolConfig *config, const char *name,
                       PLIXoption option, plix_off_t value) {
  (void)name;
  return plix_easy_setopt(config->easy_handle, option, value);
}

PLIXcode setopt_text(ToolConfig *config, const char *name, PLIXoption option,
                     const char *value) {
  (void)name;
  return plix_easy_setopt(config->easy_handle, option, value);
}

PLIXcode setopt_object(ToolConfig *config, const char *name,
                       PLIXoption option, const void *value) {
  (void)name;
  return plix_easy_setopt(config->easy_handle, option, value);
}

// Keeps nothing and reports success, so a caller that checks the result carries on with the
// transfer.
PLIXcode record_function(ToolConfig *config, const char *name,
                         const void *value) {
  (void)config;
  (void)name;
  (void)value;
  return PLIXE_OK;
}

PLIXcode record_source_line(ToolConfig *config, const char *line) {
  (void)config;
  (void)line;
  return PLIXE_OK;
}

// Leaves config untouched and produces no output.
void write_source(ToolConfig *config) { (void)config; }
