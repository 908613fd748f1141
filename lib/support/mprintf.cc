// The library's printf-style formatter behind plix_mprintf and its nine
// relatives. One core formats into a per-character output operation that
// may refuse; the front ends at the end of the file write to stdio streams,
// to caller buffers (bounded or not) and to a new heap text. Every message,
// command line and file line of the library is composed here, so the same
// format gives the same text on every platform.
//
// The core allocates nothing: its argument table, digit work area and
// composed float format live in its own frame. Only plix_maprintf and
// plix_mvaprintf allocate, through the library's memory functions.

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "plix/mprintf.h"
#include "support/memory.h"

namespace {

// A format may name at most this many arguments (counting the ones taken
// by `*`), and positional indexes run from 1 to this number.
//
// Formats beyond the limits are not an error the caller can see: formatting
// stops at the first conversion that names an argument past the table, or
// whose float text would not fit the work area (%.300f, a width of 300,
// %f of 1e300). The text before that conversion is kept, nothing is written
// past the output's bounds and no argument past the ones named by the
// conversions before it is read.
constexpr int kMaxArgs = 128;
// Digits of one integer, and the whole text of one float conversion.
constexpr int kWorkSize = 256;
// "%-+ #" + width + "." + precision + "l" + letter + NUL fits easily.
constexpr int kNativeFormatSize = 32;
// No double has more significant decimal digits than this, so a larger %g
// precision gives the same text; it is cut to spare the platform formatter.
constexpr int kMaxNativePrecision = 800;

constexpr char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `l` and `z` fetch the platform's long; they are handled as one flag.
static_assert(sizeof(long) == sizeof(std::size_t),
              "z is fetched as a long");

enum Flag : unsigned {
  kSpace = 1u << 0,      // ' '
  kShowSign = 1u << 1,   // '+'
  kLeft = 1u << 2,       // '-'
  kAlt = 1u << 3,        // '#'
  kShort = 1u << 4,      // h
  kLong = 1u << 5,       // l, z
  kLongLong = 1u << 6,   // ll, q, O
  kLongDouble = 1u << 7, // L (accepted, the argument is still a double)
  kZero = 1u << 8,       // '0'
  kUnsigned = 1u << 9,
  kOctal = 1u << 10,
  kHex = 1u << 11,
  kUpper = 1u << 12,
  kWidth = 1u << 13,          // width holds the number
  kWidthArg = 1u << 14,       // width holds an argument index
  kPrecision = 1u << 15,      // precision holds the number
  kPrecisionArg = 1u << 16,   // precision holds an argument index
  kChar = 1u << 17,
  kFloatE = 1u << 18,
  kFloatG = 1u << 19,
};

enum class Kind : unsigned char {
  kNone,        // the format ended inside the conversion: no argument
  kUnknown,     // unrecognised conversion, or a slot no conversion names
  kString,
  kPointer,
  kInteger,
  kCountStore,  // %n
  kDouble,
  kWidthArg,    // an int taken by `*`
};

// One conversion as read from the format. Both passes read each conversion
// with parse_conversion and the same running counter, so they agree on
// every argument index.
struct Conversion {
  const char* end;  // first format character after the conversion
  Kind kind;
  bool in_range;    // every index it names fits the argument table
  unsigned flags;
  int width;        // the number, or an argument index with kWidthArg
  int precision;    // the number, or an argument index with kPrecisionArg
  int index;        // 0-based argument index of the value
};

// One argument slot: how it is fetched, then its value.
struct Arg {
  Kind kind;
  unsigned flags;
  union {
    std::int64_t num;
    void* ptr;
    double dnum;
  };
};

// Reads a decimal number, saturating at INT_MAX.
int read_number(const char*& p) {
  long long value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < INT_MAX) value = value * 10 + (*p - '0');
    ++p;
  }
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Reads an `N$` position at p: returns N and moves past it, or returns 0
// and leaves p alone when there is none. `0$` gives -1 (out of range).
int read_position(const char*& p) {
  const char* q = p;
  if (*q < '0' || *q > '9') return 0;
  int n = read_number(q);
  if (*q != '$') return 0;
  p = q + 1;
  return n == 0 ? -1 : n;
}

// Reads one conversion; p points just after its '%'.
void parse_conversion(const char* p, int& counter, Conversion& c) {
  c.flags = 0;
  c.width = 0;
  c.precision = 0;
  c.in_range = true;
  int position = read_position(p);
  auto take_index = [&](int given) {
    int n = given != 0 ? given : ++counter;
    if (n < 1 || n > kMaxArgs) c.in_range = false;
    return n - 1;
  };
  for (;;) {
    switch (*p) {
      case ' ':
        c.flags |= kSpace;
        ++p;
        continue;
      case '+':
        c.flags |= kShowSign;
        ++p;
        continue;
      case '#':
        c.flags |= kAlt;
        ++p;
        continue;
      case '-':
        c.flags = (c.flags | kLeft) & ~kZero;
        ++p;
        continue;
      case '0':
        if (!(c.flags & kLeft)) c.flags |= kZero;
        [[fallthrough]];
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9':
        c.width = read_number(p);
        c.flags = (c.flags | kWidth) & ~kWidthArg;
        continue;
      case '*': {
        ++p;
        int given = read_position(p);
        c.width = take_index(given);
        c.flags = (c.flags | kWidthArg) & ~kWidth;
        continue;
      }
      case '.':
        ++p;
        if (*p == '*') {
          ++p;
          int given = read_position(p);
          c.precision = take_index(given);
          c.flags = (c.flags | kPrecisionArg) & ~kPrecision;
        } else {
          c.precision = read_number(p);
          c.flags = (c.flags | kPrecision) & ~kPrecisionArg;
        }
        continue;
      case 'h':
        c.flags |= kShort;
        ++p;
        continue;
      case 'l':
        c.flags |= (c.flags & kLong) ? kLongLong : kLong;
        ++p;
        continue;
      case 'z':
        c.flags |= kLong;
        ++p;
        continue;
      case 'q':
      case 'O':
        c.flags |= kLongLong;
        ++p;
        continue;
      case 'L':
        c.flags |= kLongDouble;
        ++p;
        continue;
      default:
        break;
    }
    break;
  }

  switch (*p) {
    case 'd':
    case 'i':
      c.kind = Kind::kInteger;
      break;
    case 'u':
      c.kind = Kind::kInteger;
      c.flags |= kUnsigned;
      break;
    case 'o':
      c.kind = Kind::kInteger;
      c.flags |= kUnsigned | kOctal;
      break;
    case 'x':
      c.kind = Kind::kInteger;
      c.flags |= kUnsigned | kHex;
      break;
    case 'X':
      c.kind = Kind::kInteger;
      c.flags |= kUnsigned | kHex | kUpper;
      break;
    case 'c':
      c.kind = Kind::kInteger;
      c.flags |= kChar;
      break;
    case 'p':
      c.kind = Kind::kPointer;
      break;
    case 'n':
      c.kind = Kind::kCountStore;
      break;
    case 's':
      c.kind = Kind::kString;
      break;
    case 'S':
      c.kind = Kind::kString;
      c.flags |= kAlt;
      break;
    case 'f':
      c.kind = Kind::kDouble;
      break;
    case 'e':
      c.kind = Kind::kDouble;
      c.flags |= kFloatE;
      break;
    case 'E':
      c.kind = Kind::kDouble;
      c.flags |= kFloatE | kUpper;
      break;
    case 'g':
      c.kind = Kind::kDouble;
      c.flags |= kFloatG;
      break;
    case 'G':
      c.kind = Kind::kDouble;
      c.flags |= kFloatG | kUpper;
      break;
    case '\0':
      // A format ending inside a conversion: it takes no argument and the
      // scan must not step past the terminator.
      c.kind = Kind::kNone;
      c.index = 0;
      c.end = p;
      return;
    default:
      c.kind = Kind::kUnknown;
      break;
  }
  c.index = take_index(position);
  if (position != 0) ++counter;  // the counter counts every conversion
  c.end = p + 1;
}

// The argument table of one formatting call.
class ArgTable {
 public:
  // Records how slot `index` is fetched; a later description of the same
  // slot replaces an earlier one. Slots skipped over become kUnknown.
  void describe(int index, Kind kind, unsigned flags) {
    while (used_ <= index) {
      slots_[used_].kind = Kind::kUnknown;
      slots_[used_].flags = 0;
      ++used_;
    }
    slots_[index].kind = kind;
    slots_[index].flags = flags;
  }

  // Fetches every described slot in index order.
  void fetch(va_list args) {
    for (int i = 0; i < used_; ++i) {
      Arg& a = slots_[i];
      switch (a.kind) {
        case Kind::kInteger:
          if (a.flags & kLongLong) {
            a.num = va_arg(args, long long);
          } else if (a.flags & kLong) {
            if (a.flags & kUnsigned)
              a.num = static_cast<std::int64_t>(va_arg(args, unsigned long));
            else
              a.num = va_arg(args, long);
          } else if (a.flags & kUnsigned) {
            a.num = va_arg(args, unsigned int);
          } else {
            a.num = va_arg(args, int);
          }
          break;
        case Kind::kWidthArg:
          a.num = va_arg(args, int);
          break;
        case Kind::kDouble:
          a.dnum = va_arg(args, double);
          break;
        default:  // strings, pointers, %n targets, unrecognised kinds
          a.ptr = va_arg(args, void*);
          break;
      }
    }
  }

  const Arg& operator[](int index) const { return slots_[index]; }

 private:
  Arg slots_[kMaxArgs];
  int used_ = 0;
};

using PutChar = int (*)(unsigned char c, void* sink);  // 0 accepts

// Counts what the output operation accepted and remembers a refusal.
class Out {
 public:
  Out(PutChar put_char, void* sink) : put_(put_char), sink_(sink) {}

  bool put(char c) {
    if (put_(static_cast<unsigned char>(c), sink_) != 0) return false;
    ++count_;
    return true;
  }
  bool repeat(char c, long long n) {
    for (; n > 0; --n)
      if (!put(c)) return false;
    return true;
  }
  bool text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (!put(s[i])) return false;
    return true;
  }
  long long count() const { return count_; }

 private:
  PutChar put_;
  void* sink_;
  long long count_ = 0;
};

// Width and precision of a conversion once `*` arguments are read. A
// negative `*` width means left alignment with its magnitude, a negative
// `*` precision means none, as in C.
struct Layout {
  unsigned flags;
  long long width;  // 0 when none
  int precision;    // -1 when none
};

Layout resolve(const Conversion& c, const ArgTable& args) {
  Layout l{c.flags, 0, -1};
  if (c.flags & kWidthArg) {
    long long w = args[c.width].num;
    if (w < 0) {
      l.flags = (l.flags | kLeft) & ~kZero;
      w = w == LLONG_MIN ? LLONG_MAX : -w;
    }
    l.width = w;
  } else if (c.flags & kWidth) {
    l.width = c.width;
  }
  if (c.flags & kPrecisionArg) {
    long long p = args[c.precision].num;
    l.precision = p < 0 ? -1 : (p > INT_MAX ? INT_MAX : static_cast<int>(p));
  } else if (c.flags & kPrecision) {
    l.precision = c.precision;
  }
  return l;
}

// Pads `text` (n bytes) with spaces to the width.
bool emit_padded(Out& out, const Layout& l, const char* text,
                 std::size_t n) {
  long long pad = l.width > static_cast<long long>(n)
                      ? l.width - static_cast<long long>(n)
                      : 0;
  bool left = l.flags & kLeft;
  return (left || out.repeat(' ', pad)) && out.text(text, n) &&
         (!left || out.repeat(' ', pad));
}

bool emit_string(Out& out, const Layout& l, const char* s) {
  bool quote = l.flags & kAlt;
  std::size_t n;
  if (!s) {
    // A missing string reads "(nil)" unless the precision cuts it, then
    // nothing (still padded); it is never quoted.
    quote = false;
    if (l.precision < 0 || l.precision > 4) {
      s = "(nil)";
      n = 5;
    } else {
      s = "";
      n = 0;
    }
  } else {
    n = l.precision >= 0 ? strnlen(s, static_cast<std::size_t>(l.precision))
                         : std::strlen(s);
  }
  // The quotes stand outside the padding and do not count against it.
  return (!quote || out.put('"')) && emit_padded(out, l, s, n) &&
         (!quote || out.put('"'));
}

// Integer text: spaces, sign, 0x, zero padding, precision zeros, digits,
// spaces. As in C, the 0 flag is ignored once a precision is given, + and
// space apply to signed conversions only, and zero gets no 0x prefix.
bool emit_integer(Out& out, const Layout& l, std::uint64_t magnitude,
                  char sign, char* work) {
  unsigned base = (l.flags & kOctal) ? 8 : (l.flags & kHex) ? 16 : 10;
  const char* digits = (l.flags & kUpper) ? kUpperDigits : kLowerDigits;
  char* end = work + kWorkSize;
  char* d = end;
  for (std::uint64_t v = magnitude; v != 0; v /= base) *--d = digits[v % base];
  long long ndigits = end - d;

  long long min_digits = l.precision < 0 ? 1 : l.precision;
  long long zeros = min_digits > ndigits ? min_digits - ndigits : 0;
  if ((l.flags & kOctal) && (l.flags & kAlt) && zeros == 0) zeros = 1;
  int prefix = ((l.flags & kHex) && (l.flags & kAlt) && magnitude != 0) ? 2 : 0;

  long long total = (sign ? 1 : 0) + prefix + zeros + ndigits;
  long long pad = l.width > total ? l.width - total : 0;
  bool left = l.flags & kLeft;
  bool zero_pad = (l.flags & kZero) && !left && l.precision < 0;

  if (!left && !zero_pad && !out.repeat(' ', pad)) return false;
  if (sign && !out.put(sign)) return false;
  if (prefix && !(out.put('0') && out.put((l.flags & kUpper) ? 'X' : 'x')))
    return false;
  if (zero_pad && !out.repeat('0', pad)) return false;
  if (!out.repeat('0', zeros)) return false;
  if (!out.text(d, static_cast<std::size_t>(ndigits))) return false;
  return !left || out.repeat(' ', pad);
}

bool emit_number(Out& out, const Layout& l, std::int64_t value, char* work) {
  if (l.flags & kChar) {
    char ch = static_cast<char>(value & 0xff);
    return emit_padded(out, l, &ch, 1);
  }
  bool is_unsigned = l.flags & kUnsigned;
  if ((l.flags & kShort) && !(l.flags & (kLong | kLongLong)))
    value = is_unsigned ? static_cast<std::uint16_t>(value)
                        : static_cast<std::int16_t>(value);
  if (is_unsigned)
    return emit_integer(out, l, static_cast<std::uint64_t>(value), 0, work);
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  char sign = 0;
  if (value < 0) {
    magnitude = 0 - magnitude;
    sign = '-';
  } else if (l.flags & kShowSign) {
    sign = '+';
  } else if (l.flags & kSpace) {
    sign = ' ';
  }
  return emit_integer(out, l, magnitude, sign, work);
}

bool emit_pointer(Out& out, const Layout& l, void* ptr, char* work) {
  if (!ptr) return emit_padded(out, l, "(nil)", 5);
  Layout hex = l;
  hex.flags |= kUnsigned | kHex | kAlt;
  return emit_integer(out, hex, reinterpret_cast<std::uintptr_t>(ptr), 0,
                      work);
}

char* append_decimal(char* p, long long n) {
  char digits[24];
  int i = 0;
  do {
    digits[i++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (i > 0) *p++ = digits[--i];
  return p;
}

enum class FloatResult { kDone, kRefused, kTooLong };

// Formats a double with the platform's formatter. The 0 flag is not passed
// on, so floats are padded with spaces.
FloatResult emit_double(Out& out, const Layout& l, double value, char* work) {
  // Cases known not to fit without asking: the width alone, or a finite
  // %f/%e with that many digits after the point.
  if (l.width >= kWorkSize) return FloatResult::kTooLong;
  if (l.precision >= kWorkSize && std::isfinite(value) &&
      !(l.flags & kFloatG))
    return FloatResult::kTooLong;
  char native[kNativeFormatSize];
  char* f = native;
  *f++ = '%';
  if (l.flags & kLeft) *f++ = '-';
  if (l.flags & kShowSign) *f++ = '+';
  if (l.flags & kSpace) *f++ = ' ';
  if (l.flags & kAlt) *f++ = '#';
  if (l.width > 0) f = append_decimal(f, l.width);
  if (l.precision >= 0) {
    *f++ = '.';
    f = append_decimal(f, l.precision < kMaxNativePrecision
                              ? l.precision
                              : kMaxNativePrecision);
  }
  if (l.flags & kLong) *f++ = 'l';
  bool upper = l.flags & kUpper;
  *f++ = (l.flags & kFloatE) ? (upper ? 'E' : 'e')
         : (l.flags & kFloatG) ? (upper ? 'G' : 'g')
                               : 'f';
  *f = '\0';
  int n = std::snprintf(work, kWorkSize, native, value);
  if (n < 0 || n >= kWorkSize) return FloatResult::kTooLong;
  return out.text(work, static_cast<std::size_t>(n)) ? FloatResult::kDone
                                                     : FloatResult::kRefused;
}

void store_count(const Layout& l, void* target, long long count) {
  if (!target) return;
  if (l.flags & kLongLong)
    *static_cast<long long*>(target) = count;
  else if (l.flags & kLong)
    *static_cast<long*>(target) = static_cast<long>(count);
  else if (l.flags & kShort)
    *static_cast<short*>(target) = static_cast<short>(count);
  else
    *static_cast<int*>(target) = static_cast<int>(count);
}

// The core: formats `format` into `put`, stopping at its first refusal (or
// at a conversion beyond the limits above). Returns the number of
// characters the output operation accepted.
int format_core(PutChar put, void* sink, const char* format, va_list list) {
  if (!format) return 0;
  ArgTable args;

  // Pass 1: describe every conversion's arguments, then fetch them.
  const char* stop = nullptr;
  int counter = 0;
  for (const char* p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    Conversion c;
    parse_conversion(p + 1, counter, c);
    if (!c.in_range) {
      stop = p;
      break;
    }
    if (c.kind != Kind::kNone) {
      if (c.flags & kWidthArg) args.describe(c.width, Kind::kWidthArg, 0);
      if (c.flags & kPrecisionArg)
        args.describe(c.precision, Kind::kWidthArg, 0);
      args.describe(c.index, c.kind, c.flags);
    }
    p = c.end;
  }
  args.fetch(list);

  // Pass 2: emit.
  Out out(put, sink);
  char work[kWorkSize];
  counter = 0;
  for (const char* p = format; *p && p != stop;) {
    if (*p != '%') {
      if (!out.put(*p++)) break;
      continue;
    }
    if (p[1] == '%') {
      if (!out.put('%')) break;
      p += 2;
      continue;
    }
    Conversion c;
    parse_conversion(p + 1, counter, c);
    Layout l = resolve(c, args);
    bool go_on = true;
    switch (c.kind) {
      case Kind::kString:
        go_on =
            emit_string(out, l, static_cast<const char*>(args[c.index].ptr));
        break;
      case Kind::kPointer:
        go_on = emit_pointer(out, l, args[c.index].ptr, work);
        break;
      case Kind::kInteger:
      case Kind::kWidthArg:
        go_on = emit_number(out, l, args[c.index].num, work);
        break;
      case Kind::kCountStore:
        store_count(l, args[c.index].ptr, out.count());
        break;
      case Kind::kDouble:
        go_on = emit_double(out, l, args[c.index].dnum, work) ==
                FloatResult::kDone;
        break;
      case Kind::kNone:
      case Kind::kUnknown:
        break;
    }
    if (!go_on) break;
    p = c.end;
  }
  return out.count() > INT_MAX ? INT_MAX : static_cast<int>(out.count());
}

// ---- output operations of the front ends ---------------------------------

struct BoundedSink {
  char* buffer;
  std::size_t size;
  std::size_t length;
};

int put_bounded(unsigned char c, void* s) {
  auto* b = static_cast<BoundedSink*>(s);
  if (b->length >= b->size) return -1;
  b->buffer[b->length++] = static_cast<char>(c);
  return 0;
}

int put_unbounded(unsigned char c, void* s) {
  auto* b = static_cast<BoundedSink*>(s);
  b->buffer[b->length++] = static_cast<char>(c);
  return 0;
}

int put_stream(unsigned char c, void* s) {
  return putc_unlocked(c, static_cast<FILE*>(s)) == EOF ? -1 : 0;
}

struct GrowSink {
  char* buffer;
  std::size_t length;
  std::size_t capacity;
  bool failed;
};

// Starts at 32 bytes and doubles whenever only the NUL's byte is left.
int put_growing(unsigned char c, void* s) {
  auto* g = static_cast<GrowSink*>(s);
  if (!g->buffer) {
    g->buffer = static_cast<char*>(Plix_cmalloc(32));
    if (!g->buffer) {
      g->failed = true;
      return -1;
    }
    g->capacity = 32;
  } else if (g->length + 1 >= g->capacity) {
    if (g->capacity > static_cast<std::size_t>(-1) / 2) {
      g->failed = true;
      return -1;
    }
    void* bigger = Plix_crealloc(g->buffer, g->capacity * 2);
    if (!bigger) {
      g->failed = true;
      return -1;
    }
    g->buffer = static_cast<char*>(bigger);
    g->capacity *= 2;
  }
  g->buffer[g->length++] = static_cast<char>(c);
  return 0;
}

int format_stream(FILE* stream, const char* format, va_list args) {
  flockfile(stream);
  int n = format_core(put_stream, stream, format, args);
  funlockfile(stream);
  return n;
}

}  // namespace

// ---- the exported front ends ---------------------------------------------

extern "C" PLIX_EXTERN int plix_mvsnprintf(char* buffer, size_t size,
                                           const char* format, va_list args) {
  BoundedSink sink{buffer, size, 0};
  int n = format_core(put_bounded, &sink, format, args);
  if (size != 0) {
    // A full buffer gives up its last byte to the NUL.
    buffer[sink.length == size ? size - 1 : sink.length] = '\0';
  }
  return n;
}

extern "C" PLIX_EXTERN int plix_msnprintf(char* buffer, size_t size,
                                          const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = plix_mvsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

extern "C" PLIX_EXTERN int plix_mvsprintf(char* buffer, const char* format,
                                          va_list args) {
  BoundedSink sink{buffer, 0, 0};
  int n = format_core(put_unbounded, &sink, format, args);
  buffer[sink.length] = '\0';
  return n;
}

extern "C" PLIX_EXTERN int plix_msprintf(char* buffer, const char* format,
                                         ...) {
  va_list args;
  va_start(args, format);
  int n = plix_mvsprintf(buffer, format, args);
  va_end(args);
  return n;
}

extern "C" PLIX_EXTERN int plix_mvfprintf(FILE* stream, const char* format,
                                          va_list args) {
  return format_stream(stream, format, args);
}

extern "C" PLIX_EXTERN int plix_mfprintf(FILE* stream, const char* format,
                                         ...) {
  va_list args;
  va_start(args, format);
  int n = format_stream(stream, format, args);
  va_end(args);
  return n;
}

extern "C" PLIX_EXTERN int plix_mvprintf(const char* format, va_list args) {
  return format_stream(stdout, format, args);
}

extern "C" PLIX_EXTERN int plix_mprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_stream(stdout, format, args);
  va_end(args);
  return n;
}

extern "C" PLIX_EXTERN char* plix_mvaprintf(const char* format,
                                            va_list args) {
  GrowSink sink{nullptr, 0, 0, false};
  format_core(put_growing, &sink, format, args);
  if (sink.failed) {
    if (sink.buffer) Plix_cfree(sink.buffer);
    return nullptr;
  }
  if (!sink.buffer) {
    char* empty = static_cast<char*>(Plix_cmalloc(1));
    if (empty) empty[0] = '\0';
    return empty;
  }
  sink.buffer[sink.length] = '\0';
  return sink.buffer;
}

extern "C" PLIX_EXTERN char* plix_maprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = plix_mvaprintf(format, args);
  va_end(args);
  return text;
}
