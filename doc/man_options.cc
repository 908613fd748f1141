// Writes the manual page plix_options(3): every option of plix_easy_setopt
// with its number, argument type, default, the ownership of its argument
// and the protocols it acts on. The option names and numbers come from
// PLIX_OPTION_LIST, the same list the header's enumeration is made from;
// the words come from option_docs.h. Run by the build:
//
//   plix_man_options VERSION FILE
//
// Fails, naming them, when an option has no documentation or an entry of
// the documentation names no option.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "option_docs.h"
#include "plix/lists.h"

namespace {

// Checks the option list and the documentation table against each other by name, then prints one
// manual entry per option. The check in main runs both ways, through find_doc and is_option, and
// must pass before write_page, which relies on each lookup succeeding. Type and ownership are
// worked out from an option's number, with the documented argument wording deciding between copied
// and kept pointers. Documentation strings go through roff before they are printed, so that troff
// shows them literally.
struct OptionId {
  const char *name;
  long id;
};

// Turns a list entry such as (FOO, 10002) into {"FOO", 10002}. The name has no PLIXOPT_ prefix, so
// entries in kOptionDocs must be spelled without it too; the prefix is added on printing.
#define PLIX_OPTION_ID_(name, id) {#name, id},
constexpr OptionId kOptionIds[] = {PLIX_OPTION_LIST(PLIX_OPTION_ID_)};
#undef PLIX_OPTION_ID_

// Linear search by exact, case-sensitive name. The first match wins if a name is repeated, and
// null means there is no entry.
const OptionDoc *find_doc(const char *name) {
  for (const OptionDoc &doc : kOptionDocs)
    if (!strcmp(doc.name, name)) return &doc;
  return nullptr;
}

bool is_option(const char *name) {
  for (const OptionId &option : kOptionIds)
    if (!strcmp(option.name, name)) return true;
  return false;
}

// Text for a troff line: backslashes doubled as \e, and a leading dot or
// quote kept from being read as a request.
std::string roff(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A text such as ".netrc" becomes "\&.netrc": the zero-width \& moves the dot away from the
  // start of the line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// The first letter in upper case and a full stop at the end.
std::string sentence(const char *text) {
  std::string out = text;
  // The cast matters because toupper is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes. Empty text stays empty.
  if (!out.empty()) out[0] = static_cast<char>(toupper((unsigned char)out[0]));
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

// The number alone fixes the type: 9999 is a long, 10000 an object pointer, 20000 a function
// pointer and 30000 a plix_off_t. ownership_of and the fixed text in write_page repeat these
// limits, so change all three together.
const char *type_of(long id) {
  if (id < 10000) return "long";
  if (id < 20000) return "object pointer";
  if (id < 30000) return "function pointer";
  return "plix_off_t";
}

const char *ownership_of(long id, const OptionDoc &doc) {
  if (id < 10000 || id >= 30000) return "a number, taken by value";
  if (id >= 20000) return "a function of the application";
  // Only ids from 10000 to 19999 get here. The number cannot tell a copied text from a kept
  // pointer, so the wording of the argument in option_docs.h decides, and rewording it can change
  // the ownership printed.
  if (strstr(doc.argument, "text") || strstr(doc.argument, "copied"))
    return "copied: the library keeps its own copy, so the application "
           "may free or reuse its text as soon as the call returns; NULL "
           "unsets it";
  return "not copied: the pointer is kept as it is and stays the "
         "application's, which must keep it valid while the handle uses "
         "it and free it afterwards";
}

void write_page(FILE *out, const char *version) {
  // This whole literal is a format string whose only argument is version, so a percent sign added
  // to the text must be doubled.
  fprintf(out,
          ".TH PLIX_OPTIONS 3 \"\" \"libplix %s\" \"libplix manual\"\n"
          ".SH NAME\n"
          "plix_options \\- the options of plix_easy_setopt\n"
          ".SH SYNOPSIS\n"
          ".nf\n"
          ".B #include <plix/plix.h>\n"
          ".PP\n"
          ".BI \"PLIXcode plix_easy_setopt(PLIX *\" handle \", PLIXoption "
          "\" option \", \" argument \");\"\n"
          ".fi\n"
          ".SH DESCRIPTION\n"
          "Each option is set on one easy handle with one argument, whose "
          "C type is fixed by the option's number:\n"
          ".TP\n"
          ".B 0 to 9999\n"
          "a\n"
          ".BR long ;\n"
          "a yes/no option takes 1L or 0L (a plain 1 is an int and must be "
          "cast).\n"
          ".TP\n"
          ".B 10000 to 19999\n"
          "an object pointer: a text, a string list (plix_slist(3)), a "
          "form (plix_formadd(3)), a stream or a pointer of the "
          "application.\n"
          ".TP\n"
          ".B 20000 to 29999\n"
          "a function pointer.\n"
          ".TP\n"
          ".B 30000 and up\n"
          "a\n"
          ".BR plix_off_t ,\n"
          "a 64\\-bit offset; pass a value of that type.\n"
          ".PP\n"
          "Texts are copied by the library. Every other pointer (lists, "
          "forms, streams, buffers, user pointers) is kept as it is and "
          "stays the application's; it must stay valid as long as the "
          "handle may use it.\n"
          "Options keep their values from one transfer of a handle to the "
          "next;\n"
          ".BR plix_easy_reset (3)\n"
          "restores the defaults.\n"
          "Protocols \"all\" means the option acts on every transfer; TLS "
          "means HTTPS and FTPS.\n"
          ".SH RETURN VALUE\n"
          ".B PLIXE_OK\n"
          "when the option was stored;\n"
          ".B PLIXE_INIT_FAILED\n"
          "for an unknown option or a value it refuses;\n"
          ".B PLIXE_NO_MEMORY\n"
          "when a copy could not be made.\n"
          ".SH OPTIONS\n",
          version);
  for (const OptionId &option : kOptionIds) {
    // Dereferenced without a test because main has already stopped if any option lacks an entry.
    const OptionDoc &doc = *find_doc(option.name);
    fprintf(out, ".TP\n.BR PLIXOPT_%s \" (%ld)\"\n", option.name, option.id);
    // sentence must run before roff, which may put \& in front and so hide the first letter from
    // capitalisation.
    fprintf(out, "%s\n", roff(sentence(doc.text)).c_str());
    fprintf(out, ".br\nType: %s; argument: %s.\n", type_of(option.id),
            roff(doc.argument).c_str());
    fprintf(out, ".br\nDefault: %s.\n", roff(doc.default_value).c_str());
    fprintf(out, ".br\nOwnership: %s.\n",
            roff(ownership_of(option.id, doc)).c_str());
    fprintf(out, ".br\nProtocols: %s.\n", roff(doc.protocols).c_str());
  }
  fputs(".SH SEE ALSO\n"
        ".BR plix_easy (3),\n"
        ".BR plix_multi (3),\n"
        ".BR plix_share (3),\n"
        ".BR plix_slist (3),\n"
        ".BR plix_formadd (3)\n",
        out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: plix_man_options VERSION FILE\n");
    return 2;
  }
  int problems = 0;
  for (const OptionId &option : kOptionIds)
    if (!find_doc(option.name)) {
      fprintf(stderr, "PLIXOPT_%s has no documentation\n", option.name);
      problems++;
    }
  for (const OptionDoc &doc : kOptionDocs)
    if (!is_option(doc.name)) {
      fprintf(stderr, "documentation for PLIXOPT_%s, which is no option\n",
              doc.name);
      problems++;
    }
  // Stops only after both loops, so one run reports every mismatch, and before fopen, whose "w"
  // mode would empty an existing page.
  if (problems) return 1;
  FILE *out = fopen(argv[2], "w");
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  write_page(out, argv[1]);
  // Buffered output may not be written until the file is closed, so a full disk can first show up
  // here.
  if (fclose(out)) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
