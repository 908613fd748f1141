// Warning and hint printers.

#include "tool_msgs.h"

#include <cstdarg>
#include <cstring>

#include "plix/mprintf.h"
#include "tool_config.h"
#include "tool_text.h"

namespace {

constexpr char kWarnPrefix[] = "Warning: ";
constexpr size_t kWarnPrefixLength = sizeof(kWarnPrefix) - 1;
constexpr size_t kWarnWidth = 79 - kWarnPrefixLength;  // 70 characters
constexpr size_t kWarnBufferSize = 256;

}  // namespace

void warn(ToolConfig *config, const char *format, ...) {
  if (config->mute) return;

  char buffer[kWarnBufferSize];
  buffer[0] = '\0';
  va_list args;
  va_start(args, format);
  plix_mvsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // The formatter may report more than it stored when it ran out of room;
  // only what is in the buffer counts.
  buffer[sizeof(buffer) - 1] = '\0';
  size_t remaining = strlen(buffer);

  FILE *stream = config->error_stream ? config->error_stream : stderr;
  const char *text = buffer;
  while (remaining) {
    fputs(kWarnPrefix, stream);
    if (remaining <= kWarnWidth) {
      fwrite(text, 1, remaining, stream);
      break;
    }
    // Break after the last blank among the first kWarnWidth characters; a
    // blank at the very start does not count, as it would give an empty
    // line.
    size_t cut = kWarnWidth - 1;
    while (cut > 0 && !ascii_space(text[cut])) cut--;
    if (cut == 0) cut = kWarnWidth - 1;
    size_t piece = cut + 1;
    fwrite(text, 1, piece, stream);
    fputs("\n", stream);
    text += piece;
    remaining -= piece;
  }
}

void help_hint(FILE *stream, const char *format, ...) {
  if (format) {
    va_list args;
    va_start(args, format);
    fputs("plix: ", stream);
    plix_mvfprintf(stream, format, args);
    va_end(args);
  }
  fputs("plix: try 'plix --help' or 'plix --manual' for more information\n",
        stream);
}
