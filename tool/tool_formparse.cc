// Parsing of -F / --form-string arguments into FormFields.

#include "tool_formparse.h"

#include <cstdlib>
#include <cstring>

#include "tool_config.h"
#include "tool_msgs.h"
#include "tool_text.h"

namespace {

constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxTypePartLength = 127;

FILE *error_stream(ToolConfig *config) {
  return config->error_stream ? config->error_stream : stderr;
}

char *copy_span(const char *start, const char *end) {
  return strndup(start, static_cast<size_t>(end - start));
}

// Whether [start, end) holds a carriage return or line feed: in a name,
// file name or content type it would end the part's header line early.
bool has_line_break(const char *start, const char *end) {
  for (const char *p = start; p < end; p++)
    if (*p == '\r' || *p == '\n') return true;
  return false;
}

// Reads "major/minor" at *p: up to 127 characters other than "/", a "/",
// then up to 127 characters other than ";", "," and line feed, neither part
// empty. On success returns the copy and moves *p past it; null otherwise
// (*out_of_memory tells the two failures apart).
char *read_content_type(const char **p, bool *out_of_memory) {
  *out_of_memory = false;
  const char *start = *p;
  const char *q = start;
  while (*q && *q != '/' && static_cast<size_t>(q - start) < kMaxTypePartLength)
    q++;
  if (q == start || *q != '/') return nullptr;
  q++;
  const char *minor = q;
  while (*q && *q != ';' && *q != ',' && *q != '\n' &&
         static_cast<size_t>(q - minor) < kMaxTypePartLength)
    q++;
  if (q == minor || has_line_break(start, q)) return nullptr;
  char *type = copy_span(start, q);
  if (!type) {
    *out_of_memory = true;
    return nullptr;
  }
  *p = q;
  return type;
}

// Appends one file to the field's list. Returns false when memory runs out
// (the file's strings are then freed).
bool push_file(FormField *field, FormFile *file) {
  FormFile *grown = static_cast<FormFile *>(
      realloc(field->files, (field->file_count + 1) * sizeof(FormFile)));
  if (!grown) {
    free(file->path);
    free(file->content_type);
    free(file->shown_name);
    return false;
  }
  field->files = grown;
  field->files[field->file_count++] = *file;
  return true;
}

// "@file;type=a/b;filename=x,file2...": the list of files of one part.
int parse_file_list(ToolConfig *config, const char *p, FormField *field) {
  for (;;) {
    FormFile file{};
    const char *start = p;
    while (*p && *p != ';' && *p != ',') p++;
    file.path = copy_span(start, p);
    bool failed = file.path == nullptr;

    while (!failed && *p == ';') {
      const char *q = p + 1;
      while (ascii_space(*q)) q++;
      if (ascii_nequal(q, "type=", 5)) {
        q += 5;
        bool out_of_memory = false;
        char *type = read_content_type(&q, &out_of_memory);
        if (!type) {
          free(file.path);
          free(file.content_type);
          free(file.shown_name);
          if (out_of_memory) {
            warn(config, "Error building form post!\n");
            return kFormBadFileList;
          }
          warn(config, "Illegally formatted content-type field!\n");
          return kFormBadContentType;
        }
        free(file.content_type);
        file.content_type = type;
        p = q;
      } else if (ascii_nequal(q, "filename=", 9)) {
        q += 9;
        const char *end = q;
        while (*end && *end != ';' && *end != ',') end++;
        if (has_line_break(q, end)) {
          free(file.path);
          free(file.content_type);
          free(file.shown_name);
          warn(config, "Illegal line break in form filename!\n");
          return kFormBadFileList;
        }
        free(file.shown_name);
        file.shown_name = copy_span(q, end);
        failed = file.shown_name == nullptr;
        p = end;
      } else {
        // Not a modifier this parser knows: the rest of this file's
        // modifiers is passed over.
        while (*p && *p != ',') p++;
      }
    }
    if (failed || !push_file(field, &file)) {
      if (failed) {
        free(file.path);
        free(file.content_type);
        free(file.shown_name);
      }
      warn(config, "Error building form post!\n");
      return kFormBadFileList;
    }
    if (*p != ',') return kFormOk;
    p++;
  }
}

}  // namespace

int parse_form_spec(ToolConfig *config, const char *text, bool literal,
                    FormField *field) {
  const char *equals = text;
  while (*equals && *equals != '=' &&
         static_cast<size_t>(equals - text) < kMaxNameLength)
    equals++;
  if (equals == text || *equals != '=') {
    warn(config, "Illegally formatted input field!\n");
    return kFormBadField;
  }
  if (has_line_break(text, equals)) {
    warn(config, "Illegal line break in form field name!\n");
    return kFormBadField;
  }
  field->name = copy_span(text, equals);
  const char *content = equals + 1;
  if (!field->name) {
    fputs("out of memory\n", error_stream(config));
    return kFormBadField;
  }

  if (!literal && content[0] == '@')
    return parse_file_list(config, content + 1, field);

  const char *value_end = content + strlen(content);
  if (!literal) {
    const char *type = strstr(content, ";type=");
    if (type) {
      value_end = type;
      if (strpbrk(type + 6, "\r\n")) {
        warn(config, "Illegally formatted content-type field!\n");
        return kFormBadContentType;
      }
      field->content_type = strdup(type + 6);
      if (!field->content_type) {
        warn(config, "plix_formadd failed!\n");
        return kFormAddValueFailed;
      }
    }
    if (content[0] == '<') {
      field->value_from_file = true;
      content++;
    }
  }
  field->value = copy_span(content, value_end);
  if (!field->value) {
    if (field->value_from_file) {
      warn(config, "plix_formadd failed, possibly the file %s is bad!\n",
           content);
      return kFormBadValueFile;
    }
    warn(config, "plix_formadd failed!\n");
    return kFormAddValueFailed;
  }
  return kFormOk;
}

void release_form_field(FormField *field) {
  free(field->name);
  for (size_t i = 0; i < field->file_count; i++) {
    free(field->files[i].path);
    free(field->files[i].content_type);
    free(field->files[i].shown_name);
  }
  free(field->files);
  free(field->value);
  free(field->content_type);
  *field = FormField{};
}

// The one place where a parsed field reaches the library's form builder:
// one plix_formadd call with the name and either an option array of the
// files (each with its content type and shown name), or the value (as a
// file's contents when value_from_file) with its content type.
int add_form_part(ToolConfig *config, const FormField &field,
                  plix_httppost **head, plix_httppost **tail) {
  if (field.files) {
    // Up to three pairs per file, and the end mark.
    plix_forms *forms = static_cast<plix_forms *>(
        malloc((field.file_count * 3 + 1) * sizeof(plix_forms)));
    if (!forms) {
      fputs("Error building form post!\n", error_stream(config));
      return kFormNoArray;
    }
    size_t n = 0;
    for (size_t i = 0; i < field.file_count; i++) {
      const FormFile &file = field.files[i];
      forms[n++] = {PLIXFORM_FILE, file.path};
      if (file.content_type)
        forms[n++] = {PLIXFORM_CONTENT_TYPE, file.content_type};
      if (file.shown_name) forms[n++] = {PLIXFORM_FILENAME, file.shown_name};
    }
    forms[n] = {PLIXFORM_END, nullptr};
    PLIXFORMcode added = plix_formadd(head, tail, PLIXFORM_NAME, field.name,
                                      PLIXFORM_ARRAY, forms, PLIXFORM_END);
    free(forms);
    if (added != PLIX_FORMADD_OK) {
      warn(config, "plix_formadd failed!\n");
      return kFormAddFailed;
    }
    return kFormOk;
  }

  const PLIXformoption value_option =
      field.value_from_file ? PLIXFORM_FILE_CONTENT : PLIXFORM_CONTENTS;
  PLIXFORMcode added =
      field.content_type
          ? plix_formadd(head, tail, PLIXFORM_NAME, field.name, value_option,
                         field.value, PLIXFORM_CONTENT_TYPE, field.content_type,
                         PLIXFORM_END)
          : plix_formadd(head, tail, PLIXFORM_NAME, field.name, value_option,
                         field.value, PLIXFORM_END);
  if (added == PLIX_FORMADD_OK) return kFormOk;
  if (field.value_from_file) {
    warn(config, "plix_formadd failed, possibly the file %s is bad!\n",
         field.value);
    return kFormBadValueFile;
  }
  warn(config, "plix_formadd failed!\n");
  return kFormAddValueFailed;
}

int parse_form_field(ToolConfig *config, const char *text,
                     plix_httppost **head, plix_httppost **tail,
                     bool literal) {
  FormField field{};
  int result = parse_form_spec(config, text, literal, &field);
  if (result == kFormOk) result = add_form_part(config, field, head, tail);
  release_form_field(&field);
  return result;
}
