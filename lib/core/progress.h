#ifndef PLIX_LIB_CORE_PROGRESS_H
#define PLIX_LIB_CORE_PROGRESS_H
// Progress state of a transfer: byte counters, expected sizes, phase times
// and speeds, and whether the built-in meter is hidden or an application
// callback takes its place. The meter and the speed checks live with the
// transfer loop; this header holds the record every module reads.

#include <sys/time.h>

#include "plix/plix.h"

enum : int {
  PGRS_HIDE = 1 << 4,          // the built-in meter is not shown
  PGRS_CALLBACK = 1 << 8,      // an application progress callback is set
};

struct ProgressState {
  int flags;
  plix_off_t size_dl;          // expected download size, -1 unknown
  plix_off_t size_ul;          // expected upload size, -1 unknown
  plix_off_t downloaded;
  plix_off_t uploaded;
  double dlspeed;
  double ulspeed;
  struct timeval start;        // start of the whole transfer
  struct timeval t_startsingle;  // start of the current request
  double t_nslookup;
  double t_connect;
  double t_appconnect;
  double t_pretransfer;
  double t_starttransfer;
  double t_redirect;
  double timespent;
};

#endif  // PLIX_LIB_CORE_PROGRESS_H
