#include "core/timeval.h"

#include <climits>

namespace {

// The difference in whole microseconds. Working in one unit keeps a
// sub-millisecond step across a second boundary at 0 ms (not 1) and the
// seconds free of the rounding of adding two fractions.
// Stamps further apart than the result can hold give its largest or
// smallest value.
long long diff_usec(struct timeval newer, struct timeval older) {
  long long seconds = 0;
  long long usec = 0;
  long long total = 0;
  if (__builtin_sub_overflow(static_cast<long long>(newer.tv_sec),
                             static_cast<long long>(older.tv_sec), &seconds) ||
      __builtin_mul_overflow(seconds, 1000000LL, &usec) ||
      __builtin_add_overflow(
          usec, static_cast<long long>(newer.tv_usec - older.tv_usec), &total))
    return newer.tv_sec < older.tv_sec ? LLONG_MIN : LLONG_MAX;
  return total;
}

}  // namespace

struct timeval plixx_tvnow() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return now;
}

long plixx_tvdiff(struct timeval newer, struct timeval older) {
  const long long usec = diff_usec(newer, older);
  if (usec == LLONG_MAX) return LONG_MAX;  // held already
  if (usec == LLONG_MIN) return LONG_MIN;
  return static_cast<long>(usec / 1000);
}

double plixx_tvdiff_secs(struct timeval newer, struct timeval older) {
  return static_cast<double>(diff_usec(newer, older)) / 1000000.0;
}

long plixx_ms_left(long limit, long elapsed) {
  long left = 0;
  if (__builtin_sub_overflow(limit, elapsed, &left))
    return elapsed < 0 ? LONG_MAX : LONG_MIN;
  return left;
}

int plixx_ms_int(long ms) {
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}
