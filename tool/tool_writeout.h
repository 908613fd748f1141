#ifndef PLIX_TOOL_WRITEOUT_H
#define PLIX_TOOL_WRITEOUT_H
// The -w/--write-out report: after each transfer the driver hands the
// user's format to ourWriteOut, which prints it to standard output with
// "%{name}" variables replaced by the handle's transfer information and
// "\n", "\r", "\t" escapes turned into their characters. Unknown variables
// are reported on standard error. The information source is a function
// pointer so that the formatter can be run on chosen values.

#include <cstdio>

#include "plix/plix.h"

// Reads one information item into *value: a char *, long or double as the
// id's type says. Returns PLIXE_OK or the failure of the query.
using WriteOutInfoReader = PLIXcode (*)(void *context, PLIXINFO info,
                                        void *value);

// Prints the report for format to out, reading values through reader;
// messages about unknown variables go to errors.
void write_out_report(const char *format, WriteOutInfoReader reader,
                      void *context, FILE *out, FILE *errors);

// Prints the report for the handle's last transfer to standard output.
void ourWriteOut(PLIX *handle, const char *format);

#endif  // PLIX_TOOL_WRITEOUT_H
