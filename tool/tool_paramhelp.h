#ifndef PLIX_TOOL_PARAMHELP_H
#define PLIX_TOOL_PARAMHELP_H
// Converters for the option arguments that need more than a copy: decimal
// numbers, 64-bit offsets, transfer rates with units, local port ranges,
// byte ranges, time conditions and the FTP method names. Called by the
// option parser (tool_getparam.cc); each stores into the ToolConfig only
// when the argument is good, and warns through warn() where the argument
// is taken with a correction.

#include "plix/plix.h"
#include "tool_getparam.h"

struct ToolConfig;

// Reads an offset the way the C library reads a number with base 0: blanks,
// an optional sign, then "0x" hexadecimal, a leading "0" octal or decimal
// digits. *end is set after the last digit used (to text when there is
// none, *value then being 0). Returns false when the value overflows.
bool read_offset_prefix(const char *text, plix_off_t *value,
                        const char **end);

// A "number" argument: text that begins with a decimal digit; its leading
// integer value is taken. Anything else, or a value beyond a long, is
// OPTERR_BAD_NUMBER.
OptionError parse_number(const char *text, long *value);

// A time limit in seconds, whole ("15", read as parse_number does, into
// *seconds with *milliseconds 0) or with a decimal fraction ("0.5", into
// *milliseconds, saturating, with *seconds its whole part; digits past
// the third decimal are dropped).
OptionError parse_seconds(const char *text, long *seconds, long *milliseconds);

// An "offset" argument: any 64-bit integer with base prefixes; only an
// overflow is refused (OPTERR_BAD_NUMBER).
OptionError parse_offset(const char *text, plix_off_t *value);

// A --limit-rate argument: an offset followed by nothing or one of the unit
// letters G, M, K, B (either case). A bad unit warns and is
// OPTERR_BAD_USE; a product beyond 64 bits is OPTERR_BAD_NUMBER.
OptionError parse_rate(ToolConfig *config, const char *text,
                       plix_off_t *value);

// A --local-port argument "first" or "first-last"; stores local_port and
// local_port_range.
OptionError parse_local_port(ToolConfig *config, const char *text);

// A -r argument; stores range, adding the missing dash to a bare number.
OptionError store_range(ToolConfig *config, const char *text);

// A -z argument: an optional sign choosing the condition, then a date or a
// file name whose modification time is used. Clears the condition with a
// warning when it is neither. `now` is the time a relative date counts
// from.
void set_time_condition(ToolConfig *config, const char *text, time_t now);

// The value of --ftp-method (1 multicwd, 2 nocwd, 3 singlecwd); warns and
// gives 1 for anything else.
long ftp_method_value(ToolConfig *config, const char *text);

// The value of --ftp-ssl-ccc-mode (1 passive, 2 active); warns and gives 1
// for anything else.
long ftp_ccc_mode_value(ToolConfig *config, const char *text);

#endif  // PLIX_TOOL_PARAMHELP_H
