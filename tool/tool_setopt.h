#ifndef PLIX_TOOL_SETOPT_H
#define PLIX_TOOL_SETOPT_H
// The one path by which the driver sets options on its easy handle, and the
// --libplix source recorder behind it. Each setting is passed on to the
// library and, while config->source_output_file is set, also kept as one
// line of a C program that repeats the run. This module owns the
// process-wide list of recorded lines (a library string list); the driver
// adds the init, perform and cleanup lines and calls write_source at the end.
//
// For the one handle that a serial run keeps from URL to URL, the module
// also remembers what each option was last set to (see setopt_remember), so
// that a setting the handle already holds is recorded but not made again.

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

// Settings that do more than store their value, or whose value the library
// itself changes during a transfer: they are made for every transfer and
// never remembered.
constexpr bool setopt_always_made(PLIXoption option) {
  switch (option) {
    case PLIXOPT_URL:               // a redirect replaces the current URL
    case PLIXOPT_REFERER:           // and, with auto-referer, the referer
    case PLIXOPT_COOKIEFILE:        // queues the file for the next transfer
    case PLIXOPT_COOKIE_COMMAND:
    case PLIXOPT_UPLOAD:            // these choose the request kind, which a
    case PLIXOPT_NOBODY:            // redirect may change
    case PLIXOPT_POSTFIELDS:
    case PLIXOPT_POSTFIELDS_COPY:
    case PLIXOPT_POSTFIELDSIZE_LONG:
    case PLIXOPT_POSTFIELDSIZE_LARGE:
    case PLIXOPT_HTTPPOST:
    case PLIXOPT_DO_PUT:
    case PLIXOPT_DO_POST:
    case PLIXOPT_DO_GET:
    case PLIXOPT_DIRLISTONLY:       // an FTP or TFTP URL's type changes these
    case PLIXOPT_TRANSFERTEXT:
    case PLIXOPT_APPEND:            // and a resumed FTP upload this one
    case PLIXOPT_SSLENGINE:         // act on the crypto engine
    case PLIXOPT_SSLENGINE_DEFAULT:
    case PLIXOPT_DNS_SERVERS:       // acts on the resolver
    case PLIXOPT_SHARE_HANDLE:
    case PLIXOPT_CONNECTION_CACHE_SIZE:
      return true;
    default:
      return false;
  }
}

// Settings whose value the driver takes from the URL rather than from the
// run's settings (besides those always made).
constexpr bool setopt_per_url(PLIXoption option) {
  return setopt_always_made(option) || option == PLIXOPT_INFILESIZE_LARGE;
}

// Starts remembering the settings made on handle: from now on a setting
// whose value the handle already holds from an earlier one is not passed
// to the library again (it is still recorded), and its earlier result is
// returned. Settings that act on more than the option's own value (the
// URL, the request kind, the cookie file to load, ...) are always made.
// Only the handle named last is remembered; null forgets everything. The
// caller names null before it cleans the handle up.
void setopt_remember(PLIX *handle);

// Looks an option setting up among the remembered ones: true with *result
// set when the handle holds this value already. A text value is compared
// by content, any other value by identity.
bool setopt_known(const ToolConfig *config, PLIXoption option,
                  SetoptValue value, PLIXcode *result);

// Remembers a setting just made on the handle with its result.
void setopt_note(const ToolConfig *config, PLIXoption option,
                 SetoptValue value, PLIXcode result);

// The settings of one transfer on the remembered handle are made between
// setopt_begin_transfer and setopt_end_transfer. When the run's settings
// (the whole ToolConfig) are the same as when the last transfer's were all
// made, and nothing is being recorded, setopt_begin_transfer sets
// setopt_unchanged: the SETOPT_ macros then pass over every setting that
// depends only on the run's settings, and make the per-URL ones.
// setopt_end_transfer(config, true) notes that the settings were all made
// for config; false (a setting failed) makes the next transfer make them all.
extern bool setopt_unchanged;
void setopt_begin_transfer(const ToolConfig *config);
void setopt_end_transfer(const ToolConfig *config, bool complete);

// A function pointer is passed on with its own type, so that the library
// reads back exactly what was given.
template <typename Function>
PLIXcode setopt_function(ToolConfig *config, PLIXoption option,
                         Function function) {
  SetoptValue value;
  value.pointer = reinterpret_cast<const void *>(function);
  PLIXcode result;
  if (!setopt_known(config, option, value, &result)) {
    result = plix_easy_setopt(config->easy_handle, option, function);
    setopt_note(config, option, value, result);
  }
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

// The option is a constant at every use, so that the test of whether a
// setting can be passed over costs one flag test. A setting passed over
// holds on the handle with the result it had, PLIXE_OK for every setting
// whose result the driver looks at.
#define SETOPT_UNCHANGED_(option) \
  (setopt_unchanged && !setopt_per_url(option))
#define SETOPT_LONG(config, option, value) \
  (SETOPT_UNCHANGED_(option) ? PLIXE_OK : setopt_long(config, option, value))
#define SETOPT_OFFSET(config, option, value)   \
  (SETOPT_UNCHANGED_(option) ? PLIXE_OK \
                             : setopt_offset(config, option, value))
#define SETOPT_TEXT(config, option, value) \
  (SETOPT_UNCHANGED_(option) ? PLIXE_OK : setopt_text(config, option, value))
#define SETOPT_OBJECT(config, option, value)   \
  (SETOPT_UNCHANGED_(option) ? PLIXE_OK \
                             : setopt_object(config, option, value))
#define SETOPT_FUNCTION(config, option, value) \
  (SETOPT_UNCHANGED_(option) ? PLIXE_OK       \
                             : setopt_function(config, option, value))

#endif  // PLIX_TOOL_SETOPT_H
