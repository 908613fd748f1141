#ifndef PLIX_LIB_SUPPORT_PARSEDATE_H
#define PLIX_LIB_SUPPORT_PARSEDATE_H
// The date parser behind plix_getdate (plix/plix.h): turns the date texts
// of HTTP headers (Last-Modified, cookie expires=) and of users into
// seconds since 1970-01-01 UTC by classifying each word and number, so
// RFC 1123, RFC 850, asctime and looser layouts are all accepted. Also
// exports the English month and weekday abbreviations used by every module
// that writes dates. No state, no allocation, no locale: thread-safe.

#include <ctime>

// "Jan" .. "Dec", index 0-11.
extern const char* const Plix_month[12];
// "Mon" .. "Sun", index 0-6 (Monday first).
extern const char* const Plix_wkday[7];

// The result for a date past the 32-bit time range (years after 2037).
constexpr std::time_t kPlixDateMax = 2147483647;

// Parses text (NUL-terminated); returns the seconds since the epoch, or -1
// when the text is not a date. Never reads past the terminating NUL.
std::time_t Plix_parsedate(const char* text);

#endif  // PLIX_LIB_SUPPORT_PARSEDATE_H
