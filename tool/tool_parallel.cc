// The parallel runner of -Z: a queue of prepared transfers, one multi
// handle driven through its socket interface with poll(), the retry waits,
// the meter line and the SIGINT handling.

#include "tool_parallel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plix/mprintf.h"
#include "plix/multi.h"
#include "tool_callbacks.h"
#include "tool_config.h"
#include "tool_msgs.h"
#include "tool_setopt.h"
#include "tool_transfer.h"
#include "tool_urlglob.h"

namespace {

constexpr long kMeterIntervalMs = 500;  // the meter is redrawn this often
constexpr int kLongestWaitMs = 1000;    // one poll() waits at most this
constexpr int kSpeedSamples = 6;        // the speed is taken over ~3 s
constexpr long kStdinRetryMs = 50;      // a paused standard-input upload
// ToolConfig::progress_mode of -#.
constexpr uint8_t kProgressBar = 1;

// One transfer: its own Driver copy and handle, and what it owns.
struct Job {
  Driver d;
  PLIX *handle;
  char *outfile;
  char *url;
  int upload_fd;
  RetryBudget budget;
  bool started;
  long due_ms;  // when a retry may start
};

// The wake-up pipe the SIGINT handler writes to, and its mark.
volatile sig_atomic_t g_interrupted = 0;
int g_wake_write = -1;

void on_sigint(int) {
  g_interrupted = 1;
  if (g_wake_write >= 0) {
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = write(g_wake_write, &byte, 1);
    (void)ignored;
    errno = saved;
  }
}

bool is_dash(const char *name) { return name && strcmp(name, "-") == 0; }

// The number of texts a pattern expands to (1 with -g or a bad pattern,
// whose message comes when the node is run).
long expansions(const char *pattern, bool glob_off) {
  if (!pattern || glob_off) return 1;
  UrlGlob *glob = nullptr;
  int count = 1;
  if (glob_url(&glob, pattern, &count, nullptr)) count = 1;
  glob_cleanup(glob);
  return count > 0 ? count : 1;
}

}  // namespace

struct ParallelRun {
  Driver *run;
  ToolConfig *config;
  PLIX *main_handle;  // the run's handle, given back after each preparation
  PLIXM *multi;
  PLIXSH *share;      // cookies shared by all handles, as on one handle
  long max;

  Job *preparing;              // the transfer the driver is setting up
  std::deque<Job *> ready;     // to start as soon as there is room
  std::vector<Job *> waiting;  // waiting out a retry delay
  std::unordered_map<PLIX *, Job *> running;
  std::vector<PLIX *> idle;    // handles of ended transfers, reused

  std::vector<pollfd> fds;     // [0] is the wake-up pipe
  std::unordered_map<int, size_t> fd_index;
  std::vector<std::pair<int, int>> events;  // scratch of one poll round
  int wake_read;
  struct sigaction old_sigint;

  long total;          // transfers the command line makes
  long handed;         // transfers handed over or dropped so far
  long done;
  bool producing_done;
  plix_off_t bytes_done;  // of transfers that ended
  bool interrupted;

  bool meter;  // the meter line is shown
  ProgressBar bar;
  long start_ms;
  long next_draw_ms;
  size_t drawn;  // length of the meter text on screen; 0 when none
  bool ever_drawn;
  long sample_ms[kSpeedSamples];
  plix_off_t sample_bytes[kSpeedSamples];
  int samples;
};

namespace {

FILE *meter_stream(const ParallelRun &r) {
  return r.config->error_stream ? r.config->error_stream : stderr;
}

// ---- sockets --------------------------------------------------------------

int on_socket(PLIX *, plix_socket_t s, int action, void *userdata, void *) {
  ParallelRun &r = *static_cast<ParallelRun *>(userdata);
  auto found = r.fd_index.find(s);
  if (action == PLIX_POLL_REMOVE) {
    if (found == r.fd_index.end()) return 0;
    const size_t at = found->second;
    r.fd_index.erase(found);
    if (at != r.fds.size() - 1) {
      r.fds[at] = r.fds.back();
      r.fd_index[r.fds[at].fd] = at;
    }
    r.fds.pop_back();
    return 0;
  }
  const short wanted = static_cast<short>(
      ((action & PLIX_POLL_IN) ? POLLIN : 0) |
      ((action & PLIX_POLL_OUT) ? POLLOUT : 0));
  if (found != r.fd_index.end()) {
    r.fds[found->second].events = wanted;
  } else {
    r.fd_index[s] = r.fds.size();
    r.fds.push_back(pollfd{s, wanted, 0});
  }
  return 0;
}

// ---- meter ----------------------------------------------------------------

// Takes the meter line off the screen, so that a message starts a line of
// its own; it is drawn again at the next turn.
void erase_meter(ParallelRun &r) {
  if (!r.drawn) return;
  FILE *out = meter_stream(r);
  plix_mfprintf(out, "\r%*s\r", static_cast<int>(r.drawn), "");
  r.drawn = 0;
  r.next_draw_ms = 0;  // back at the end of this turn
}

ParallelFigures figures(ParallelRun &r, long now, plix_off_t *known_total) {
  ParallelFigures f{};
  f.done = r.done;
  f.running = static_cast<long>(r.running.size());
  long queued = static_cast<long>(r.ready.size() + r.waiting.size());
  if (!r.producing_done && r.total > r.handed) queued += r.total - r.handed;
  f.queued = queued;

  plix_off_t bytes = r.bytes_done;
  plix_off_t total = r.bytes_done;
  bool total_known = queued == 0;
  for (const auto &entry : r.running) {
    double down = 0, up = 0, down_size = -1, up_size = -1;
    plix_easy_getinfo(entry.first, PLIXINFO_SIZE_DOWNLOAD, &down);
    plix_easy_getinfo(entry.first, PLIXINFO_SIZE_UPLOAD, &up);
    plix_easy_getinfo(entry.first, PLIXINFO_CONTENT_LENGTH_DOWNLOAD,
                      &down_size);
    plix_easy_getinfo(entry.first, PLIXINFO_CONTENT_LENGTH_UPLOAD, &up_size);
    bytes += static_cast<plix_off_t>(down + up);
    if (down_size < 0 && up_size < 0) total_known = false;
    total += static_cast<plix_off_t>(std::max(down_size, down) +
                                     std::max(up_size, up));
  }
  f.bytes = bytes;
  f.remaining = total_known ? std::max<plix_off_t>(0, total - bytes) : -1;
  *known_total = total_known ? total : -1;

  // The speed over the last few draws.
  const int slot = r.samples % kSpeedSamples;
  r.sample_ms[slot] = now;
  r.sample_bytes[slot] = bytes;
  r.samples++;
  const int oldest = r.samples < kSpeedSamples ? 0 : r.samples % kSpeedSamples;
  const long span = now - r.sample_ms[oldest];
  if (span > 0)
    f.speed = static_cast<double>(bytes - r.sample_bytes[oldest]) * 1000.0 /
              static_cast<double>(span);
  else if (now > r.start_ms)
    f.speed = static_cast<double>(bytes) * 1000.0 /
              static_cast<double>(now - r.start_ms);
  return f;
}

void draw_meter(ParallelRun &r, bool final_line) {
  if (!r.meter) return;
  const long now = now_ms();
  if (!final_line && now < r.next_draw_ms) return;
  r.next_draw_ms = now + kMeterIntervalMs;
  plix_off_t known_total = -1;
  ParallelFigures f = figures(r, now, &known_total);
  FILE *out = meter_stream(r);
  if (r.config->progress_mode == kProgressBar) {
    // One bar for the whole run: by bytes when the total is known, else by
    // transfers.
    const long transfers = f.done + f.running + f.queued;
    if (known_total > 0)
      tool_progress_callback(&r.bar, static_cast<double>(known_total),
                             static_cast<double>(f.bytes), 0, 0);
    else if (transfers > 0)
      tool_progress_callback(&r.bar, static_cast<double>(transfers),
                             static_cast<double>(f.done), 0, 0);
    r.drawn = r.bar.calls ? static_cast<size_t>(std::max(r.bar.width, 1)) : 0;
  } else {
    const std::string line = format_parallel_meter(f);
    const int pad =
        r.drawn > line.size() ? static_cast<int>(r.drawn - line.size()) : 0;
    plix_mfprintf(out, "\r%s%*s", line.c_str(), pad, "");
    fflush(out);
    r.drawn = line.size() + static_cast<size_t>(pad);
  }
  r.ever_drawn = r.ever_drawn || r.drawn;
}

// ---- transfers ------------------------------------------------------------

// Lets go of everything a transfer holds; its handle is kept for the next.
void release_job(ParallelRun &r, Job *job) {
  if (job->d.outs.file_name && job->d.outs.stream) close_output(&job->d.outs);
  free(job->outfile);
  free(job->url);
  if (job->upload_fd >= 0) close(job->upload_fd);
  if (job->handle) {
    // The buffer goes with the job; a connection that the cache closes
    // later must not write its error there.
    plix_easy_setopt(job->handle, PLIXOPT_ERRORBUFFER,
                     static_cast<char *>(nullptr));
    r.idle.push_back(job->handle);
  }
  delete job;
}

// The transfer is over: its report, and the run's result when it failed.
void end_job(ParallelRun &r, Job *job, int result) {
  if ((result && r.config->show_error) || r.config->write_out) erase_meter(r);
  result = end_transfer(job->d, job->handle, result);
  if (result) r.run->result = result;
  r.done++;
  release_job(r, job);
}

void start_job(ParallelRun &r, Job *job) {
  if (!job->started) {
    job->budget = RetryBudget{r.config->retry_count, now_ms()};
    job->started = true;
  }
  if (plix_multi_add_handle(r.multi, job->handle) != PLIXM_OK) {
    end_job(r, job, PLIXE_NO_MEMORY);
    return;
  }
  r.running[job->handle] = job;
}

// An attempt ended: the transfer waits for its retry, or is over.
void attempt_ended(ParallelRun &r, PLIX *handle, int result) {
  auto found = r.running.find(handle);
  if (found == r.running.end()) return;
  Job *job = found->second;
  r.running.erase(found);
  plix_multi_remove_handle(r.multi, handle);

  if (job->budget.retries_left) erase_meter(r);  // for the retry warning
  const long wait = retry_after(job->d, handle, job->budget, result);
  if (wait >= 0) {
    const long now = now_ms();
    job->due_ms = wait > LONG_MAX - now ? LONG_MAX : now + wait;
    r.waiting.push_back(job);
    return;
  }
  double down = 0, up = 0;
  plix_easy_getinfo(handle, PLIXINFO_SIZE_DOWNLOAD, &down);
  plix_easy_getinfo(handle, PLIXINFO_SIZE_UPLOAD, &up);
  r.bytes_done += static_cast<plix_off_t>(down + up);
  end_job(r, job, result);
}

// Moves retries that are due to the head of the queue and starts queued
// transfers while there is room.
void pump(ParallelRun &r) {
  if (!r.waiting.empty()) {
    const long now = now_ms();
    for (size_t i = r.waiting.size(); i-- > 0;) {
      Job *job = r.waiting[i];
      if (job->due_ms > now) continue;
      r.waiting.erase(r.waiting.begin() + static_cast<long>(i));
      r.ready.push_front(job);
    }
  }
  while (!r.ready.empty() &&
         static_cast<long>(r.running.size()) < r.max) {
    Job *job = r.ready.front();
    r.ready.pop_front();
    start_job(r, job);
  }
}

// One turn of the event loop: waits for socket activity, a deadline of the
// library, a due retry, the meter or SIGINT, and acts on what came.
void drive_once(ParallelRun &r) {
  const long now = now_ms();
  long wait = kLongestWaitMs;
  long library_wait = -1;
  plix_multi_timeout(r.multi, &library_wait);
  if (library_wait >= 0) wait = std::min(wait, library_wait);
  for (const Job *job : r.waiting)
    wait = std::min(wait, std::max(0L, job->due_ms - now));
  if (r.meter) wait = std::min(wait, std::max(0L, r.next_draw_ms - now));
  // An upload from standard input that paused for lack of input is tried
  // again now and then: nothing else would wake it.
  if (r.config->read_busy) {
    r.config->read_busy = false;
    for (const auto &entry : r.running)
      if (entry.second->d.input.fd == 0)
        plix_easy_pause(entry.first, PLIXPAUSE_CONT);
    wait = std::min(wait, kStdinRetryMs);
  }

  const int ready = poll(r.fds.data(), r.fds.size(), static_cast<int>(wait));
  if (g_interrupted) {
    r.interrupted = true;
    return;
  }
  int running = 0;
  if (ready > 0) {
    // The socket callback changes the list while the library runs.
    r.events.clear();
    for (size_t i = 1; i < r.fds.size(); i++) {
      const short revents = r.fds[i].revents;
      if (!revents) continue;
      int bits = 0;
      if (revents & (POLLIN | POLLHUP | POLLERR)) bits |= PLIX_CSELECT_IN;
      if (revents & (POLLOUT | POLLERR)) bits |= PLIX_CSELECT_OUT;
      r.events.emplace_back(r.fds[i].fd, bits);
    }
    for (const auto &event : r.events)
      plix_multi_socket_action(r.multi, event.first, event.second, &running);
  }
  library_wait = -1;
  plix_multi_timeout(r.multi, &library_wait);
  if (library_wait == 0)
    plix_multi_socket_action(r.multi, PLIX_SOCKET_TIMEOUT, 0, &running);

  int left = 0;
  while (struct plix_msg *msg = plix_multi_info_read(r.multi, &left)) {
    if (msg->msg != PLIXMSG_DONE) continue;
    PLIX *handle = msg->easy_handle;
    const int result = static_cast<int>(msg->data.result);
    attempt_ended(r, handle, result);
  }
  pump(r);
  draw_meter(r, false);
}

// SIGINT: every transfer stops where it is; its file keeps what arrived.
void abort_all(ParallelRun &r) {
  for (auto &entry : r.running) {
    plix_multi_remove_handle(r.multi, entry.first);
    release_job(r, entry.second);
  }
  r.running.clear();
  for (Job *job : r.ready) release_job(r, job);
  r.ready.clear();
  for (Job *job : r.waiting) release_job(r, job);
  r.waiting.clear();
}

// How many transfers the URL list makes, and how many of them write to
// standard output.
void count_transfers(const ToolConfig *config, long *total, long *to_stdout) {
  *total = 0;
  *to_stdout = 0;
  for (const UrlNode *node = config->url_list; node; node = node->next) {
    if (!node->url) continue;
    const long count = expansions(node->infile, config->glob_off) *
                       expansions(node->url, config->glob_off);
    *total += count;
    const bool body_to_stdout =
        !(node->flags & kNodeUseRemote) &&
        (!node->outfile || is_dash(node->outfile)) &&
        output_expected(node->url, node->infile);
    if (body_to_stdout || is_dash(config->header_file)) *to_stdout += count;
  }
}

}  // namespace

bool parallel_begin(Driver &run) {
  ToolConfig *config = run.config;
  long total = 0, to_stdout = 0;
  count_transfers(config, &total, &to_stdout);
  if (to_stdout > 1) {
    FILE *errors = config->error_stream ? config->error_stream : stderr;
    help_hint(errors,
              "%ld parallel transfers would write to standard output; only "
              "one may: name output files with -o or -O, or leave out -Z\n",
              to_stdout);
    run.result = 2;
    return false;
  }

  ParallelRun *r = new ParallelRun();
  r->run = &run;
  r->config = config;
  r->main_handle = config->easy_handle;
  r->max = config->parallel_max ? config->parallel_max : kParallelMaxDefault;
  r->total = total;
  r->multi = plix_multi_init();
  int pipe_fds[2] = {-1, -1};
  if (!r->multi || pipe(pipe_fds) != 0) {
    if (r->multi) plix_multi_cleanup(r->multi);
    delete r;
    run.result = PLIXE_NO_MEMORY;
    return false;
  }
  plix_multi_setopt(r->multi, PLIXMULTI_SOCKET_CALLBACK, on_socket);
  plix_multi_setopt(r->multi, PLIXMULTI_SOCKET_DATA, r);
  r->share = plix_share_init();
  if (r->share)
    plix_share_setopt(r->share, PLIXSHOPT_SHARE, PLIX_LOCK_DATA_COOKIE);

  for (int fd : pipe_fds) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  r->wake_read = pipe_fds[0];
  g_wake_write = pipe_fds[1];
  g_interrupted = 0;
  r->fds.push_back(pollfd{r->wake_read, POLLIN, 0});
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &r->old_sigint);

  // One meter for the run replaces each transfer's own; it stays off
  // where the serial run would show none, and when the one transfer that
  // writes to standard output writes to a terminal.
  r->meter = !config->mute && !config->no_progress &&
             !(to_stdout && isatty(fileno(stdout)));
  config->no_progress = true;
  progress_bar_init(&r->bar, config);
  r->bar.initial_size = 0;
  // Every transfer writes its headers through its own copy of the header
  // target: they share the stream, opened here once.
  if (run.heads.file_name && !run.heads.stream)
    open_output(&run.heads, "wb");
  r->start_ms = now_ms();
  r->next_draw_ms = r->start_ms + kMeterIntervalMs;
  run.parallel = r;
  if (record_source_line(config, "/* plix ran the transfers below in "
                                 "parallel (-Z); here they run one after "
                                 "another */")) {
    run.result = PLIXE_NO_MEMORY;
    parallel_end(run);
    return false;
  }
  return true;
}

Driver &parallel_new_transfer(Driver &run) {
  ParallelRun &r = *run.parallel;
  Job *job = new Job();
  job->d = run;
  job->upload_fd = -1;
  if (!r.idle.empty()) {
    job->handle = r.idle.back();
    r.idle.pop_back();
  } else {
    job->handle = plix_easy_init();
    if (job->handle && r.share)
      plix_easy_setopt(job->handle, PLIXOPT_SHARE_HANDLE, r.share);
  }
  // Without a handle of its own the transfer is prepared on the run's and
  // fails when handed over.
  if (job->handle) r.config->easy_handle = job->handle;
  r.preparing = job;
  return job->d;
}

bool parallel_hand_over(Driver &transfer, char *outfile, char *url,
                        int upload_fd) {
  ParallelRun &r = *transfer.parallel;
  Job *job = r.preparing;
  r.preparing = nullptr;
  job->outfile = outfile;
  job->url = url;
  job->upload_fd = upload_fd;
  r.config->easy_handle = r.main_handle;
  r.handed++;
  if (r.interrupted || !job->handle) {
    if (!job->handle) {
      end_job(r, job, PLIXE_NO_MEMORY);
      return !r.interrupted;
    }
    release_job(r, job);
    return false;
  }
  // The recorded program runs the transfers one after another, each
  // right after its options, however the run interleaved them.
  if (record_source_line(r.config, "ret = plix_easy_perform(hnd);")) {
    end_job(r, job, PLIXE_NO_MEMORY);
    return true;
  }
  r.ready.push_back(job);
  pump(r);
  while (!r.ready.empty() && !r.interrupted) drive_once(r);
  if (r.interrupted) {
    abort_all(r);
    return false;
  }
  return true;
}

void parallel_drop_transfer(Driver &run, Driver &transfer) {
  ParallelRun &r = *run.parallel;
  Job *job = r.preparing;
  r.preparing = nullptr;
  run.result = transfer.result;
  r.config->easy_handle = r.main_handle;
  r.handed++;
  r.done++;
  release_job(r, job);
}

bool parallel_end(Driver &run) {
  ParallelRun *r = run.parallel;
  r->producing_done = true;
  if (g_interrupted) r->interrupted = true;
  while (!r->interrupted &&
         (!r->running.empty() || !r->ready.empty() || !r->waiting.empty())) {
    pump(*r);
    drive_once(*r);
  }
  if (r->interrupted) {
    abort_all(*r);
    erase_meter(*r);
  } else if (r->meter) {
    draw_meter(*r, true);
    if (r->ever_drawn) fputs("\n", meter_stream(*r));
  }

  for (PLIX *handle : r->idle) plix_easy_cleanup(handle);
  plix_multi_cleanup(r->multi);
  if (r->share) plix_share_cleanup(r->share);
  sigaction(SIGINT, &r->old_sigint, nullptr);
  close(r->wake_read);
  close(g_wake_write);
  g_wake_write = -1;
  const bool interrupted = r->interrupted;
  delete r;
  run.parallel = nullptr;
  return interrupted;
}

void parallel_reraise_interrupt() {
  fflush(nullptr);
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
  _exit(130);  // if SIGINT is blocked
}

std::string format_size(double bytes) {
  static const char *const kUnits[] = {"KiB", "MiB", "GiB",
                                       "TiB", "PiB", "EiB"};
  char text[32];
  if (!(bytes >= 1024)) {
    plix_msnprintf(text, sizeof text, "%ld B",
                   static_cast<long>(bytes > 0 ? bytes : 0));
    return text;
  }
  int unit = 0;
  double value = bytes / 1024;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    unit++;
  }
  plix_msnprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string format_parallel_meter(const ParallelFigures &f) {
  char left[32] = "--:--:--";
  if (f.remaining >= 0 && f.speed > 0) {
    const double seconds = static_cast<double>(f.remaining) / f.speed;
    if (seconds < 100.0 * 3600) {
      const long s = static_cast<long>(seconds + 0.5);
      plix_msnprintf(left, sizeof left, "%ld:%02ld:%02ld", s / 3600,
                     s / 60 % 60, s % 60);
    }
  } else if (f.remaining == 0) {
    plix_msnprintf(left, sizeof left, "0:00:00");
  }
  char line[256];
  plix_msnprintf(line, sizeof line,
                 "%ld done, %ld running, %ld queued, %s, %s/s, %s left",
                 f.done, f.running, f.queued, format_size(
                     static_cast<double>(f.bytes)).c_str(),
                 format_size(f.speed).c_str(), left);
  return line;
}
