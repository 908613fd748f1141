/*
 * Keeps a transfer's progress record and turns it into speeds, a callback call or a meter line.
 * The setters store counters and expected sizes in the handle's ProgressState. Each update then
 * derives the averages from them, takes a speed sample when the clock's second has changed, and
 * reports unless hidden. The low-speed check reads the current speed that those samples produce,
 * so it depends on updates being run. Plix_pgrsStartNow has to come before the updates, since
 * elapsed time and averages are measured from its start time.
 */
#include "core/progress.h"

#include <cstdio>

#include "core/connection.h"
#include "core/sendf.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "plix/mprintf.h"

namespace {

// Plix_pgrsUpdateAt compares this pointer with its caller's clock, so it identifies the time
// source as well as reading it.
struct timeval (*g_clock)() = plixx_tvnow;

struct timeval now_time() { return g_clock(); }

constexpr plix_off_t kKilo = 1024;
constexpr plix_off_t kMega = kKilo * 1024;
constexpr plix_off_t kGiga = kMega * 1024;
constexpr plix_off_t kTera = kGiga * 1024;
constexpr plix_off_t kPeta = kTera * 1024;

// Above this amount, amount * 1000 might not fit: divide in floating point.
constexpr plix_off_t kIntegerSpeedMax = 4294967;

// Updates the sample ring with the larger counter at `now` and recomputes
// the current speed from the oldest and newest samples.
void take_sample(ProgressState& p, struct timeval now) {
  // sample_count keeps growing and is reduced only here: with six slots, the seventh sample (count
  // 6) lands in slot 0 again.
  const int slot = p.sample_count % kSpeedSamples;
  p.samples[slot] = p.downloaded > p.uploaded ? p.downloaded : p.uploaded;
  p.sample_times[slot] = now;
  p.sample_count++;

  const int taken =
      p.sample_count < kSpeedSamples ? p.sample_count : kSpeedSamples;
  // A single sample spans no time, so the average since the start stands in for the current speed.
  if (taken == 1) {
    p.current_speed = p.dlspeed > p.ulspeed ? p.dlspeed : p.ulspeed;
    return;
  }
  // Once the ring is full, the next slot to overwrite is the oldest one.
  const int oldest =
      p.sample_count >= kSpeedSamples ? p.sample_count % kSpeedSamples : 0;
  // The span is in milliseconds, and a zero span becomes 1 to avoid dividing by zero. Six samples
  // one second apart span 5000 ms, so 50000 bytes between them give 50000 * 1000 / 5000 = 10000
  // bytes/s.
  long span = plixx_tvdiff(now, p.sample_times[oldest]);
  if (span == 0) span = 1;
  const plix_off_t amount = p.samples[slot] - p.samples[oldest];
  if (amount > kIntegerSpeedMax)
    p.current_speed = static_cast<plix_off_t>(
        static_cast<double>(amount) / (static_cast<double>(span) / 1000.0));
  else
    p.current_speed = amount * 1000 / span;
}

// done as a percentage of total (above 100). Dividing by total / 100
// instead would overshoot when total is not a multiple of 100 (1993 bytes
// done of 1993 would read 104%).
plix_off_t percent_of(plix_off_t done, plix_off_t total) {
  // done * 100 is exact as long as it fits in 64 bits; larger counts go through double. The total
  // must not be zero, and both callers ensure that by requiring more than 100.
  if (done <= INT64_MAX / 100) return done * 100 / total;
  return static_cast<plix_off_t>(static_cast<double>(done) * 100.0 /
                                 static_cast<double>(total));
}

// Estimated seconds for a whole transfer of `size`, and its percent done.
void estimate(bool known, plix_off_t size, plix_off_t done, plix_off_t speed,
              plix_off_t* seconds, plix_off_t* percent) {
  *seconds = 0;
  *percent = 0;
  // The seconds cover the whole transfer, not what is left: size 5000 at 500 bytes/s with 1250
  // done gives 10 seconds and 25 percent. An unknown size or a zero speed leaves both results at
  // 0, which the meter shows as dashes for the time.
  if (known && speed > 0 && size > 100) {
    *seconds = size / speed;
    *percent = percent_of(done, size);
  }
}

void print_meter(EasyHandle* data) {
  ProgressState& p = data->progress;
  FILE* out = data->set.err;
  if (!out) return;

  // The flag in the record keeps the heading, and the resume note with it, to one printing across
  // many updates.
  if (!(p.flags & PGRS_HEADERS_OUT)) {
    if (data->resume_from)
      plix_mfprintf(out, "** Resuming transfer from byte position %lld\n",
                    static_cast<long long>(data->resume_from));
    plix_mfprintf(out,
                  "  %% Total    %% Received %% Xferd  Average Speed   Time    "
                  "Time     Time  Current\n"
                  "                                 Dload  Upload   Total   "
                  "Spent    Left  Speed\n");
    p.flags |= PGRS_HEADERS_OUT;
  }

  const bool ul_known = p.flags & PGRS_UL_SIZE_KNOWN;
  const bool dl_known = p.flags & PGRS_DL_SIZE_KNOWN;
  plix_off_t ul_estimate, ul_percent, dl_estimate, dl_percent;
  estimate(ul_known, p.size_ul, p.uploaded, p.ulspeed, &ul_estimate,
           &ul_percent);
  estimate(dl_known, p.size_dl, p.downloaded, p.dlspeed, &dl_estimate,
           &dl_percent);

  // Both directions belong to one transfer, so the slower one decides the total time.
  const plix_off_t total_estimate =
      ul_estimate > dl_estimate ? ul_estimate : dl_estimate;
  const plix_off_t spent = static_cast<plix_off_t>(p.timespent);
  // This goes negative when the transfer outlasts its estimate; Plix_pgrs_time_text prints dashes
  // for that.
  const plix_off_t left = total_estimate > 0 ? total_estimate - spent : 0;

  // Sizes announced by a server may be as large as an offset can be: the
  // sum stays at the largest one.
  plix_off_t expected = 0;
  // A direction of unknown size counts with the bytes moved so far. With 500 of 2000 bytes
  // downloaded and 300 uploaded at unknown size, 2300 are expected and 800 moved, which reads as
  // 34 percent.
  if (__builtin_add_overflow(ul_known ? p.size_ul : p.uploaded,
                             dl_known ? p.size_dl : p.downloaded, &expected))
    expected = INT64_MAX;
  const plix_off_t transferred = p.downloaded + p.uploaded;
  const plix_off_t total_percent =
      expected > 100 ? percent_of(transferred, expected) : 0;

  // Every column needs its own buffer: the text functions return the buffer they are given, and
  // all the results are used in one print call.
  char expected_text[kPgrsTextMax], dl_text[kPgrsTextMax],
      ul_text[kPgrsTextMax], dlspeed_text[kPgrsTextMax],
      ulspeed_text[kPgrsTextMax], total_text[kPgrsTextMax],
      spent_text[kPgrsTextMax], left_text[kPgrsTextMax],
      current_text[kPgrsTextMax];
  // The leading carriage return makes each update overwrite the previous line.
  plix_mfprintf(
      out, "\r%3lld %s  %3lld %s  %3lld %s  %s  %s %s %s %s %s",
      static_cast<long long>(total_percent),
      Plix_pgrs_size_text(expected_text, sizeof expected_text, expected),
      static_cast<long long>(dl_percent),
      Plix_pgrs_size_text(dl_text, sizeof dl_text, p.downloaded),
      static_cast<long long>(ul_percent),
      Plix_pgrs_size_text(ul_text, sizeof ul_text, p.uploaded),
      Plix_pgrs_size_text(dlspeed_text, sizeof dlspeed_text, p.dlspeed),
      Plix_pgrs_size_text(ulspeed_text, sizeof ulspeed_text, p.ulspeed),
      Plix_pgrs_time_text(total_text, sizeof total_text, total_estimate),
      Plix_pgrs_time_text(spent_text, sizeof spent_text, spent),
      Plix_pgrs_time_text(left_text, sizeof left_text, left),
      Plix_pgrs_size_text(current_text, sizeof current_text,
                          p.current_speed));
  // The line has no newline, so a line-buffered stream would hold it back without the flush.
  std::fflush(out);
}

}  // namespace

void Plix_pgrs_set_clock(struct timeval (*clock)()) {
  g_clock = clock ? clock : plixx_tvnow;
}

// The unit steps up once the number would outgrow its column: 99999 prints as plain digits, while
// 100000 becomes 100000 / 1024, shown as 97k. Divisions round down.
const char* Plix_pgrs_size_text(char* buffer, std::size_t size,
                                plix_off_t bytes) {
  const long long v = bytes;
  if (v < 100000)
    plix_msnprintf(buffer, size, "%5lld", v);
  else if (v < 10000 * kKilo)
    plix_msnprintf(buffer, size, "%4lldk", v / kKilo);
  else if (v < 100 * kMega)
    plix_msnprintf(buffer, size, "%2lld.%0lldM", v / kMega,
                   (v % kMega) / (kMega / 10));
  else if (v < 10000 * kMega)
    plix_msnprintf(buffer, size, "%4lldM", v / kMega);
  else if (v < 100 * kGiga)
    plix_msnprintf(buffer, size, "%2lld.%0lldG", v / kGiga,
                   (v % kGiga) / (kGiga / 10));
  else if (v < 10000 * kGiga)
    plix_msnprintf(buffer, size, "%4lldG", v / kGiga);
  else if (v < 10000 * kTera)
    plix_msnprintf(buffer, size, "%4lldT", v / kTera);
  else
    plix_msnprintf(buffer, size, "%4lldP", v / kPeta);
  return buffer;
}

const char* Plix_pgrs_time_text(char* buffer, std::size_t size,
                                plix_off_t seconds) {
  const long long s = seconds;
  // Zero and negative both mean there is no time to show, which covers unknown estimates and
  // overrun ones.
  if (s <= 0) {
    plix_msnprintf(buffer, size, "--:--:--");
    return buffer;
  }
  // Up to 99 hours the form is h:mm:ss, so 3661 seconds print as 1:01:01.
  const long long hours = s / 3600;
  if (hours <= 99) {
    const long long minutes = (s - hours * 3600) / 60;
    plix_msnprintf(buffer, size, "%2lld:%02lld:%02lld", hours, minutes,
                   s - hours * 3600 - minutes * 60);
    return buffer;
  }
  // From 100 hours on, days and hours are shown: 360000 seconds are 4 days and 4 hours, printed as
  // 4d 04h.
  const long long days = s / 86400;
  if (days <= 999)
    plix_msnprintf(buffer, size, "%3lldd %02lldh", days,
                   (s - days * 86400) / 3600);
  else
    plix_msnprintf(buffer, size, "%7lldd", days);
  return buffer;
}

void Plix_pgrsStartNow(EasyHandle* data) {
  data->progress.sample_count = 0;
  data->progress.start = now_time();
}

void Plix_pgrsTime(EasyHandle* data, int timer) {
  ProgressState& p = data->progress;
  // The pointer stays null only for the cases that return from the switch, so the store after it
  // has a target. The phase times count from t_startsingle, so TIMER_STARTSINGLE has to be
  // recorded before them.
  double* slot = nullptr;
  switch (timer) {
    case TIMER_NAMELOOKUP: slot = &p.t_nslookup; break;
    case TIMER_CONNECT: slot = &p.t_connect; break;
    case TIMER_APPCONNECT: slot = &p.t_appconnect; break;
    case TIMER_PRETRANSFER: slot = &p.t_pretransfer; break;
    case TIMER_STARTTRANSFER: slot = &p.t_starttransfer; break;
    case TIMER_STARTSINGLE: p.t_startsingle = now_time(); return;
    case TIMER_REDIRECT:
      p.t_redirect = plixx_tvdiff_secs(now_time(), p.start);
      return;
    default: return;
  }
  *slot = plixx_tvdiff_secs(now_time(), p.t_startsingle);
}

void Plix_pgrsResetTimes(EasyHandle* data) {
  ProgressState& p = data->progress;
  p.t_nslookup = 0;
  p.t_connect = 0;
  p.t_pretransfer = 0;
  p.t_starttransfer = 0;
}

// A size of 0 or below clears the known bit, so the meter falls back to the bytes received, but
// the value itself is still stored and reaches the progress callback.
void Plix_pgrsSetDownloadSize(EasyHandle* data, plix_off_t size) {
  data->progress.size_dl = size;
  if (size > 0)
    data->progress.flags |= PGRS_DL_SIZE_KNOWN;
  else
    data->progress.flags &= ~PGRS_DL_SIZE_KNOWN;
}

void Plix_pgrsSetUploadSize(EasyHandle* data, plix_off_t size) {
  data->progress.size_ul = size;
  if (size > 0)
    data->progress.flags |= PGRS_UL_SIZE_KNOWN;
  else
    data->progress.flags &= ~PGRS_UL_SIZE_KNOWN;
}

void Plix_pgrsSetDownloadCounter(EasyHandle* data, plix_off_t size) {
  data->progress.downloaded = size;
}

void Plix_pgrsSetUploadCounter(EasyHandle* data, plix_off_t size) {
  data->progress.uploaded = size;
}

namespace {

int update_at(Connection* conn, struct timeval now) {
  EasyHandle* data = conn->owner;
  ProgressState& p = data->progress;

  p.timespent = plixx_tvdiff_secs(now, p.start);
  // With no time elapsed yet, the byte count itself serves as the speed.
  const double divisor = p.timespent > 0.0 ? p.timespent : 1.0;
  p.dlspeed = static_cast<plix_off_t>(static_cast<double>(p.downloaded) /
                                      divisor);
  p.ulspeed = static_cast<plix_off_t>(static_cast<double>(p.uploaded) /
                                      divisor);

  bool new_second = false;
  // This tests for a change of clock second, not for a full second elapsed. It comes after the
  // averages because the first sample takes its speed from them.
  if (p.last_shown != static_cast<long>(now.tv_sec)) {
    p.last_shown = static_cast<long>(now.tv_sec);
    new_second = true;
    take_sample(p, now);
  }

  // Hiding silences the callback as well as the meter. The speeds are already refreshed by now, so
  // the low-speed check keeps working.
  if (p.flags & PGRS_HIDE) return 0;

  // The callback replaces the meter and runs on every update, not once per second.
  if ((p.flags & PGRS_CALLBACK) && data->set.fprogress) {
    int rc = data->set.fprogress(
        data->set.progress_client, static_cast<double>(p.size_dl),
        static_cast<double>(p.downloaded), static_cast<double>(p.size_ul),
        static_cast<double>(p.uploaded));
    if (rc) Plix_failf(data, "Callback aborted");
    return rc;
  }

  if (!new_second) return 0;
  print_meter(data);
  return 0;
}

}  // namespace

int Plix_pgrsUpdate(Connection* conn) { return update_at(conn, now_time()); }

// The time passed in is used only if it comes from the same clock function; times from two
// different clocks would give meaningless differences against start.
int Plix_pgrsUpdateAt(Connection* conn, struct timeval now,
                      struct timeval (*source)()) {
  return update_at(conn, source == g_clock ? now : now_time());
}

int Plix_pgrsDone(Connection* conn) {
  ProgressState& p = conn->owner->progress;
  // Zero differs from the current second of a normal clock, so the update takes a sample and may
  // print even if this second was already shown. The samples are dropped only afterwards, because
  // that last line still needs them.
  p.last_shown = 0;
  int rc = Plix_pgrsUpdate(conn);
  p.sample_count = 0;
  return rc;
}

void Plix_speedinit(EasyHandle* data) {
  // A mark of all zeros means that none is set; the next Plix_speedcheck then sets one.
  data->keeps_speed.tv_sec = 0;
  data->keeps_speed.tv_usec = 0;
}

PLIXcode Plix_speedcheck(EasyHandle* data, struct timeval now) {
  const long limit = data->set.low_speed_limit;
  const long time = data->set.low_speed_time;
  const bool have_mark = data->keeps_speed.tv_sec || data->keeps_speed.tv_usec;
  const plix_off_t speed = data->progress.current_speed;

  // The mark holds the last time the speed was acceptable. It moves to now whenever the speed
  // reaches the limit, no mark exists or the time option is 0, and stays put while the transfer is
  // slow.
  if (speed >= 0 && time && have_mark && speed < limit) {
    const long elapsed = plixx_tvdiff(now, data->keeps_speed);
    // Whole seconds are compared, so with a limit of 30 the abort comes once 31000 ms have passed;
    // 30999 ms still count as 30.
    if (elapsed / 1000 > time) {
      Plix_failf(data,
                 "Operation too slow. Less than %ld bytes/sec transfered the "
                 "last %ld seconds",
                 limit, time);
      return PLIXE_TIMED_OUT;
    }
    return PLIXE_OK;
  }
  data->keeps_speed = now;
  return PLIXE_OK;
}
