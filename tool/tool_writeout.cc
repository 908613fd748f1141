// The write-out report: the variable table and the format scanner.

#include "tool_writeout.h"

#include <cstring>

#include "plix/mprintf.h"
#include "tool_text.h"

namespace {

// How a variable's value is printed.
enum class Shape {
  kText,  // the text, when there is one
  kCode,  // "%03ld"
  kLong,  // "%ld"
  kTime,  // "%.3f" (seconds, or bytes per second for the speeds)
  kSize,  // "%.0f"
  kHttpVersion,  // "1.0", "1.1" or "2" from 10, 11 or 20
};

// Ties a name to an info id and a print shape. The shape also decides which C type print_value
// hands the reader, so it must agree with the id's type: char * for kText, double for kTime and
// kSize, long for the rest. A mismatch would make the reader write the wrong type through the void
// pointer.
struct Variable {
  const char *name;
  PLIXINFO info;
  Shape shape;
};

// Looked up in this order, the first match (ignoring case) wins.
constexpr Variable kVariables[] = {
    {"url_effective", PLIXINFO_URL_EFFECTIVE, Shape::kText},
    {"http_code", PLIXINFO_HTTP_CODE, Shape::kCode},
    {"response_code", PLIXINFO_HTTP_CODE, Shape::kCode},
    {"http_connect", PLIXINFO_HTTP_CONNECT, Shape::kCode},
    {"time_total", PLIXINFO_TIME_TOTAL, Shape::kTime},
    {"time_namelookup", PLIXINFO_TIME_NAMELOOKUP, Shape::kTime},
    {"time_connect", PLIXINFO_TIME_CONNECT, Shape::kTime},
    {"time_appconnect", PLIXINFO_TIME_APPCONNECT, Shape::kTime},
    {"time_pretransfer", PLIXINFO_TIME_PRETRANSFER, Shape::kTime},
    {"time_starttransfer", PLIXINFO_TIME_STARTTRANSFER, Shape::kTime},
    {"size_header", PLIXINFO_SIZE_HEADER, Shape::kLong},
    {"size_request", PLIXINFO_SIZE_REQUEST, Shape::kLong},
    {"size_download", PLIXINFO_SIZE_DOWNLOAD, Shape::kSize},
    {"size_upload", PLIXINFO_SIZE_UPLOAD, Shape::kSize},
    {"speed_download", PLIXINFO_SPEED_DOWNLOAD, Shape::kTime},
    {"speed_upload", PLIXINFO_SPEED_UPLOAD, Shape::kTime},
    {"content_type", PLIXINFO_CONTENT_TYPE, Shape::kText},
    {"num_connects", PLIXINFO_NUM_CONNECTS, Shape::kLong},
    {"time_redirect", PLIXINFO_TIME_REDIRECT, Shape::kTime},
    {"num_redirects", PLIXINFO_NUM_REDIRECTS, Shape::kLong},
    {"ftp_entry_path", PLIXINFO_FTP_ENTRY_PATH, Shape::kText},
    {"redirect_url", PLIXINFO_REDIRECT_URL, Shape::kText},
    {"ssl_verify_result", PLIXINFO_SSL_VERIFY_RESULT, Shape::kLong},
    {"http_version", PLIXINFO_HTTP_VERSION, Shape::kHttpVersion},
};

// The name points into the format string and ends at the closing brace, not at a null, so the
// length is compared first. That also rules out prefixes: "time" does not match "time_total".
const Variable *find_variable(const char *name, size_t length) {
  for (const Variable &v : kVariables) {
    if (strlen(v.name) == length && ascii_nequal(v.name, name, length))
      return &v;
  }
  return nullptr;
}

// Prints nothing when the reader fails, so a variable without a value leaves a gap in the report
// instead of an error.
void print_value(const Variable &v, WriteOutInfoReader reader, void *context,
                 FILE *out) {
  switch (v.shape) {
    case Shape::kText: {
      char *text = nullptr;
      // A successful query may still leave the text null, which fputs must not be given.
      if (reader(context, v.info, &text) == PLIXE_OK && text)
        fputs(text, out);
      break;
    }
    case Shape::kHttpVersion: {
      long number = 0;
      if (reader(context, v.info, &number) == PLIXE_OK) {
        if (number % 10)
          plix_mfprintf(out, "%ld.%ld", number / 10, number % 10);
        else
          plix_mfprintf(out, "%ld", number / 10);
      }
      break;
    }
    case Shape::kCode:
    case Shape::kLong: {
      long number = 0;
      // With kCode a 0 comes out as "000", while kLong prints it as "0".
      if (reader(context, v.info, &number) == PLIXE_OK)
        plix_mfprintf(out, v.shape == Shape::kCode ? "%03ld" : "%ld", number);
      break;
    }
    case Shape::kTime:
    case Shape::kSize: {
      double number = 0;
      if (reader(context, v.info, &number) == PLIXE_OK)
        plix_mfprintf(out, v.shape == Shape::kTime ? "%.3f" : "%.0f", number);
      break;
    }
  }
}

// Casts the context back to a handle, so it must be paired with a PLIX * as ourWriteOut does.
PLIXcode handle_reader(void *context, PLIXINFO info, void *value) {
  return plix_easy_getinfo(static_cast<PLIX *>(context), info, value);
}

}  // namespace

// Scans the format once from left to right. Values are written straight to out and not scanned
// again, so a "%" or backslash inside one stays literal.
void write_out_report(const char *format, WriteOutInfoReader reader,
                      void *context, FILE *out, FILE *errors) {
  const char *p = format;
  while (*p) {
    if (*p == '%' || *p == '\\') {
      // Past this check p[1] is a real character, so the steps of two below cannot jump over the
      // terminating null.
      if (!p[1]) {  // a lone "%" or backslash at the very end
        fputc(*p, out);
        break;
      }
    }
    if (p[0] == '%') {
      if (p[1] == '%') {
        fputc('%', out);
      } else if (p[1] == '{' && strchr(p + 2, '}')) {
        const char *name = p + 2;
        const char *close = strchr(name, '}');
        // For "%{http_code}" this is 9. An empty "%{}" gives 0, matches no table entry and is
        // reported as unknown.
        const size_t length = static_cast<size_t>(close - name);
        const Variable *v = find_variable(name, length);
        if (v) {
          print_value(*v, reader, context, out);
        } else {
          fputs("plix: unknown --write-out variable: '", errors);
          fwrite(name, 1, length, errors);
          fputs("'\n", errors);
        }
        // Resumes after the brace; the continue skips the step of two meant for two-character
        // sequences.
        p = close + 1;
        continue;
      } else {
        // Also reached by "%{" with no closing brace: both characters are printed and the rest
        // follows as plain text.
        fputc('%', out);
        fputc(p[1], out);
      }
      p += 2;
    } else if (p[0] == '\\') {
      switch (p[1]) {
        case 'r':
          fputc('\r', out);
          break;
        case 'n':
          fputc('\n', out);
          break;
        case 't':
          fputc('\t', out);
          break;
        default:
          // An unrecognized escape keeps its backslash. A double backslash is consumed as one pair
          // and printed as two, so an "n" after it stays a plain letter.
          fputc('\\', out);
          fputc(p[1], out);
          break;
      }
      p += 2;
    } else {
      fputc(*p++, out);
    }
  }
  fflush(out);
}

void ourWriteOut(PLIX *handle, const char *format) {
  write_out_report(format, handle_reader, handle, stdout, stderr);
}
