#ifndef PLIX_TOOL_PARALLEL_H
#define PLIX_TOOL_PARALLEL_H
// The parallel runner of -Z: the URLs of the command line are prepared one
// by one by the serial driver's own per-URL code, each on a Driver copy and
// an easy handle of its own, and then performed together on one multi
// handle (whose connection and DNS caches they share), at most
// --parallel-max at a time. A transfer that fails transiently waits out its
// --retry delay while the others go on. One meter line shows the whole
// run. SIGINT ends every transfer, closes every file and ends the program
// by the same signal. Used by tool_driver.cc only; single-threaded.

#include <cstddef>
#include <string>

#include "plix/plix.h"

struct Driver;

// Starts the runner for the run's Driver: counts the transfers, refuses
// several that would write to standard output (message, d.result 2),
// creates the multi handle and catches SIGINT. Returns false when the run
// must end (d.result set).
bool parallel_begin(Driver &run);

// Makes the Driver for the next transfer: a copy of the run's, with an
// easy handle of its own in config->easy_handle until the transfer is
// handed over or dropped.
Driver &parallel_new_transfer(Driver &run);

// Hands a prepared transfer over (its options are set on its handle):
// the runner takes the output name, the URL and the upload descriptor and
// starts it as soon as fewer than --parallel-max run, driving the running
// ones meanwhile. Returns false once the run was interrupted (the transfer
// is then dropped unperformed).
bool parallel_hand_over(Driver &transfer, char *outfile, char *url,
                        int upload_fd);

// Forgets a transfer that ended before it was handed over; its result
// becomes the run's.
void parallel_drop_transfer(Driver &run, Driver &transfer);

// Drives every transfer still queued or running to its end, draws the last
// meter line and releases the runner. Returns true when SIGINT ended the
// run.
bool parallel_end(Driver &run);

// Ends the process by SIGINT, the way an interrupted program ends.
[[noreturn]] void parallel_reraise_interrupt();

// What the meter line shows.
struct ParallelFigures {
  long done;
  long running;
  long queued;
  plix_off_t bytes;      // received and sent so far, all transfers
  double speed;          // bytes per second, all transfers together
  plix_off_t remaining;  // bytes still to come; -1 when not known
};

// The meter line, without the carriage return that redraws it:
//   "<done> done, <running> running, <queued> queued, <bytes>, <speed>/s,
//   <left> left"
// with sizes as format_size gives them and the time left as H:MM:SS, or
// "--:--:--" when the remaining size or the speed is not known.
std::string format_parallel_meter(const ParallelFigures &figures);

// A byte count for people: "512 B", "1.5 KiB", "20.0 MiB" (one decimal,
// units of 1024 up to EiB).
std::string format_size(double bytes);

#endif  // PLIX_TOOL_PARALLEL_H
