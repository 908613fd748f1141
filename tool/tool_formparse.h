#ifndef PLIX_TOOL_FORMPARSE_H
#define PLIX_TOOL_FORMPARSE_H
// The -F and --form-string argument syntax: "name=value", "name=<file",
// "name=@file;type=a/b;filename=shown,file2" and ";type=" on a value. The
// parser turns one argument into a FormField, the intermediate form that
// add_form_part() hands to the library's form builder. Called by the option
// parser; a FormField owns its strings (release_form_field).

#include <cstddef>

struct ToolConfig;
struct plix_httppost;

// One file of an "@" list with its modifiers.
struct FormFile {
  char *path;
  char *content_type;  // null when no ";type=" was given
  char *shown_name;    // null when no ";filename=" was given
};

// One parsed form field.
struct FormField {
  char *name;
  // "@" content: the files of the part (file_count of them).
  FormFile *files;
  size_t file_count;
  // Other content: the value, or with value_from_file the name of the file
  // whose contents are the value ("<" content).
  char *value;
  bool value_from_file;
  char *content_type;  // ";type=" of a value; null when none
};

// Error numbers of form parsing; 0 is success.
enum FormError {
  kFormOk = 0,
  kFormBadField = 1,         // no "name=" at the start, or no memory
  kFormBadContentType = 2,   // a ";type=" that is not "major/minor"
  kFormBadFileList = 3,      // a file of the list could not be recorded
  kFormNoArray = 4,          // the option array could not be made
  kFormAddFailed = 5,        // the form builder refused a file list
  kFormBadValueFile = 6,     // the form builder refused a "<" file
  kFormAddValueFailed = 7,   // the form builder refused a value
};

// Parses text into *field (which the caller zero-fills and later releases
// with release_form_field, also after a failure). With literal set (for
// --form-string) the content is taken as it stands: no "@", "<" or
// ";type=". Warns about what is wrong and returns a FormError.
int parse_form_spec(ToolConfig *config, const char *text, bool literal,
                    FormField *field);

// Frees the strings of a field and zero-fills it.
void release_form_field(FormField *field);

// Hands a parsed field to the form builder, appending the part to the list
// at *head / *tail. Returns a FormError.
int add_form_part(ToolConfig *config, const FormField &field,
                  plix_httppost **head, plix_httppost **tail);

// parse_form_spec followed by add_form_part: one -F / --form-string
// argument. Returns a FormError.
int parse_form_field(ToolConfig *config, const char *text,
                     plix_httppost **head, plix_httppost **tail,
                     bool literal);

#endif  // PLIX_TOOL_FORMPARSE_H
