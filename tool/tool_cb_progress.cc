// The "#" progress bar of -#.

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plix/mprintf.h"
#include "tool_callbacks.h"
#include "tool_config.h"

namespace {

constexpr int kDefaultWidth = 79;
// Widest line drawn: wider terminals exist, but a bar past this only costs
// writes (each update rewrites the whole line).
constexpr int kMaxWidth = 10000;
constexpr int kMaxBar = 255;   // most "#" characters drawn
constexpr int kReserved = 7;   // the blank and " 99.9%" after the bar

constexpr plix_off_t kMaxOffset = INT64_MAX;

// Turns a byte count of the library into an offset, keeping values that a
// 64-bit offset cannot hold (or that are not numbers) in range.
plix_off_t to_offset(double value) {
  if (!(value > 0)) return 0;
  if (value >= 9.2e18) return static_cast<plix_off_t>(9.2e18);
  return static_cast<plix_off_t>(value);
}

// a + b for non-negative a and b, stopping at the largest offset.
plix_off_t add(plix_off_t a, plix_off_t b) {
  return a > kMaxOffset - b ? kMaxOffset : a + b;
}

// The width from $COLUMNS, read as atoi reads it (leading digits; none
// give 0) but kept within 0..kMaxWidth, so that neither a huge value nor a
// negative one can overflow the line arithmetic.
int columns_width(const char *text) {
  long value = strtol(text, nullptr, 10);  // out of range: LONG_MIN/MAX
  if (value < 0) return 0;
  return value > kMaxWidth ? kMaxWidth : static_cast<int>(value);
}

// The width of the terminal on standard error, or 0 when it is not one.
int terminal_width() {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col < kMaxWidth ? size.ws_col : kMaxWidth;
  return 0;
}

}  // namespace

void progress_bar_reset(ProgressBar *bar, const ToolConfig *config) {
  memset(bar, 0, sizeof(*bar));
  bar->stream = config->error_stream;
  if (config->use_resume) bar->initial_size = config->resume_from;
}

void progress_bar_init(ProgressBar *bar, const ToolConfig *config) {
  progress_bar_reset(bar, config);
  // $COLUMNS wins; without it the terminal says how wide it is (asked for
  // every transfer: the terminal may have been resized in between).
  const char *columns = getenv("COLUMNS");
  if (columns) {
    bar->width = columns_width(columns);
  } else {
    int width = terminal_width();
    bar->width = width ? width : kDefaultWidth;
  }
}

int tool_progress_callback(void *userdata, double download_total,
                           double download_now, double upload_total,
                           double upload_now) {
  ProgressBar *bar = static_cast<ProgressBar *>(userdata);
  FILE *out = bar->stream ? bar->stream : stderr;
  const plix_off_t initial = bar->initial_size > 0 ? bar->initial_size : 0;
  plix_off_t total =
      add(add(to_offset(download_total), to_offset(upload_total)), initial);
  plix_off_t point =
      add(add(to_offset(download_now), to_offset(upload_now)), initial);
  bar->calls++;

  // An unknown size stays unknown however much arrives; only a known one
  // grows with data beyond it.
  if (total < 1) {
    // The size is not known: one "#" per 1024-byte block reached.
    for (plix_off_t block = bar->previous / 1024 + 1; block <= point / 1024;
         block++)
      fputc('#', out);
  } else {
    if (point > total) total = point;
    int bar_width = bar->width - kReserved;
    if (bar_width < 0) bar_width = 0;
    const double fraction =
        static_cast<double>(point) / static_cast<double>(total);
    int hashes = static_cast<int>(bar_width * fraction);
    if (hashes > kMaxBar) hashes = kMaxBar;
    if (hashes < 0) hashes = 0;
    char line[kMaxBar + 1];
    memset(line, '#', static_cast<size_t>(hashes));
    line[hashes] = '\0';
    plix_mfprintf(out, "\r%-*s %5.1f%%", bar_width, line, fraction * 100);
  }
  fflush(out);
  bar->previous = point;
  return 0;
}
