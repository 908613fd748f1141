// Multipart form data: the part list of plix_formadd, the body builder
// that turns it into a chain of items, and the reader that streams the
// chain as an upload.

#include "http/formdata.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "support/memory.h"
#include "support/rand.h"
#include "support/strequal.h"

namespace {

// ---- building the part list ----------------------------------------------

// One part while plix_formadd reads its options. Strings marked owned were
// copied here and are freed with the draft unless a part took them over.
struct Draft {
  // Points to the application's text until make_parts copies it; with PLIXFORM_NAME_PTR it is
  // never copied.
  char* name = nullptr;
  // 0 means that no length was given, and the text is then measured up to its terminating zero.
  // The same holds for contents_length.
  long name_length = 0;
  // Depending on flags this is the contents, a file name, the name announced for a buffer, or the
  // stream pointer.
  char* value = nullptr;
  long contents_length = 0;
  // The bytes stay the application's: neither the draft nor the part copies or frees them.
  char* buffer = nullptr;
  long buffer_length = 0;
  char* content_type = nullptr;
  plix_slist* content_header = nullptr;
  char* show_file_name = nullptr;
  void* userp = nullptr;
  long flags = 0;
  // make_parts clears these flags once a part holds the pointers. A flag left set would make
  // free_drafts release text that the part still uses.
  bool name_owned = false;
  bool value_owned = false;
  bool type_owned = false;
  bool show_owned = false;
  Draft* more = nullptr;  // the draft of the next extra file
};

void free_drafts(Draft* draft) {
  while (draft) {
    Draft* next = draft->more;
    if (draft->name_owned) Plix_cfree(draft->name);
    if (draft->value_owned) Plix_cfree(draft->value);
    if (draft->type_owned) Plix_cfree(draft->content_type);
    if (draft->show_owned) Plix_cfree(draft->show_file_name);
    plix::destroy(draft);
    draft = next;
  }
}

// One option with its value, from the call or from an array.
struct Option {
  int id;
  const char* text;  // pointer values
  long number;       // length values
};

bool is_length(int id) {
  return id == PLIXFORM_NAME_LENGTH || id == PLIXFORM_CONTENTS_LENGTH ||
         id == PLIXFORM_BUFFER_LENGTH;
}

bool is_known(int id) {
  // The id 9 lies inside the range but is refused like an id outside it.
  return (id >= PLIXFORM_NAME && id <= PLIXFORM_END && id != 9) ||
         id == PLIXFORM_STREAM;
}

// Reads options from the call's list and, while one is active, from an
// array (PLIXFORM_END inside an array goes back to the call's list).
class OptionSource {
 public:
  explicit OptionSource(va_list* args) : args_(args) {}

  Option next() {
    Option option{};
    if (array_) {
      const plix_forms& pair = *array_++;
      option.id = pair.option;
      // The end mark closes only the array, and reading goes on in the call's list. The recursion
      // is one level deep, because array_ is null by then.
      if (option.id == PLIXFORM_END) {
        array_ = nullptr;
        return next();
      }
      option.text = pair.value;
      // An array entry has a single pointer field, so a length arrives in it as a pointer and is
      // turned back into a number. Both fields are filled, and read_options uses the one that fits
      // the id.
      option.number = static_cast<long>(reinterpret_cast<std::intptr_t>(pair.value));
      return option;
    }
    option.id = va_arg(*args_, int);
    // An unknown id returns before its value is fetched, because va_arg needs the right type and
    // none is known here. read_options then stops with PLIX_FORMADD_UNKNOWN.
    if (option.id == PLIXFORM_END || !is_known(option.id)) return option;
    if (is_length(option.id)) {
      // The application has to pass lengths as long; a plain int does not match the type read
      // here.
      option.number = va_arg(*args_, long);
    } else if (option.id == PLIXFORM_CONTENT_HEADER) {
      option.text = reinterpret_cast<const char*>(va_arg(*args_, plix_slist*));
    } else if (option.id == PLIXFORM_ARRAY) {
      option.text = reinterpret_cast<const char*>(va_arg(*args_, plix_forms*));
    } else {
      option.text = static_cast<const char*>(va_arg(*args_, void*));
    }
    return option;
  }

  bool in_array() const { return array_ != nullptr; }
  void enter(const plix_forms* array) { array_ = array; }

 private:
  // The caller's own list, advanced by each read; the caller remains responsible for va_end.
  va_list* args_;
  const plix_forms* array_ = nullptr;
};

// The content type announced for a file name; fallback when no ending is
// known.
const char* guess_content_type(const char* file_name, const char* fallback) {
  static const struct {
    const char* ending;
    const char* type;
  } kTypes[] = {
      {".gif", "image/gif"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".txt", "text/plain"}, {".html", "text/html"}, {".xml", "application/xml"},
  };
  if (file_name) {
    const std::size_t length = std::strlen(file_name);
    for (const auto& entry : kTypes) {
      const std::size_t ending = std::strlen(entry.ending);
      // The length test keeps the start of the comparison inside the name. For photo.jpg, 9
      // characters, the 4 of .jpg are compared from offset 5.
      if (length >= ending &&
          Plix_raw_equal(file_name + length - ending, entry.ending))
        return entry.type;
    }
  }
  return fallback ? fallback : "application/octet-stream";
}

// Adds a draft for an extra file after current; null without memory.
Draft* add_draft(Draft* current) {
  Draft* draft = plix::create<Draft>();
  // This overwrites the link, so current must be the last draft of the chain.
  if (draft) current->more = draft;
  return draft;
}

// Reads every option into the draft chain starting at first.
PLIXFORMcode read_options(OptionSource* source, Draft* first) {
  Draft* current = first;
  for (;;) {
    const Option option = source->next();
    const char* text = option.text;
    switch (option.id) {
      case PLIXFORM_END:
        return PLIX_FORMADD_OK;
      case PLIXFORM_ARRAY:
        // OptionSource remembers one array position only, so entering a second array would lose
        // the place in the first.
        if (source->in_array()) return PLIX_FORMADD_NESTED_ARRAY;
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        source->enter(reinterpret_cast<const plix_forms*>(text));
        break;
      case PLIXFORM_NAME_PTR:
      case PLIXFORM_NAME:
        if (current->name) return PLIX_FORMADD_TWICE;
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        // Only the pointer is kept for now. A length option may still follow, so the copy has to
        // wait for make_parts. PLIXFORM_CONTENTS works the same way.
        current->name = const_cast<char*>(text);
        if (option.id == PLIXFORM_NAME_PTR) current->flags |= PLIXPART_NAME_PTR;
        break;
      case PLIXFORM_NAME_LENGTH:
        if (current->name_length) return PLIX_FORMADD_TWICE;
        current->name_length = option.number;
        break;
      case PLIXFORM_CONTENTS_PTR:
      case PLIXFORM_CONTENTS:
        if (current->value) return PLIX_FORMADD_TWICE;
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        current->value = const_cast<char*>(text);
        if (option.id == PLIXFORM_CONTENTS_PTR)
          current->flags |= PLIXPART_CONTENTS_PTR;
        break;
      case PLIXFORM_CONTENTS_LENGTH:
        if (current->contents_length) return PLIX_FORMADD_TWICE;
        current->contents_length = option.number;
        break;
      case PLIXFORM_FILE_CONTENT:
        if (current->flags) return PLIX_FORMADD_TWICE;
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        if (current->value) return PLIX_FORMADD_TWICE;
        // Copied at once, unlike plain contents: a file name ends at its zero and has no length to
        // wait for.
        current->value = plix::dup_text(text);
        if (!current->value) return PLIX_FORMADD_MEMORY;
        current->value_owned = true;
        current->flags |= PLIXPART_READ_FILE;
        break;
      case PLIXFORM_FILE:
      case PLIXFORM_BUFFER: {
        const long flag =
            option.id == PLIXFORM_FILE ? PLIXPART_FILE : PLIXPART_BUFFER;
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        // A second file or buffer of the same kind opens an extra draft, which becomes another
        // file under the same form name; a value of a different kind is refused. An extra draft
        // opened by a content type has no value yet, so the name goes straight into it.
        if (current->value) {
          if (!(current->flags & flag)) return PLIX_FORMADD_TWICE;
          Draft* extra = add_draft(current);
          if (!extra) return PLIX_FORMADD_MEMORY;
          current = extra;
        }
        current->value = plix::dup_text(text);
        if (!current->value) return PLIX_FORMADD_MEMORY;
        current->value_owned = true;
        current->flags |= flag;
        break;
      }
      case PLIXFORM_BUFFER_PTR:
        if (current->buffer) return PLIX_FORMADD_TWICE;
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        current->buffer = const_cast<char*>(text);
        current->flags |= PLIXPART_BUFFER_PTR;
        break;
      case PLIXFORM_BUFFER_LENGTH:
        if (current->buffer_length) return PLIX_FORMADD_TWICE;
        current->buffer_length = option.number;
        break;
      case PLIXFORM_CONTENT_TYPE:
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        // A second type on a file part belongs to the next file. With file a, type t1, type t2,
        // file b, the type t2 opens the extra draft and b then lands in it.
        if (current->content_type) {
          if (!(current->flags & PLIXPART_FILE)) return PLIX_FORMADD_TWICE;
          Draft* extra = add_draft(current);
          if (!extra) return PLIX_FORMADD_MEMORY;
          current = extra;
        }
        current->content_type = plix::dup_text(text);
        if (!current->content_type) return PLIX_FORMADD_MEMORY;
        current->type_owned = true;
        break;
      case PLIXFORM_CONTENT_HEADER:
        if (current->content_header) return PLIX_FORMADD_TWICE;
        current->content_header =
            reinterpret_cast<plix_slist*>(const_cast<char*>(text));
        break;
      case PLIXFORM_FILENAME:
        if (current->show_file_name) return PLIX_FORMADD_TWICE;
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        current->show_file_name = plix::dup_text(text);
        if (!current->show_file_name) return PLIX_FORMADD_MEMORY;
        current->show_owned = true;
        break;
      case PLIXFORM_STREAM:
        if (current->userp) return PLIX_FORMADD_TWICE;
        if (!text) return PLIX_FORMADD_NULL_VALUE;
        current->userp = const_cast<char*>(text);
        // The stream pointer doubles as the value so that make_parts finds the part complete.
        // PLIXPART_STREAM keeps it from being copied or freed as text.
        current->value = const_cast<char*>(text);
        current->flags |= PLIXPART_STREAM;
        break;
      default:
        return PLIX_FORMADD_UNKNOWN;
    }
  }
}

char* copy_with_length(const char* text, long length) {
  // With a positive length the text may contain zero bytes and needs no terminator; otherwise it
  // must be zero-terminated.
  return plix::dup_bytes(text, length > 0 ? static_cast<std::size_t>(length)
                                          : std::strlen(text));
}

// Checks every draft, makes its copies and links the parts it becomes.
PLIXFORMcode make_parts(Draft* first, plix_httppost** first_part,
                        plix_httppost** last_part) {
  // The type of the draft before, used for a file whose ending is not known.
  const char* previous_type = nullptr;
  plix_httppost* previous_part = nullptr;
  for (Draft* d = first; d; d = d->more) {
    // Extra drafts need no name, as they are sent under that of the first.
    if (d == first && (!d->name || !d->value)) return PLIX_FORMADD_INCOMPLETE;
    const long flags = d->flags;
    // These options contradict each other: a file part takes its size and bytes from the file, so
    // it can have neither a contents length nor lent contents.
    if ((d->contents_length && (flags & PLIXPART_FILE)) ||
        ((flags & PLIXPART_FILE) && (flags & PLIXPART_CONTENTS_PTR)) ||
        ((flags & PLIXPART_READ_FILE) && (flags & PLIXPART_CONTENTS_PTR)) ||
        ((flags & PLIXPART_BUFFER) && (flags & PLIXPART_BUFFER_PTR) &&
         !d->buffer))
      return PLIX_FORMADD_INCOMPLETE;

    // The type is guessed from the file name, not from the shown name. An unknown ending inherits
    // the type of the draft before: after a.gif, a file b.dat is announced as image/gif. A first
    // file with an unknown ending gets application/octet-stream.
    if ((flags & (PLIXPART_FILE | PLIXPART_BUFFER)) && !d->content_type) {
      d->content_type =
          plix::dup_text(guess_content_type(d->value, previous_type));
      if (!d->content_type) return PLIX_FORMADD_MEMORY;
      d->type_owned = true;
    }
    if (d == first && !(flags & PLIXPART_NAME_PTR) && !d->name_owned) {
      d->name = copy_with_length(d->name, d->name_length);
      if (!d->name) return PLIX_FORMADD_MEMORY;
      d->name_owned = true;
    }
    // A value the application lent without saying so is copied, so that
    // plix_formfree may release every value it did not lend.
    if (d->value && !d->value_owned &&
        !(flags & (PLIXPART_CONTENTS_PTR | PLIXPART_STREAM))) {
      d->value = copy_with_length(d->value, d->contents_length);
      if (!d->value) return PLIX_FORMADD_MEMORY;
      d->value_owned = true;
    }

    // The zeroed memory leaves next and more null, so both chains end at this part until another
    // one is linked.
    auto* part = static_cast<plix_httppost*>(Plix_ccalloc(1, sizeof(plix_httppost)));
    if (!part) return PLIX_FORMADD_MEMORY;
    part->name = d == first ? d->name : nullptr;
    part->namelength = d == first ? d->name_length : 0;
    part->contents = d->value;
    part->contentslength = d->contents_length;
    part->buffer = d->buffer;
    part->bufferlength = d->buffer_length;
    part->contenttype = d->content_type;
    part->contentheader = d->content_header;
    part->flags = flags;
    part->showfilename = d->show_file_name;
    part->userp = d->userp;
    // The part owns the copies now.
    if (d == first) d->name_owned = false;
    d->value_owned = d->type_owned = d->show_owned = false;

    // The first draft becomes a new part at the end of the application's list, where a null
    // *last_part stands for an empty list. Later drafts hang on the more links, so *last_part
    // stays at the head part and the next call appends after it.
    if (!previous_part) {
      if (*last_part)
        (*last_part)->next = part;
      else
        *first_part = part;
      *last_part = part;
    } else {
      previous_part->more = part;
    }
    previous_part = part;
    // The text belongs to the part by now, but it remains valid for the next round.
    previous_type = d->content_type;
  }
  return PLIX_FORMADD_OK;
}

PLIXFORMcode form_add(plix_httppost** first_part, plix_httppost** last_part,
                      va_list* args) {
  Draft* first = plix::create<Draft>();
  if (!first) return PLIX_FORMADD_MEMORY;
  OptionSource source(args);
  PLIXFORMcode result = read_options(&source, first);
  if (result == PLIX_FORMADD_OK) result = make_parts(first, first_part, last_part);
  // Runs on success and failure alike and releases just the copies that no part has taken over.
  free_drafts(first);
  return result;
}

void free_part(plix_httppost* part) {
  while (part) {
    plix_httppost* more = part->more;
    // A lent name or value goes back to the application untouched. The buffer, the header list and
    // the stream pointer are not released either, since a part only refers to them.
    if (!(part->flags & PLIXPART_NAME_PTR)) Plix_cfree(part->name);
    if (!(part->flags & (PLIXPART_CONTENTS_PTR | PLIXPART_STREAM)))
      Plix_cfree(part->contents);
    Plix_cfree(part->contenttype);
    Plix_cfree(part->showfilename);
    Plix_cfree(part);
    part = more;
  }
}

// ---- building the body ---------------------------------------------------

constexpr std::size_t kFormatBuffer = 4096;
// The largest content item made from standard input: 1300 bytes become items of 512, 512 and 276.
constexpr std::size_t kStdinBlock = 512;
constexpr std::size_t kFormgetBlock = 8192;

// The item chain under construction and its running size.
class BodyBuilder {
 public:
  // Frees the chain when building stops early. After release() first_ is null, so a finished chain
  // survives the builder.
  ~BodyBuilder() { Plix_formclean(&first_); }

  // Adds an item; text and content items get a copy of the bytes. Counts
  // size (every item but the first is counted).
  PLIXcode add(FormItemKind kind, const char* data, std::size_t length,
               plix_off_t size) {
    auto* item = static_cast<FormItem*>(Plix_cmalloc(sizeof(FormItem)));
    if (!item) return PLIXE_NO_MEMORY;
    item->next = nullptr;
    item->kind = kind;
    // length counts the bytes at data, while size is what the item adds to the body. They differ
    // for a file, whose data is its path: a path of 10 characters to a file of 5000 bytes has
    // length 10 and size 5000.
    item->length = length;
    if (kind == kFormText || kind == kFormContent) {
      item->data = plix::dup_bytes(data ? data : "", length);
      if (!item->data) {
        Plix_cfree(item);
        return PLIXE_NO_MEMORY;
      }
    } else {
      // Not copied: a path belongs to the part and a stream pointer to the application, so the
      // part list must outlive the items.
      item->data = const_cast<char*>(data);
    }
    if (last_)
      last_->next = item;
    else
      first_ = item;
    last_ = item;
    // The first item is the Content-Type line, which belongs to the request headers and must not
    // count as body.
    if (counting_) size_ += size;
    counting_ = true;
    return PLIXE_OK;
  }

  PLIXcode add_content(const char* data, std::size_t length) {
    return add(kFormContent, data, length, static_cast<plix_off_t>(length));
  }

  PLIXcode add_text(const char* format, ...) {
    char buffer[kFormatBuffer];
    va_list args;
    va_start(args, format);
    const int length = plix_mvsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return PLIXE_NO_MEMORY;
    // Measured in the buffer, because a text too long for it is cut there.
    const std::size_t n = std::strlen(buffer);
    return add(kFormText, buffer, n, static_cast<plix_off_t>(n));
  }

  // Adds the bytes as the inside of a quoted header parameter: a double
  // quote or backslash is escaped with a backslash, and CR and LF become
  // %0D and %0A, so that no value can end the parameter or the header
  // line early.
  PLIXcode add_quoted(const char* text, std::size_t length) {
    // The first pass finds the exact size. A quote or backslash grows by one byte and a CR or LF
    // by two, so a"b needs 4 bytes and a CR LF pair 6.
    std::size_t escaped = length;
    for (std::size_t i = 0; i < length; i++) {
      if (text[i] == '"' || text[i] == '\\') escaped += 1;
      if (text[i] == '\r' || text[i] == '\n') escaped += 2;
    }
    if (escaped == length)
      return add(kFormText, text, length, static_cast<plix_off_t>(length));
    plix::CPtr<char> copy(static_cast<char*>(Plix_cmalloc(escaped)));
    if (!copy) return PLIXE_NO_MEMORY;
    char* out = copy.get();
    // This pass has to replace exactly the characters counted above, because the copy has no spare
    // room.
    for (std::size_t i = 0; i < length; i++) {
      const char c = text[i];
      if (c == '"' || c == '\\') {
        *out++ = '\\';
        *out++ = c;
      } else if (c == '\r' || c == '\n') {
        *out++ = '%';
        *out++ = '0';
        *out++ = c == '\r' ? 'D' : 'A';
      } else {
        *out++ = c;
      }
    }
    return add(kFormText, copy.get(), escaped, static_cast<plix_off_t>(escaped));
  }

  plix_off_t size() const { return size_; }
  // Still true after the Content-Type line, which is not counted. add_part relies on this to leave
  // out the line break before the first boundary.
  bool empty() const { return size_ == 0; }
  FormItem* release() {
    // Hands the chain to the caller, who then has to free it with Plix_formclean.
    FormItem* items = first_;
    first_ = last_ = nullptr;
    return items;
  }

 private:
  FormItem* first_ = nullptr;
  FormItem* last_ = nullptr;
  plix_off_t size_ = 0;
  bool counting_ = false;
};

std::size_t text_length(const char* text, long length) {
  return length > 0 ? static_cast<std::size_t>(length) : std::strlen(text);
}

const char* base_name(const char* path) {
  // For dir/a.txt the result is a.txt; a path without a slash is returned whole. The result points
  // into path.
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Standard input, read now in blocks that become content items.
PLIXcode add_stdin(BodyBuilder* body) {
  char block[kStdinBlock];
  for (;;) {
    // Standard input is read while building because its length cannot be asked for and the body
    // size has to be known at the end.
    const std::size_t n = std::fread(block, 1, sizeof block, stdin);
    if (n == 0) return PLIXE_OK;
    PLIXcode result = body->add_content(block, n);
    if (result != PLIXE_OK) return result;
  }
}

// The value of one part or extra file.
PLIXcode add_value(BodyBuilder* body, const plix_httppost* part) {
  if (part->flags & (PLIXPART_FILE | PLIXPART_READ_FILE)) {
    const char* file = part->contents;
    if (std::strcmp(file, "-") == 0) return add_stdin(body);
    // Opened only to find out now, and not in the middle of the upload, whether the file can be
    // read.
    FILE* fp = std::fopen(file, "rb");
    if (!fp) return PLIXE_READ_FAILED;
    std::fclose(fp);
    struct stat info;
    // The size is the one at build time, while the bytes are read later by read_item. If stat
    // fails, the file adds 0.
    const plix_off_t size = stat(file, &info) == 0 ? info.st_size : 0;
    return body->add(kFormFile, file, std::strlen(file), size);
  }
  if (part->flags & PLIXPART_BUFFER)
    return body->add_content(part->buffer,
                             static_cast<std::size_t>(part->bufferlength));
  // The stream's data is unknown here, so the body size relies on the contents length given by the
  // application.
  if (part->flags & PLIXPART_STREAM)
    return body->add(kFormStream, static_cast<char*>(part->userp), 0,
                     part->contentslength);
  return body->add_content(part->contents,
                           text_length(part->contents, part->contentslength));
}

// The announced file name of a part: the shown one, else the base name of
// its contents; null for a stream without a shown name.
const char* announced_name(const plix_httppost* part) {
  if (part->showfilename) return part->showfilename;
  // For a stream, contents holds the application's pointer and not a text, so it must not be
  // searched for a slash.
  if (part->flags & PLIXPART_STREAM) return nullptr;
  return base_name(part->contents);
}

PLIXcode add_part(BodyBuilder* body, const plix_httppost* part,
                  const char* boundary) {
  PLIXcode result = PLIXE_OK;
  if (!body->empty()) result = body->add_text("\r\n");
  if (result == PLIXE_OK) result = body->add_text("--%s\r\n", boundary);
  if (result == PLIXE_OK)
    result = body->add_text("Content-Disposition: form-data; name=\"");
  if (result == PLIXE_OK)
    result = body->add_quoted(part->name, text_length(part->name, part->namelength));
  if (result == PLIXE_OK) result = body->add_text("\"");
  if (result != PLIXE_OK) return result;

  plix::CPtr<char> mixed;
  // Several files under one name go into an inner multipart with its own boundary. Its header line
  // ends with a line break and each file starts with another, and together they form the empty
  // line after the part's headers.
  if (part->more) {
    mixed.reset(Plix_FormBoundary());
    if (!mixed) return PLIXE_NO_MEMORY;
    result = body->add_text("\r\nContent-Type: multipart/mixed, boundary=%s\r\n",
                            mixed.get());
    if (result != PLIXE_OK) return result;
  }
  // Without extra files this runs once and its headers continue those begun above. With them, each
  // file gets a header block of its own.
  for (const plix_httppost* file = part; file; file = file->more) {
    // The file name goes out as its own item: it is escaped, and it is
    // never cut by the size of the text buffer.
    const char* name = nullptr;
    if (mixed) {
      name = announced_name(file);
      // A mixed file always has the filename parameter, so a missing name is sent as an empty one.
      if (!name) name = "";
      result = body->add_text("\r\n--%s\r\nContent-Disposition: attachment; filename=\"",
                              mixed.get());
    } else if (file->flags & (PLIXPART_FILE | PLIXPART_BUFFER | PLIXPART_STREAM)) {
      name = announced_name(file);
      if (name) result = body->add_text("; filename=\"");
    }
    if (result == PLIXE_OK && name) result = body->add_quoted(name, std::strlen(name));
    if (result == PLIXE_OK && name) result = body->add_text("\"");
    if (result == PLIXE_OK && file->contenttype)
      result = body->add_text("\r\nContent-Type: %s", file->contenttype);
    // Each header brings the line break in front of it, so the line before is closed whether or
    // not optional headers were added.
    for (const plix_slist* line = file->contentheader;
         result == PLIXE_OK && line; line = line->next)
      result = body->add_text("\r\n%s", line->data);
    // The first line break ends the last header and the second makes the empty line before the
    // value.
    if (result == PLIXE_OK) result = body->add_text("\r\n\r\n");
    if (result == PLIXE_OK) result = add_value(body, file);
    if (result != PLIXE_OK) return result;
  }
  // No line break follows, because the next part or the closing boundary starts with one.
  if (mixed) result = body->add_text("\r\n--%s--", mixed.get());
  return result;
}

// Reads from the reader's current file or stream item; moves on when it
// is exhausted.
std::size_t read_item(FormReaderState* state, char* buffer, std::size_t wanted) {
  FormItem* item = state->data;
  std::size_t n = 0;
  if (item->kind == kFormStream) {
    // Without a read callback the stream counts as exhausted and is passed over.
    n = state->fread_func ? state->fread_func(buffer, 1, wanted, item->data) : 0;
  } else {
    if (!state->fp) {
      state->fp = std::fopen(item->data, "rb");
      // As a size_t this is the largest value and not 0, so Plix_FormReader returns it to its
      // caller at once instead of going on to the next item.
      if (!state->fp) return static_cast<std::size_t>(-1);
    }
    n = std::fread(buffer, 1, wanted, state->fp);
  }
  // 0 marks the end of the data, and a result above wanted cannot be a byte count. Both close the
  // file and advance to the next item, and the number itself still goes back to the caller.
  if (n == 0 || n > wanted) {
    if (state->fp) {
      std::fclose(state->fp);
      state->fp = nullptr;
    }
    state->data = item->next;
    state->sent = 0;
  }
  return n;
}

bool is_read_item(const FormItem* item) {
  return item->kind == kFormFile || item->kind == kFormStream;
}

}  // namespace

char* Plix_FormBoundary() {
  static const char kDigits[] = "0123456789abcdef";
  constexpr std::size_t kDashes = 28;
  constexpr std::size_t kRandom = 12;
  // 28 dashes, 12 random hex digits and the terminating zero take 41 bytes.
  auto* boundary = static_cast<char*>(Plix_cmalloc(kDashes + kRandom + 1));
  if (!boundary) return nullptr;
  std::memset(boundary, '-', kDashes);
  for (std::size_t i = 0; i < kRandom; i++)
    boundary[kDashes + i] = kDigits[Plix_rand() % 16];
  boundary[kDashes + kRandom] = '\0';
  return boundary;
}

PLIXcode Plix_getFormData(FormItem** items, const void* parts,
                          const char* custom_content_type, plix_off_t* size) {
  *items = nullptr;
  *size = 0;
  // parts has to be the head of a list made by plix_formadd. Without parts the call succeeds with
  // no items and size 0.
  const auto* first = static_cast<const plix_httppost*>(parts);
  if (!first) return PLIXE_OK;
  plix::CPtr<char> boundary(Plix_FormBoundary());
  if (!boundary) return PLIXE_NO_MEMORY;
  BodyBuilder body;
  // This must be the first item: the builder leaves it out of the size and Plix_formpostheader
  // takes it off the chain. A custom type replaces the header name as well, so it has to be a
  // whole header line.
  PLIXcode result = body.add_text(
      "%s; boundary=%s\r\n",
      custom_content_type ? custom_content_type : "Content-Type: multipart/form-data",
      boundary.get());
  for (const plix_httppost* part = first; result == PLIXE_OK && part;
       part = part->next)
    result = add_part(&body, part, boundary.get());
  // The leading line break ends the last value. A form with one field thus reads: boundary,
  // headers, empty line, value, closing boundary.
  if (result == PLIXE_OK) result = body.add_text("\r\n--%s--\r\n", boundary.get());
  // The builder frees its items on the way out, and the caller still sees the null chain and size
  // 0 set at the start.
  if (result != PLIXE_OK) return result;
  *size = body.size();
  *items = body.release();
  return PLIXE_OK;
}

int Plix_FormInit(FormReaderState* state, FormItem* items) {
  state->data = items;
  state->sent = 0;
  state->fp = nullptr;
  // 1 tells the caller that there is nothing to read.
  return items ? 0 : 1;
}

std::size_t Plix_FormReader(char* buffer, std::size_t size, std::size_t count,
                            void* userdata) {
  auto* state = static_cast<FormReaderState*>(userdata);
  const std::size_t wanted = size * count;
  std::size_t copied = 0;
  while (state->data) {
    FormItem* item = state->data;
    if (is_read_item(item)) {
      // File data goes out on its own, never mixed with the text around it.
      if (copied) return copied;
      const std::size_t n = read_item(state, buffer, wanted);
      // On 0 read_item has already moved on, so the loop tries the next item. Returning 0 here
      // would look like the end of the body.
      if (n) return n;
      continue;
    }
    const std::size_t rest = item->length - state->sent;
    // With 10 bytes wanted and 4 copied, a rest of 8 gives 6 bytes and leaves 2 for the next call.
    // A rest of 6 fits exactly, so the item is finished below.
    if (rest > wanted - copied) {
      const std::size_t part = wanted - copied;
      std::memcpy(buffer + copied, item->data + state->sent, part);
      state->sent += part;
      return wanted;
    }
    std::memcpy(buffer + copied, item->data + state->sent, rest);
    copied += rest;
    state->data = item->next;
    state->sent = 0;
  }
  // Reached only at the end of the chain, so the last bytes come out as a short count and the next
  // call gives 0.
  return copied;
}

const char* Plix_formpostheader(FormReaderState* state, std::size_t* length) {
  FormItem* item = state->data;
  if (!item) {
    *length = 0;
    return nullptr;
  }
  *length = item->length;
  // Steps over the header line so that reading starts at the first boundary. It belongs between
  // Plix_FormInit and the first read; the returned text remains owned by the chain.
  state->data = item->next;
  return item->data;
}

void Plix_formclean(FormItem** items) {
  FormItem* item = *items;
  while (item) {
    FormItem* next = item->next;
    // Only these two kinds own a copy; the data of file and stream items was borrowed by
    // BodyBuilder::add.
    if (item->kind == kFormText || item->kind == kFormContent) Plix_cfree(item->data);
    Plix_cfree(item);
    item = next;
  }
  *items = nullptr;
}

// ---- public interface ----------------------------------------------------

extern "C" PLIX_EXTERN PLIXFORMcode plix_formadd(plix_httppost** first,
                                                 plix_httppost** last, ...) {
  va_list args;
  va_start(args, last);
  const PLIXFORMcode result = form_add(first, last, &args);
  va_end(args);
  return result;
}

extern "C" PLIX_EXTERN void plix_formfree(plix_httppost* form) {
  while (form) {
    // The link has to be read before free_part releases the part together with its extra files.
    plix_httppost* next = form->next;
    free_part(form);
    form = next;
  }
}

extern "C" PLIX_EXTERN int plix_formget(plix_httppost* form, void* arg,
                                        plix_formget_callback append) {
  FormItem* items = nullptr;
  plix_off_t size = 0;
  const PLIXcode built = Plix_getFormData(&items, form, nullptr, &size);
  // A failed build gives its own code, while any failure after this point gives -1.
  if (built != PLIXE_OK) return built;
  int result = 0;
  // The Content-Type line is the first item, so append receives it ahead of the body.
  for (FormItem* item = items; item && result == 0; item = item->next) {
    if (item->kind == kFormFile) {
      FILE* fp = std::fopen(item->data, "rb");
      if (!fp) {
        result = -1;
        break;
      }
      char block[kFormgetBlock];
      for (;;) {
        const std::size_t n = std::fread(block, 1, sizeof block, fp);
        if (n == 0) {
          // fread returns 0 at the end and on an error alike; ferror tells them apart.
          if (std::ferror(fp)) result = -1;
          break;
        }
        // append has to accept the whole block. Any other count ends this loop, and the -1 then
        // ends the outer one after the file is closed.
        if (append(arg, block, n) != n) {
          result = -1;
          break;
        }
      }
      std::fclose(fp);
    } else if (item->kind != kFormStream) {
      // A stream's data belongs to the application's read callback, which
      // is not at hand here: nothing is passed for it.
      if (append(arg, item->data, item->length) != item->length) result = -1;
    }
  }
  // Reached after success and failure alike, since the loop above leaves by break and not by
  // return.
  Plix_formclean(&items);
  return result;
}
