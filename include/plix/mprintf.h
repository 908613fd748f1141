#ifndef PLIX_MPRINTF_H
#define PLIX_MPRINTF_H
/* The library's own printf-style formatter, the same on every platform.
 * Besides the C conversions it takes %S (a quoted string) and the 64-bit
 * length modifiers O, q and ll. A format may use at most 128 arguments.
 * Texts from plix_maprintf and plix_mvaprintf are released with plix_free. */

#include <stdarg.h>
#include <stdio.h>

#include "system.h"

#ifdef __cplusplus
extern "C" {
#endif

PLIX_EXTERN int plix_mprintf(const char *format, ...);
PLIX_EXTERN int plix_mfprintf(FILE *stream, const char *format, ...);
PLIX_EXTERN int plix_msprintf(char *buffer, const char *format, ...);
PLIX_EXTERN int plix_msnprintf(char *buffer, size_t size, const char *format,
                               ...);
PLIX_EXTERN int plix_mvprintf(const char *format, va_list args);
PLIX_EXTERN int plix_mvfprintf(FILE *stream, const char *format,
                               va_list args);
PLIX_EXTERN int plix_mvsprintf(char *buffer, const char *format,
                               va_list args);
PLIX_EXTERN int plix_mvsnprintf(char *buffer, size_t size, const char *format,
                                va_list args);
PLIX_EXTERN char *plix_maprintf(const char *format, ...);
PLIX_EXTERN char *plix_mvaprintf(const char *format, va_list args);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PLIX_MPRINTF_H */
