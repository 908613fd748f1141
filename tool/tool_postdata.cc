// POST data pieces and their joining.

#include "tool_postdata.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "plix/plix.h"
#include "tool_config.h"
#include "tool_msgs.h"
#include "tool_readfile.h"

namespace {

// Turns one data argument into a piece and joins it to config->post_fields with "&". Plain text,
// file contents and escaped content take separate routes, but all end in append_piece, which alone
// writes post_fields and post_field_size. A negative post_field_size means the body is text
// measured by strlen. An unreadable file still adds an empty piece after a warning, while a failed
// allocation leaves the body as it was.
void warn_unreadable(ToolConfig *config, const char *name) {
  warn(config,
       "Couldn't read data from file \"%s\", this makes an empty POST.\n",
       name);
}

// The length of the body joined so far: binary pieces may hold zero bytes,
// so once one took part the recorded size is the only true length.
size_t joined_length(const ToolConfig *config) {
  if (!config->post_fields) return 0;
  // Zero counts as a recorded size: an empty binary piece leaves a non-null body of size 0.
  if (config->post_field_size >= 0)
    return static_cast<size_t>(config->post_field_size);
  return strlen(config->post_fields);
}

// Joins one piece to post_fields. A binary piece, or a body that already
// holds one, makes post_field_size the joined length.
OptionError append_piece(ToolConfig *config, const char *piece, size_t length,
                         bool binary) {
  const bool first = config->post_fields == nullptr;
  const size_t old_length = joined_length(config);
  // Body "a=1" plus piece "b=2" gives 3 + 1 + 3 = 7, with one more byte allocated for the
  // terminator. An empty first piece still counts as a body, so "x" after it gives "&x".
  const size_t total = first ? length : old_length + 1 + length;
  char *joined = static_cast<char *>(malloc(total + 1));
  if (!joined) return OPTERR_NO_MEMORY;
  size_t at = 0;
  if (!first) {
    memcpy(joined, config->post_fields, old_length);
    joined[old_length] = '&';
    at = old_length + 1;
  }
  if (length) memcpy(joined + at, piece, length);
  joined[total] = '\0';

  // Once a size is recorded, later text pieces must update it too: 5 binary bytes and then "ab"
  // make it 8.
  const bool sized = binary || config->post_field_size >= 0;
  free(config->post_fields);
  config->post_fields = joined;
  if (sized) config->post_field_size = static_cast<plix_off_t>(total);
  return OPTERR_OK;
}

// --data-urlencode: "name=content", "=content", "name@file", "@file" or
// plain content.
OptionError add_urlencoded(ToolConfig *config, const char *argument) {
  const char *equals = strchr(argument, '=');
  // An equals sign wins over "@": "a=b@c" is content "b@c" named "a", and no file is opened.
  const char *at = equals ? nullptr : strchr(argument, '@');
  const char *name = argument;
  size_t name_length = 0;
  const char *content = argument;
  size_t content_length = 0;
  FileBytes file{};

  if (equals) {
    name_length = static_cast<size_t>(equals - argument);
    content = equals + 1;
    content_length = strlen(content);
  } else if (at) {
    name_length = static_cast<size_t>(at - argument);
    FILE *stream = open_argument_file(at + 1);
    if (!stream) {
      warn_unreadable(config, argument);
    } else {
      bool read = read_all_bytes(stream, &file);
      close_argument_file(stream);
      if (!read) return OPTERR_NO_MEMORY;
    }
    content = file.data;
    content_length = file.length;
  } else {
    content_length = strlen(content);
  }

  OptionError result = OPTERR_OK;
  // After a failed open content is null, so this test has to come before the escaper. The name is
  // dropped as well.
  if (at && content_length == 0) {
    // An empty or unreadable file gives an empty piece.
    result = append_piece(config, "", 0, false);
  } else if (content_length > static_cast<size_t>(INT_MAX)) {
    result = OPTERR_NO_MEMORY;  // beyond what the escaper can measure
  } else {
    const int escape_length = static_cast<int>(content_length);
    char *escaped =
        config->easy_handle
            ? plix_easy_escape(config->easy_handle, content, escape_length)
            : plix_escape(content, escape_length);
    if (!escaped) {
      result = OPTERR_NO_MEMORY;
    } else if (name_length) {
      // The precision ends the name at its separator, since it is not terminated there. Only the
      // content is escaped.
      char *piece = plix_maprintf("%.*s=%s", static_cast<int>(name_length),
                                  name, escaped);
      result = piece ? append_piece(config, piece, strlen(piece), false)
                     : OPTERR_NO_MEMORY;
      plix_free(piece);
    } else {
      // "=content" also arrives here, so its equals sign is not sent.
      result = append_piece(config, escaped, strlen(escaped), false);
    }
    plix_free(escaped);
  }
  // content may point into this buffer, so it is freed only after the escaping.
  free(file.data);
  return result;
}

}  // namespace

OptionError add_post_data(ToolConfig *config, PostDataKind kind,
                          const char *argument) {
  if (kind == PostDataKind::kUrlEncode)
    return add_urlencoded(config, argument);

  // Without "@" the argument is a C string, so even --data-binary adds it as text.
  if (argument[0] != '@')
    return append_piece(config, argument, strlen(argument), false);

  const char *name = argument + 1;
  FILE *stream = open_argument_file(name);
  if (!stream) {
    warn_unreadable(config, name);
    return append_piece(config, "", 0, kind == PostDataKind::kBinary);
  }
  FileBytes file{};
  bool read = read_all_bytes(stream, &file);
  close_argument_file(stream);
  if (!read) return OPTERR_NO_MEMORY;

  OptionError result;
  if (kind == PostDataKind::kBinary) {
    result = append_piece(config, file.data, file.length, true);
  } else {
    // "a\r\nb\n" becomes "ab". Zero bytes are cut out too, so strlen gives the true length.
    char *text = join_cut_lines(file.data, file.length);
    result = text ? append_piece(config, text, strlen(text), false)
                  : OPTERR_NO_MEMORY;
    free(text);
  }
  free(file.data);
  return result;
}
