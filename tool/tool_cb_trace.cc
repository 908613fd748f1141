// The debug callback: -v lines, and the --trace / --trace-ascii dumps.

#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "plix/mprintf.h"
#include "tool_callbacks.h"
#include "tool_config.h"
#include "tool_msgs.h"

namespace {

// Kept between calls: one transfer at a time writes to the trace.
bool inside_line = false;  // the last text written did not end a line
bool data_noted = false;   // "[data not shown]" written since the last text

void real_clock(struct timeval *now) { gettimeofday(now, nullptr); }
void (*trace_clock)(struct timeval *) = real_clock;

// Plain -v prefixes and dump titles, by debug kind.
const char *const kPrefixes[] = {"*", "<", ">", "{", "}", "{", "}"};
const char *const kTitles[] = {
    nullptr,           "<= Recv header", "=> Send header",
    "<= Recv data",    "=> Send data",   "<= Recv SSL data",
    "=> Send SSL data"};
constexpr int kKinds = sizeof(kPrefixes) / sizeof(kPrefixes[0]);

bool ends_line(const char *data, size_t size) {
  return size && data[size - 1] == '\n';
}

// The trace destination: chosen from trace_file until one is open.
FILE *trace_output(ToolConfig *config) {
  if (!config->trace_stream && config->trace_file) {
    const char *name = config->trace_file;
    if (strcmp(name, "-") == 0) {
      config->trace_stream = stdout;
    } else if (strcmp(name, "%") == 0) {
      config->trace_stream = config->error_stream;
    } else {
      config->trace_stream = fopen(name, "w");
      if (config->trace_stream) config->trace_fopened = true;
    }
  }
  return config->trace_stream ? config->trace_stream : config->error_stream;
}

// Writes one -v piece.
void plain_trace(ToolConfig *config, FILE *out, const char *stamp,
                 plix_debugkind kind, const char *data, size_t size) {
  switch (kind) {
    case PLIXDEBUG_TEXT:
    case PLIXDEBUG_HEADER_IN:
      if (!inside_line) plix_mfprintf(out, "%s%s ", stamp, kPrefixes[kind]);
      fwrite(data, 1, size, out);
      inside_line = !ends_line(data, size);
      data_noted = false;
      break;
    case PLIXDEBUG_HEADER_OUT: {
      // Several request lines come in one piece; each gets its prefix.
      size_t start = 0;
      while (start < size) {
        const char *nl = static_cast<const char *>(
            memchr(data + start, '\n', size - start));
        size_t end = nl ? static_cast<size_t>(nl - data) + 1 : size;
        if (!inside_line) plix_mfprintf(out, "%s%s ", stamp, kPrefixes[kind]);
        fwrite(data + start, 1, end - start, out);
        inside_line = data[end - 1] != '\n';
        start = end;
      }
      data_noted = false;
      break;
    }
    case PLIXDEBUG_DATA_IN:
    case PLIXDEBUG_DATA_OUT:
    case PLIXDEBUG_SSL_DATA_IN:
    case PLIXDEBUG_SSL_DATA_OUT:
      // Body data on the terminal speaks for itself; said once otherwise.
      if (!data_noted &&
          (!config->is_tty || (out != stdout && out != stderr))) {
        if (!inside_line) plix_mfprintf(out, "%s%s ", stamp, kPrefixes[kind]);
        fputs("[data not shown]\n", out);
        inside_line = false;
        data_noted = true;
      }
      break;
    default:
      inside_line = false;
      data_noted = false;
      break;
  }
}

// Writes a titled dump: 16 bytes per row in hex and as characters for
// --trace, 64 characters per row (a CR LF pair ends the row) for
// --trace-ascii.
void dump(const char *stamp, const char *title, FILE *out,
          const unsigned char *data, size_t size, bool text_only) {
  const size_t width = text_only ? 64 : 16;
  plix_mfprintf(out, "%s%s, %zd bytes (0x%zx)\n", stamp, title, size, size);
  for (size_t i = 0; i < size;) {
    plix_mfprintf(out, "%04zx: ", i);
    if (!text_only) {
      for (size_t c = 0; c < width; c++) {
        if (i + c < size)
          plix_mfprintf(out, "%02x ", data[i + c]);
        else
          fputs("   ", out);
      }
    }
    size_t next = i + width;
    for (size_t c = 0; c < width && i + c < size; c++) {
      const unsigned char byte = data[i + c];
      if (text_only && byte == 0x0d && i + c + 1 < size &&
          data[i + c + 1] == 0x0a) {
        next = i + c + 2;  // the row ends with the pair, which is not shown
        break;
      }
      fputc(byte >= 0x20 && byte <= 0x7f ? byte : '.', out);
    }
    fputc('\n', out);
    i = next;
  }
  fflush(out);
}

}  // namespace

void set_trace_clock(void (*now)(struct timeval *)) {
  trace_clock = now ? now : real_clock;
}

void reset_trace_state() {
  inside_line = false;
  data_noted = false;
}

int tool_debug_callback(PLIX *, plix_debugkind kind, char *data, size_t size,
                        void *userdata) {
  ToolConfig *config = static_cast<ToolConfig *>(userdata);

  char stamp[40] = "";
  if (config->trace_time) {
    struct timeval now;
    trace_clock(&now);
    time_t seconds = now.tv_sec;
    struct tm parts;
    if (localtime_r(&seconds, &parts))
      plix_msnprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%06ld ",
                     parts.tm_hour, parts.tm_min, parts.tm_sec,
                     static_cast<long>(now.tv_usec));
  }

  FILE *out = trace_output(config);
  if (!out) {
    warn(config, "Failed to create/open output");
    return 0;
  }

  if (config->trace_type == kTracePlain) {
    plain_trace(config, out, stamp, kind, data, size);
    return 0;
  }

  if (kind == PLIXDEBUG_TEXT) {
    plix_mfprintf(out, "%s== Info: ", stamp);
    fwrite(data, 1, size, out);
  } else if (kind > PLIXDEBUG_TEXT && kind < kKinds) {
    dump(stamp, kTitles[kind], out, reinterpret_cast<unsigned char *>(data),
         size, config->trace_type == kTraceAscii);
  }
  return 0;
}
