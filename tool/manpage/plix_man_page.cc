// Completes the program's manual page: copies plix.1 and puts, in place of
// the line ".\" @EXIT_STATUS_LIST@", one item per exit status plix can
// return: every result code of PLIX_RESULT_LIST (the list the library's
// result enumeration and texts are made from) with its text, and the
// statuses the program gives of its own. Run by the build:
//
//   plix_man_page INPUT OUTPUT

#include <cstdio>
#include <cstring>
#include <string>

#include "plix/lists.h"

namespace {

constexpr char kMarker[] = ".\\\" @EXIT_STATUS_LIST@";

struct Status {
  int code;
  const char *name;  // PLIXE_ name, or null for the program's own
  const char *text;
};

#define PLIX_STATUS_(name, code, text) {code, #name, text},
constexpr Status kResults[] = {PLIX_RESULT_LIST(PLIX_STATUS_)};
#undef PLIX_STATUS_

// What the program itself means by some statuses, besides the library's
// result of the same number.
constexpr Status kProgramMeanings[] = {
    {2, nullptr,
     "Also: bad use of the command line (an unknown, ambiguous or badly "
     "used option, no URL), a library that cannot be started, an "
     "output name template that cannot be filled, or, with -Z, several "
     "transfers that would write to standard output."},
    {4, nullptr,
     "Options that ask for different requests (-d, -F, -G, -I) were "
     "combined."},
    {23, nullptr,
     "Also: the output file or its directories could not be created or "
     "opened, a remote file name was needed and missing, or binary data "
     "was kept off a terminal."},
    {26, nullptr, "Also: the upload file could not be opened or examined."},
    {27, nullptr, "Also: memory ran out in the program."},
};

// Text for a troff line: backslashes as \e, dashes as \-.
std::string roff(const char *text) {
  std::string out;
  for (const char *p = text; *p; p++) {
    if (*p == '\\')
      out += "\\e";
    else if (*p == '-')
      out += "\\-";
    else
      out += *p;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

void write_list(FILE *out) {
  for (int code = 1; code < 1000; code++) {
    const Status *result = nullptr;
    const Status *meaning = nullptr;
    for (const Status &s : kResults)
      if (s.code == code) result = &s;
    for (const Status &s : kProgramMeanings)
      if (s.code == code) meaning = &s;
    if (!result && !meaning) continue;
    fprintf(out, ".TP\n.B %d\n", code);
    if (result) {
      std::string text = roff(result->text);
      if (text.back() != '.' && text.back() != ')') text += '.';
      fprintf(out, "%s (PLIXE_%s)\n", text.c_str(), result->name);
    }
    if (meaning) fprintf(out, "%s%s\n", result ? ".br\n" : "",
                         roff(meaning->text).c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: plix_man_page INPUT OUTPUT\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  FILE *out = fopen(argv[2], "w");
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  bool replaced = false;
  char line[4096];
  while (fgets(line, sizeof line, in)) {
    if (!strncmp(line, kMarker, sizeof kMarker - 1)) {
      write_list(out);
      replaced = true;
    } else {
      fputs(line, out);
    }
  }
  fclose(in);
  if (fclose(out) || !replaced) {
    fprintf(stderr, "%s: %s\n", argv[2],
            replaced ? "cannot be written" : "no exit status marker in the page");
    return 1;
  }
  return 0;
}
