#ifndef PLIX_LIB_CORE_TIMEVAL_H
#define PLIX_LIB_CORE_TIMEVAL_H
// Wall-clock time stamps as (seconds, microseconds) pairs and their
// differences. Used by the progress meter, the speed checks, the timeouts of
// the transfer loop and the program; the functions own no state.

#include <sys/time.h>

// Returns the current wall-clock time.
struct timeval plixx_tvnow();

// Returns newer - older in whole milliseconds (negative when older is
// later), held at the range of long when the stamps are further apart.
long plixx_tvdiff(struct timeval newer, struct timeval older);

// Returns newer - older in seconds, microseconds included.
double plixx_tvdiff_secs(struct timeval newer, struct timeval older);

// Returns the milliseconds of limit that are left after elapsed ones,
// held at the range of long: a limit too large to count down stays one
// that never ends, whichever way the clock stepped.
long plixx_ms_left(long limit, long elapsed);

// Returns ms held at the range of int, for the waits that take an int.
int plixx_ms_int(long ms);

#endif  // PLIX_LIB_CORE_TIMEVAL_H
