#ifndef PLIX_LIB_CORE_PROGRESS_H
#define PLIX_LIB_CORE_PROGRESS_H
// Progress of a transfer: byte counters, expected sizes, phase times, the
// average and current speeds, and either the application's progress
// callback or the built-in one-line meter on the error stream (at most one
// line per second). Also the low-speed abort. The transfer driver, the
// transfer loop and the protocols feed it; the information interface reads
// the record, which lives inside the EasyHandle.

#include <cstddef>
#include <sys/time.h>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;

enum : int {
  PGRS_HIDE = 0x10,            // the built-in meter is not shown
  PGRS_UL_SIZE_KNOWN = 0x20,   // size_ul holds the expected upload size
  PGRS_DL_SIZE_KNOWN = 0x40,   // size_dl holds the expected download size
  PGRS_HEADERS_OUT = 0x80,     // the meter's header lines were printed
  PGRS_CALLBACK = 0x100,       // an application progress callback is set
};

// Phase timers of Plix_pgrsTime.
enum PgrsTimer : int {
  TIMER_NONE = 0,
  TIMER_NAMELOOKUP = 1,
  TIMER_CONNECT = 2,
  TIMER_APPCONNECT = 3,        // TLS handshake done
  TIMER_PRETRANSFER = 4,
  TIMER_STARTTRANSFER = 5,
  TIMER_POSTRANSFER = 6,       // accepted; records nothing
  TIMER_STARTSINGLE = 7,       // a single request (redirect, retry) starts
  TIMER_REDIRECT = 8,
};

// The number of samples the current speed is computed over.
constexpr int kSpeedSamples = 6;

struct ProgressState {
  long last_shown;             // second of the last meter update, 0 = force
  plix_off_t size_dl;          // expected download size
  plix_off_t size_ul;          // expected upload size
  plix_off_t downloaded;
  plix_off_t uploaded;
  plix_off_t current_speed;    // bytes/s over the recent samples
  int flags;                   // PGRS_* bits
  double timespent;            // seconds since start
  plix_off_t dlspeed;          // average bytes/s since start
  plix_off_t ulspeed;
  // Phase times in seconds from t_startsingle; t_redirect from start.
  double t_nslookup;
  double t_connect;
  double t_appconnect;
  double t_pretransfer;
  double t_starttransfer;
  double t_redirect;
  struct timeval start;          // start of the whole operation
  struct timeval t_startsingle;  // start of the current single request
  plix_off_t samples[kSpeedSamples];         // max(downloaded, uploaded)
  struct timeval sample_times[kSpeedSamples];
  int sample_count;              // samples taken so far
};

// Marks the start of the operation: start = now, no samples.
void Plix_pgrsStartNow(EasyHandle* data);

// Records a phase time (PgrsTimer); unknown ids do nothing.
void Plix_pgrsTime(EasyHandle* data, int timer);

// Zeroes the name-lookup, connect, pre-transfer and start-transfer times.
void Plix_pgrsResetTimes(EasyHandle* data);

// Store the expected sizes; a size above 0 marks it known.
void Plix_pgrsSetDownloadSize(EasyHandle* data, plix_off_t size);
void Plix_pgrsSetUploadSize(EasyHandle* data, plix_off_t size);

// Store the byte counters.
void Plix_pgrsSetDownloadCounter(EasyHandle* data, plix_off_t size);
void Plix_pgrsSetUploadCounter(EasyHandle* data, plix_off_t size);

// Refreshes the speeds of conn->owner and calls the progress callback or
// prints the meter line. Returns 0, or the callback's non-zero value
// (after failf "Callback aborted").
int Plix_pgrsUpdate(Connection* conn);

// The same update for a caller that has just read the time `now` from the
// clock `source`: when that is the clock progress reads too, `now` is
// used instead of reading it once more.
int Plix_pgrsUpdateAt(Connection* conn, struct timeval now,
                      struct timeval (*source)());

// Forces a final update at the end of a request and drops the samples.
// Returns what the update returned.
int Plix_pgrsDone(Connection* conn);

// Clears the low-speed mark.
void Plix_speedinit(EasyHandle* data);

// Checks the current speed against the low-speed limit at `now`. Returns 0,
// or PLIXE_TIMED_OUT (with its failf text) when the speed stayed below the
// limit for longer than the low-speed time.
PLIXcode Plix_speedcheck(EasyHandle* data, struct timeval now);

// The meter's 5-character size text and 8-character time text. `size`
// should be at least kPgrsTextMax.
constexpr std::size_t kPgrsTextMax = 32;
const char* Plix_pgrs_size_text(char* buffer, std::size_t size,
                                plix_off_t bytes);
const char* Plix_pgrs_time_text(char* buffer, std::size_t size,
                                plix_off_t seconds);

// Replaces the clock the progress functions read; nullptr restores the
// wall clock. For tests that drive the meter with chosen times.
void Plix_pgrs_set_clock(struct timeval (*clock)());

#endif  // PLIX_LIB_CORE_PROGRESS_H
