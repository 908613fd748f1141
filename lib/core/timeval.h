#ifndef PLIX_LIB_CORE_TIMEVAL_H
#define PLIX_LIB_CORE_TIMEVAL_H
// Wall-clock time stamps as (seconds, microseconds) pairs and their
// differences. Used by the progress meter, the speed checks, the timeouts of
// the transfer loop and the program; the functions own no state.

#include <sys/time.h>

// Returns the current wall-clock time.
struct timeval plixx_tvnow();

// Returns newer - older in whole milliseconds (negative when older is later).
long plixx_tvdiff(struct timeval newer, struct timeval older);

// Returns newer - older in seconds, microseconds included.
double plixx_tvdiff_secs(struct timeval newer, struct timeval older);

#endif  // PLIX_LIB_CORE_TIMEVAL_H
