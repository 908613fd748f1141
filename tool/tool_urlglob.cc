// URL pattern parsing, expansion and output-name templates.
//
// The parser walks the text once, left to right: a literal piece, then at
// most one pattern, then the next piece, and so on. Range texts are read
// field by field the way "%d-%d%c%d%c" would read them, but with every
// number checked for overflow, so that no pattern, however long or broken,
// can make the arithmetic wrap.

#include "tool_urlglob.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plix/mprintf.h"
#include "plix/plix.h"
#include "tool_text.h"

namespace {

// A malloc text that grows by doubling; remembers an allocation failure.
class TextBuilder {
 public:
  TextBuilder() = default;
  TextBuilder(const TextBuilder &) = delete;
  TextBuilder &operator=(const TextBuilder &) = delete;
  ~TextBuilder() { free(data_); }

  void append(const char *text, size_t length) {
    if (!reserve(length)) return;
    memcpy(data_ + length_, text, length);
    length_ += length;
    data_[length_] = '\0';
  }
  void append(const char *text) { append(text, strlen(text)); }
  void append_char(char c) { append(&c, 1); }
  // Appends value in decimal, padded with zeros to at least width digits.
  void append_number(int32_t value, size_t width) {
    // The digits of the magnitude, written from the end (once per URL of
    // a range: no formatting engine needed for it).
    char digits[16];
    char *end = digits + sizeof(digits);
    char *start = end;
    const bool negative = value < 0;
    uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value)
                                  : static_cast<uint32_t>(value);
    do {
      *--start = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    const size_t shown = static_cast<size_t>(end - start);
    if (negative) append_char('-');
    for (size_t i = shown + (negative ? 1 : 0); i < width; i++)
      append_char('0');
    append(start, shown);
  }
  // Hands over the text (an empty text when nothing was added), or null
  // when an allocation failed.
  char *take() {
    if (failed_ || !reserve(0)) return nullptr;
    char *text = data_;
    data_ = nullptr;
    length_ = capacity_ = 0;
    return text;
  }

 private:
  bool reserve(size_t extra) {
    if (failed_) return false;
    if (length_ + extra + 1 <= capacity_) return true;
    // Room for a common URL at once, so it is made with one allocation.
    size_t wanted = capacity_ ? capacity_ : 128;
    while (wanted < length_ + extra + 1) {
      if (wanted > SIZE_MAX / 2) {
        failed_ = true;
        return false;
      }
      wanted *= 2;
    }
    char *grown = static_cast<char *>(realloc(data_, wanted));
    if (!grown) {
      failed_ = true;
      return false;
    }
    if (!data_) grown[0] = '\0';
    data_ = grown;
    capacity_ = wanted;
    return true;
  }

  char *data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads a decimal number the way "%d" does: blanks, an optional sign,
// digits. Returns false when there are no digits. *overflow is set when the
// number does not fit 32 bits.
bool scan_number(const char *text, size_t *at, int32_t *value,
                 bool *overflow) {
  size_t i = *at;
  while (ascii_space(text[i])) i++;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  if (!ascii_digit(text[i])) return false;
  // Digits past what 32 bits hold only need to keep the number too big.
  int64_t number = 0;
  for (; ascii_digit(text[i]); i++) {
    if (number <= INT64_C(1) << 40) number = number * 10 + (text[i] - '0');
  }
  if (negative) number = -number;
  if (number > INT32_MAX || number < INT32_MIN) {
    *overflow = true;
    number = 0;
  }
  *value = static_cast<int32_t>(number);
  *at = i;
  return true;
}

class GlobParser {
 public:
  GlobParser(UrlGlob *glob, const char *text) : glob_(glob), text_(text) {}

  // Parses the whole text. Returns 0, PLIXE_BAD_URL or PLIXE_NO_MEMORY;
  // the glob's error message is set for the failures.
  int parse(int *count) {
    size_t i = 0;
    for (;;) {
      int result = parse_literal(&i);
      if (result) return result;
      if (!text_[i]) break;
      if (glob_->pattern_count == kGlobMaxPatterns)
        return fail("too many {} sets or [] ranges (at most %d) at pos %zu\n",
                    kGlobMaxPatterns, i + 1);
      result = text_[i] == '{' ? parse_set(&i) : parse_range(&i);
      if (result) return result;
    }

    // The expansions multiply; the product must stay countable.
    int64_t total = 1;
    for (int p = 0; p < glob_->pattern_count; p++) {
      total *= values_[p];
      if (total > INT_MAX)
        return fail("too many URLs (more than %d) at pos %zu\n", INT_MAX,
                    positions_[p]);
    }
    *count = static_cast<int>(total);
    return 0;
  }

 private:
  int fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    plix_mvsnprintf(glob_->error, sizeof(glob_->error), format, args);
    va_end(args);
    return PLIXE_BAD_URL;
  }
  int out_of_memory() {
    plix_msnprintf(glob_->error, sizeof(glob_->error), "out of memory");
    return PLIXE_NO_MEMORY;
  }

  // Copies the constant text up to the next pattern (or the end) into the
  // next literal piece; *i is left on the "{", "[" or the end.
  int parse_literal(size_t *i) {
    size_t length = 0;
    char *buffer = glob_->buffer;
    while (text_[*i] && text_[*i] != '{' && text_[*i] != '[') {
      const char c = text_[*i];
      if (c == '}' || c == ']')
        return fail("unmatched close brace/bracket at pos %zu\n", *i + 1);
      if (c == '\\' && text_[*i + 1] && strchr("{[}]", text_[*i + 1]))
        ++*i;  // the escaped bracket is taken as it is
      buffer[length++] = text_[(*i)++];
    }
    char *piece = static_cast<char *>(malloc(length + 1));
    if (!piece) return out_of_memory();
    memcpy(piece, buffer, length);
    piece[length] = '\0';
    glob_->pieces[glob_->piece_count++] = piece;
    return 0;
  }

  GlobPattern *new_pattern(size_t position, int64_t values) {
    const int index = glob_->pattern_count++;
    positions_[index] = position;
    values_[index] = values;
    return &glob_->patterns[index];
  }

  // "{one,two,...}"; *i is on the "{" and is left after the "}".
  int parse_set(size_t *i) {
    GlobPattern *pattern = new_pattern(*i + 1, 0);
    pattern->kind = kGlobSet;
    char *buffer = glob_->buffer;
    size_t length = 0;
    ++*i;
    for (;;) {
      const char c = text_[*i];
      if (!c) return fail("unmatched brace at pos %zu\n", *i + 1);
      if (c == ',' || c == '}') {
        if (pattern->set.count == UINT16_MAX)
          return fail("too many elements in set at pos %zu\n", *i + 1);
        char *element = static_cast<char *>(malloc(length + 1));
        if (!element) return out_of_memory();
        memcpy(element, buffer, length);
        element[length] = '\0';
        // The element array doubles when full, so that long sets do not
        // cost a copy per element.
        const size_t count = pattern->set.count;
        if ((count & (count - 1)) == 0) {  // 0, 1, 2, 4, ... are full
          const size_t room = count ? count * 2 : 1;
          char **grown = static_cast<char **>(
              realloc(pattern->set.elements, room * sizeof(char *)));
          if (!grown) {
            free(element);
            return out_of_memory();
          }
          pattern->set.elements = grown;
        }
        pattern->set.elements[pattern->set.count++] = element;
        values_[glob_->pattern_count - 1] = pattern->set.count;
        length = 0;
        ++*i;
        if (c == '}') return 0;
        continue;
      }
      if (c == '{' || c == '[')
        return fail("nested braces not supported at pos %zu\n", *i + 1);
      if (c == ']') return fail("illegal pattern at pos %zu\n", *i + 1);
      if (c == '\\' && text_[*i + 1] && strchr(",[]{}", text_[*i + 1]))
        ++*i;  // the escaped character is taken as it is
      buffer[length++] = text_[(*i)++];
    }
  }

  // "[a-z]", "[a-z:2]", "[1-100]", "[001-100:10]"; *i is on the "[" and is
  // left after the first "]" that follows.
  int parse_range(size_t *i) {
    const size_t start = *i + 1;     // 1-based position of the "["
    const size_t position = start + 1;  // of the first character inside
    const char *pat = text_ + start;
    GlobPattern *pattern = nullptr;

    if (ascii_letter(pat[0])) {
      // Fields as "%c-%c%c%d%c" reads them: first, last, end character,
      // step, closing character.
      int fields = 1;
      unsigned char first = static_cast<unsigned char>(pat[0]);
      unsigned char last = 0;
      char end = 0, closing = 0;
      int32_t step = 1;
      bool overflow = false;
      size_t at = 1;
      if (pat[at] == '-' && pat[at + 1]) {
        last = static_cast<unsigned char>(pat[at + 1]);
        fields = 2;
        at += 2;
        if (pat[at]) {
          end = pat[at++];
          fields = 3;
          if (scan_number(pat, &at, &step, &overflow)) {
            fields = 4;
            if (pat[at]) {
              closing = pat[at++];
              fields = 5;
            }
          }
        }
      }
      if (fields < 3 || first >= last || last - first > 25 || overflow)
        return fail("error: bad range specification after pos %zu\n",
                    position);
      if (end != ']' && end != ':')
        return fail("error: unsupported character (%c) after range at pos "
                    "%zu\n",
                    end, position);
      if (!(end == ':' && fields == 5 && closing == ']')) step = 1;
      if (step < 1)
        return fail("error: bad range specification after pos %zu\n",
                    position);
      pattern = new_pattern(start, (last - first) / step + 1);
      pattern->kind = kGlobLetterRange;
      pattern->letters.first = first;
      pattern->letters.last = last;
      pattern->letters.current = first;
      pattern->letters.step = step;
    } else if (ascii_digit(pat[0])) {
      // Fields as "%d-%d%c%d%c" reads them.
      int fields = 0;
      int32_t first = 0, last = 0, step = 1;
      char end = 0, closing = 0;
      bool overflow = false;
      size_t at = 0;
      if (scan_number(pat, &at, &first, &overflow)) {
        fields = 1;
        if (pat[at] == '-') {
          at++;
          if (scan_number(pat, &at, &last, &overflow)) {
            fields = 2;
            if (pat[at]) {
              end = pat[at++];
              fields = 3;
              if (scan_number(pat, &at, &step, &overflow)) {
                fields = 4;
                if (pat[at]) {
                  closing = pat[at++];
                  fields = 5;
                }
              }
            }
          }
        }
      }
      if (fields < 2 || last < first || overflow)
        return fail("error: bad range specification after pos %zu\n",
                    position);
      if (!(end == ':' && fields == 5 && closing == ']')) step = 1;
      if (step < 1)
        return fail("error: bad range specification after pos %zu\n",
                    position);
      size_t padding = 0;
      if (pat[0] == '0') {
        while (ascii_digit(pat[padding])) padding++;
        if (padding > UINT16_MAX)
          return fail("error: bad range specification after pos %zu\n",
                      position);
      }
      const int64_t span = static_cast<int64_t>(last) - first;
      pattern = new_pattern(start, span / step + 1);
      pattern->kind = kGlobNumberRange;
      pattern->numbers.first = first;
      pattern->numbers.last = last;
      pattern->numbers.current = first;
      pattern->numbers.step = step;
      pattern->numbers.padding = static_cast<uint16_t>(padding);
    } else {
      return fail("illegal character in range specification at pos %zu\n",
                  position);
    }

    const char *close = strchr(pat, ']');
    if (!close) return fail("missing ']'");
    *i = static_cast<size_t>(close - text_) + 1;
    return 0;
  }

  UrlGlob *glob_;
  const char *text_;
  size_t positions_[kGlobMaxPatterns] = {};  // of each opening bracket
  int64_t values_[kGlobMaxPatterns] = {};    // expansions of each pattern
};

[[noreturn]] void invalid_pattern(int kind) {
  plix_mprintf("internal error: invalid pattern type (%d)\n", kind);
  exit(2);
}

// Appends the current value of a pattern; false for an unknown kind.
bool append_value(TextBuilder &out, const GlobPattern &pattern) {
  switch (pattern.kind) {
    case kGlobSet:
      out.append(pattern.set.elements[pattern.set.current]);
      return true;
    case kGlobLetterRange:
      out.append_char(static_cast<char>(pattern.letters.current));
      return true;
    case kGlobNumberRange:
      out.append_number(pattern.numbers.current, pattern.numbers.padding);
      return true;
  }
  return false;
}

// Moves one pattern to its next value; true when it passed its end and
// went back to its start (a carry into the pattern before it).
bool advance(GlobPattern &pattern) {
  switch (pattern.kind) {
    case kGlobSet:
      if (++pattern.set.current < pattern.set.count) return false;
      pattern.set.current = 0;
      return true;
    case kGlobLetterRange: {
      int next = pattern.letters.current + pattern.letters.step;
      if (next <= pattern.letters.last) {
        pattern.letters.current = static_cast<uint8_t>(next);
        return false;
      }
      pattern.letters.current = pattern.letters.first;
      return true;
    }
    case kGlobNumberRange: {
      int64_t next =
          static_cast<int64_t>(pattern.numbers.current) + pattern.numbers.step;
      if (next <= pattern.numbers.last) {
        pattern.numbers.current = static_cast<int32_t>(next);
        return false;
      }
      pattern.numbers.current = pattern.numbers.first;
      return true;
    }
  }
  invalid_pattern(pattern.kind);
}

}  // namespace

int glob_url(UrlGlob **glob, const char *text, int *count, FILE *errors) {
  *glob = nullptr;
  *count = 1;
  UrlGlob *g = static_cast<UrlGlob *>(calloc(1, sizeof(UrlGlob)));
  if (!g) return PLIXE_NO_MEMORY;
  g->text_length = strlen(text);
  g->buffer = static_cast<char *>(malloc(g->text_length + 1));
  if (!g->buffer) {
    glob_cleanup(g);
    return PLIXE_NO_MEMORY;
  }

  GlobParser parser(g, text);
  int parsed = 0;
  int result = parser.parse(&parsed);
  if (result) {
    if (errors && g->error[0])
      plix_mfprintf(errors, "plix: (%d) [globbing] %s\n", result, g->error);
    glob_cleanup(g);
    return result;
  }
  *count = parsed;
  *glob = g;
  return 0;
}

char *glob_next_url(UrlGlob *glob) {
  if (glob->finished) return nullptr;
  if (!glob->started) {
    glob->started = true;
  } else {
    bool carry = true;
    for (int p = glob->pattern_count - 1; carry && p >= 0; p--)
      carry = advance(glob->patterns[p]);
    if (carry) {
      glob->finished = true;  // the walk does not start over
      return nullptr;
    }
  }

  TextBuilder out;
  for (int p = 0; p < glob->piece_count; p++) {
    out.append(glob->pieces[p]);
    if (p < glob->pattern_count && !append_value(out, glob->patterns[p]))
      invalid_pattern(glob->patterns[p].kind);
  }
  return out.take();
}

char *glob_match_url(const char *filename_template, UrlGlob *glob) {
  TextBuilder out;
  for (const char *c = filename_template; *c;) {
    if (c[0] == '#' && ascii_digit(c[1])) {
      const char *digits = c + 1;
      const char *after = digits;
      long n = 0;
      for (; ascii_digit(*after); after++) {
        if (n <= kGlobMaxPatterns) n = n * 10 + (*after - '0');
      }
      if (n >= 1 && n <= glob->pattern_count) {
        const GlobPattern &pattern = glob->patterns[n - 1];
        if (!append_value(out, pattern)) {
          plix_mprintf("internal error: invalid pattern type (%d)\n",
                       static_cast<int>(pattern.kind));
          return nullptr;
        }
        c = after;
        continue;
      }
      // Not a pattern number: the "#" and the digits stay as they are.
    }
    // Up to the next "#" the template is copied as it is.
    const size_t plain = c[0] == '#' ? 1 : strcspn(c, "#");
    out.append(c, plain);
    c += plain;
  }
  return out.take();
}

void glob_cleanup(UrlGlob *glob) {
  if (!glob) return;
  for (int p = 0; p < glob->piece_count; p++) free(glob->pieces[p]);
  for (int p = 0; p < glob->pattern_count; p++) {
    GlobPattern &pattern = glob->patterns[p];
    if (pattern.kind != kGlobSet) continue;
    for (int e = 0; e < pattern.set.count; e++) free(pattern.set.elements[e]);
    free(pattern.set.elements);
  }
  free(glob->buffer);
  free(glob);
}
