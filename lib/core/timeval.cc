#include "core/timeval.h"

namespace {

// The difference in whole microseconds. Working in one unit keeps a
// sub-millisecond step across a second boundary at 0 ms (not 1) and the
// seconds free of the rounding of adding two fractions.
long long diff_usec(struct timeval newer, struct timeval older) {
  return static_cast<long long>(newer.tv_sec - older.tv_sec) * 1000000 +
         (newer.tv_usec - older.tv_usec);
}

}  // namespace

struct timeval plixx_tvnow() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return now;
}

long plixx_tvdiff(struct timeval newer, struct timeval older) {
  return static_cast<long>(diff_usec(newer, older) / 1000);
}

double plixx_tvdiff_secs(struct timeval newer, struct timeval older) {
  return static_cast<double>(diff_usec(newer, older)) / 1000000.0;
}
