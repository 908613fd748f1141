#ifndef PLIX_LIB_SUPPORT_ESCAPE_H
#define PLIX_LIB_SUPPORT_ESCAPE_H
// Percent-encoding and decoding of URL parts. The public entry points
// (plix_easy_escape, plix_escape, plix_easy_unescape, plix_unescape) are
// declared in plix/plix.h and used by the URL, FTP, FILE, TFTP and DICT
// code as well as by applications. Every result is a new text from the
// memory functions, released with plix_free. Pure functions: safe from any
// thread.

#include "plix/plix.h"

#endif  // PLIX_LIB_SUPPORT_ESCAPE_H
