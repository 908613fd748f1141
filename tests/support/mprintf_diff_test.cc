// Differential test of the formatter against the C library's snprintf: a
// fixed-seed random set of formats built from flags, widths, precisions,
// `*` arguments, positional forms, length modifiers and every integer and
// float conversion, with edge values. The texts must be identical except
// where the formatter deliberately differs; those differences are listed in
// the tables below and built into the reference format, never excused after
// a mismatch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "plix/mprintf.h"

namespace {

constexpr int kCases = 200000;
constexpr int kMaxCallArgs = 4;  // arguments of one call, `*` ones included
constexpr int kWorkArea = 256;   // a float conversion's text must fit it

// splitmix64: deterministic on every platform and library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

enum class Type { kInt, kLong, kLongLong, kDouble };

struct Arg {
  Type type;
  long long i;
  double d;
};

// Length modifiers of the integer conversions. O and q are 64-bit
// modifiers of this formatter; the reference spells them ll.
struct Length {
  const char* plix;
  const char* reference;
  Type type;
};
const Length kIntLengths[] = {
    {"", "", Type::kInt},         {"h", "h", Type::kInt},
    {"l", "l", Type::kLong},      {"z", "z", Type::kLong},
    {"ll", "ll", Type::kLongLong}, {"q", "ll", Type::kLongLong},
    {"O", "ll", Type::kLongLong},
};
// %c takes an int; `l` on it would mean a wide character, so only "".
const Length kCharLengths[] = {{"", "", Type::kInt}};
const Length kFloatLengths[] = {{"", "", Type::kDouble},
                                {"l", "l", Type::kDouble}};

// Flags of float conversions that the reference drops: the formatter pads
// floats with spaces, never with zeros.
constexpr char kFloatFlagsDropped[] = "0";

// Not generated at all, because the formatter differs from C by design:
// %s/%S/%p of null ("(nil)"), %S and %#s (quoted), hh (still a short),
// %n, L (the argument is still a double) and unrecognised conversions.
// The formatter's own table test covers them.

const char kIntConversions[] = "diuoxX";
const char kFloatConversions[] = "feEgG";

struct Conversion {
  std::string literal_before;
  std::string flags;
  int width_kind = 0;  // 0 none, 1 number, 2 `*`
  int width = 0;
  int precision_kind = 0;  // 0 none, 1 ".", 2 ".N", 3 ".*"
  int precision = 0;
  const Length* length = nullptr;
  char letter = 'd';
  bool is_float = false;
  // Natural argument numbers (0-based, in C's consumption order).
  int width_arg = -1;
  int precision_arg = -1;
  int value_arg = -1;
};

struct Case {
  std::vector<Conversion> conversions;
  std::string trailing;
  std::vector<Arg> natural;    // arguments in consumption order
  bool positional = false;
  std::vector<int> position;   // natural argument -> 1-based index
  std::vector<Arg> call;       // arguments in call order
};

long long random_integer(Rng& rng) {
  static const long long kSpecial[] = {
      0, 1, -1, 7, -42, 255, 256, INT_MIN, INT_MAX, UINT_MAX, SHRT_MIN,
      SHRT_MAX, USHRT_MAX, 0x7fff + 1, INT64_MIN, INT64_MAX,
      static_cast<long long>(UINT64_MAX), 1000000, -1000000};
  switch (rng.below(4)) {
    case 0:
      return kSpecial[rng.below(sizeof kSpecial / sizeof kSpecial[0])];
    case 1:
      return static_cast<long long>(rng.below(2000)) - 1000;
    case 2: {
      int bits = 1 + rng.below(63);
      long long v = static_cast<long long>(rng.next() >> (64 - bits));
      return rng.chance(50) ? -v : v;
    }
    default:
      return static_cast<long long>(rng.next());
  }
}

double random_double(Rng& rng) {
  static const double kSpecial[] = {
      0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 0.125, 1e-5, 123456.789,
      1e15, 1e16, 1e300, -1e300, 1e-300, DBL_MAX, -DBL_MAX, DBL_MIN,
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(), 9.999999, 0.0999999};
  switch (rng.below(4)) {
    case 0:
      return kSpecial[rng.below(sizeof kSpecial / sizeof kSpecial[0])];
    case 1:
      return (static_cast<double>(rng.below(2000001)) - 1000000.0) / 1000.0;
    case 2: {
      // Any magnitude: a random mantissa and exponent.
      double m = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
      double v = std::ldexp(m, rng.below(2100) - 1075);
      return rng.chance(50) ? -v : v;
    }
    default:
      return std::ldexp(static_cast<double>(rng.next() >> 11),
                        rng.below(40) - 60);
  }
}

std::string random_literal(Rng& rng) {
  static const char kChars[] = "abcXYZ 01:/=-.";
  std::string s;
  int n = rng.below(5);
  for (int i = 0; i < n; ++i) {
    if (rng.chance(10))
      s += "%%";
    else
      s += kChars[rng.below(sizeof kChars - 1)];
  }
  return s;
}

int add_arg(Case& c, Type type, Rng& rng) {
  Arg a{type, 0, 0.0};
  if (type == Type::kDouble) {
    a.d = random_double(rng);
  } else {
    a.i = random_integer(rng);
    if (type == Type::kInt) a.i = static_cast<int>(a.i);
  }
  c.natural.push_back(a);
  return static_cast<int>(c.natural.size()) - 1;
}

// Adds a conversion if its arguments still fit one call; false when not.
bool add_conversion(Case& c, Rng& rng) {
  Conversion v;
  int kind = rng.below(13);
  v.is_float = kind >= 8;
  if (v.is_float) {
    v.letter = kFloatConversions[rng.below(5)];
    v.length = &kFloatLengths[rng.below(2)];
  } else if (kind == 7) {
    v.letter = 'c';
    v.length = &kCharLengths[0];
  } else {
    v.letter = kIntConversions[rng.below(6)];
    v.length = &kIntLengths[rng.below(7)];
  }
  v.literal_before = random_literal(rng);
  static const char kFlags[] = " +-#0";
  int nflags = rng.chance(40) ? 0 : 1 + rng.below(4);
  for (int i = 0; i < nflags; ++i) v.flags += kFlags[rng.below(5)];

  int room = kMaxCallArgs - static_cast<int>(c.natural.size());
  if (room < 1) return false;
  // Floats sometimes get widths and precisions past the work area.
  int big = v.is_float && rng.chance(5) ? 300 : 40;
  switch (rng.below(3)) {
    case 1:
      v.width_kind = 1;
      v.width = 1 + rng.below(big);
      break;
    case 2:
      if (room >= 2) {
        v.width_kind = 2;
        --room;
      }
      break;
  }
  switch (rng.below(4)) {
    case 1:
      v.precision_kind = 1;
      break;
    case 2:
      v.precision_kind = 2;
      v.precision = rng.below(big);
      break;
    case 3:
      if (room >= 2) {
        v.precision_kind = 3;
        --room;
      }
      break;
  }
  if (v.width_kind == 2) {
    v.width_arg = add_arg(c, Type::kInt, rng);
    c.natural[v.width_arg].i = rng.below(2 * big + 1) - big;
  }
  if (v.precision_kind == 3) {
    v.precision_arg = add_arg(c, Type::kInt, rng);
    c.natural[v.precision_arg].i = rng.below(big + 6) - 5;
  }
  v.value_arg = add_arg(c, v.length->type, rng);
  if (v.letter == 'c') c.natural[v.value_arg].i &= 0xff;
  c.conversions.push_back(v);
  return true;
}

Case random_case(Rng& rng) {
  Case c;
  int n = 1 + rng.below(3);
  for (int i = 0; i < n; ++i)
    if (!add_conversion(c, rng)) break;
  c.trailing = random_literal(rng);
  int nargs = static_cast<int>(c.natural.size());
  c.positional = rng.chance(25);
  c.position.resize(nargs);
  for (int i = 0; i < nargs; ++i) c.position[i] = i + 1;
  if (c.positional) {
    for (int i = nargs - 1; i > 0; --i)
      std::swap(c.position[i], c.position[rng.below(i + 1)]);
  }
  c.call.resize(nargs);
  for (int i = 0; i < nargs; ++i) c.call[c.position[i] - 1] = c.natural[i];
  return c;
}

enum class Dialect { kPlix, kReference };

std::string render_conversion(const Case& c, const Conversion& v, Dialect d) {
  std::string s = v.literal_before + "%";
  auto pos = [&](int arg) { return std::to_string(c.position[arg]) + "$"; };
  if (c.positional) s += pos(v.value_arg);
  for (char f : v.flags) {
    if (d == Dialect::kReference && v.is_float &&
        std::strchr(kFloatFlagsDropped, f))
      continue;
    s += f;
  }
  if (v.width_kind == 1) s += std::to_string(v.width);
  if (v.width_kind == 2) {
    s += "*";
    if (c.positional) s += pos(v.width_arg);
  }
  if (v.precision_kind >= 1) s += ".";
  if (v.precision_kind == 2) s += std::to_string(v.precision);
  if (v.precision_kind == 3) {
    s += "*";
    if (c.positional) s += pos(v.precision_arg);
  }
  s += d == Dialect::kPlix ? v.length->plix : v.length->reference;
  s += v.letter;
  return s;
}

std::string render(const Case& c, Dialect d) {
  std::string s;
  for (const Conversion& v : c.conversions) s += render_conversion(c, v, d);
  return s + c.trailing;
}

// The conversion alone in C's terms, with `*` arguments resolved as C
// resolves them (a negative width is a '-' flag, a negative precision none).
std::string resolved_reference(const Case& c, const Conversion& v) {
  std::string s = "%";
  for (char f : v.flags)
    if (!(v.is_float && std::strchr(kFloatFlagsDropped, f))) s += f;
  if (v.width_kind == 1) s += std::to_string(v.width);
  if (v.width_kind == 2) {
    long long w = c.natural[v.width_arg].i;
    if (w < 0) s += "-";
    s += std::to_string(w < 0 ? -w : w);
  }
  if (v.precision_kind == 1 || v.precision_kind == 2) s += ".";
  if (v.precision_kind == 2) s += std::to_string(v.precision);
  if (v.precision_kind == 3 && c.natural[v.precision_arg].i >= 0) {
    s += ".";
    s += std::to_string(c.natural[v.precision_arg].i);
  }
  s += v.length->reference;
  s += v.letter;
  return s;
}

std::string c_format_one(const std::string& format, const Arg& a) {
  char buf[2048];
  int n = 0;
  switch (a.type) {
    case Type::kInt:
      n = std::snprintf(buf, sizeof buf, format.c_str(), static_cast<int>(a.i));
      break;
    case Type::kLong:
      n = std::snprintf(buf, sizeof buf, format.c_str(), static_cast<long>(a.i));
      break;
    case Type::kLongLong:
      n = std::snprintf(buf, sizeof buf, format.c_str(), a.i);
      break;
    case Type::kDouble:
      n = std::snprintf(buf, sizeof buf, format.c_str(), a.d);
      break;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Calls f with the case's arguments as real variadic arguments.
template <class F, class... Vs>
void with_args(const Arg* a, int n, F& f, Vs... vs) {
  if constexpr (sizeof...(Vs) >= kMaxCallArgs) {
    f(vs...);
  } else {
    if (n == 0) return f(vs...);
    switch (a->type) {
      case Type::kInt:
        return with_args(a + 1, n - 1, f, vs..., static_cast<int>(a->i));
      case Type::kLong:
        return with_args(a + 1, n - 1, f, vs..., static_cast<long>(a->i));
      case Type::kLongLong:
        return with_args(a + 1, n - 1, f, vs..., a->i);
      case Type::kDouble:
        return with_args(a + 1, n - 1, f, vs..., a->d);
    }
  }
}

std::string describe_args(const Case& c) {
  std::string s;
  char buf[64];
  for (const Arg& a : c.call) {
    if (a.type == Type::kDouble)
      std::snprintf(buf, sizeof buf, " %a", a.d);
    else
      std::snprintf(buf, sizeof buf, " %lld", a.i);
    s += buf;
  }
  return s;
}

TEST(MprintfDifferential, MatchesTheCLibrary) {
  Rng rng(20090812);
  int failures = 0;
  int stops = 0;
  for (int i = 0; i < kCases && failures < 20; ++i) {
    Case c = random_case(rng);
    std::string plix_format = render(c, Dialect::kPlix);
    std::string ref_format = render(c, Dialect::kReference);

    // The expected text conversion by conversion: formatting stops before
    // a float conversion whose text does not fit the work area.
    std::string pieces;
    bool stopped = false;
    for (const Conversion& v : c.conversions) {
      std::string one = c_format_one(resolved_reference(c, v),
                                     c.natural[v.value_arg]);
      char lit[64];
      int n = std::snprintf(lit, sizeof lit, v.literal_before.c_str());
      pieces.append(lit, static_cast<std::size_t>(n));
      if (v.is_float && one.size() >= kWorkArea) {
        stopped = true;
        break;
      }
      pieces += one;
    }
    if (!stopped) {
      char lit[64];
      int n = std::snprintf(lit, sizeof lit, c.trailing.c_str());
      pieces.append(lit, static_cast<std::size_t>(n));
    }
    stops += stopped;

    // Sentinels just past where the texts may end.
    char ref[4096];
    int ref_n = -1;
    char got[4096];
    std::memset(got, 0x5a, pieces.size() + 2);
    int got_n = -1;
    std::size_t small_size = 0;
    char small[4096];
    std::memset(small, 0x5a, pieces.size() + 2);
    int small_n = -1;
    auto call = [&](auto... vs) {
      ref_n = std::snprintf(ref, sizeof ref, ref_format.c_str(), vs...);
      got_n = plix_msnprintf(got, sizeof got - 16, plix_format.c_str(), vs...);
      small_size = static_cast<std::size_t>(
          rng.below(static_cast<int>(pieces.size()) + 3));
      small_n = plix_msnprintf(small, small_size, plix_format.c_str(), vs...);
    };
    with_args(c.call.data(), static_cast<int>(c.call.size()), call);

    auto where = [&] {
      return "plix format \"" + plix_format + "\" reference \"" +
             ref_format + "\" args" + describe_args(c);
    };
    // The whole-format reference checks the piecewise model of C.
    if (!stopped && (ref_n != static_cast<int>(pieces.size()) ||
                     std::memcmp(ref, pieces.data(), pieces.size()) != 0)) {
      FAIL() << "test model disagrees with C: " << where() << "\n  C gives \""
             << std::string(ref, ref_n < 0 ? 0 : ref_n) << "\"\n  model \""
             << pieces << "\"";
    }
    const std::string& expected = pieces;
    bool ok = got_n == static_cast<int>(expected.size()) &&
              std::memcmp(got, expected.data(), expected.size()) == 0 &&
              got[expected.size()] == '\0' &&
              got[expected.size() + 1] == 0x5a;
    // The bounded call keeps what fits and counts what the buffer took.
    std::size_t kept = small_size == 0 ? 0
                       : std::min(expected.size(), small_size - 1);
    ok = ok && small_n == static_cast<int>(std::min(expected.size(), small_size)) &&
         std::memcmp(small, expected.data(), kept) == 0 &&
         (small_size == 0 || small[kept] == '\0') &&
         small[small_size == 0 ? 0 : kept + 1] == 0x5a;
    if (!ok) {
      ++failures;
      ADD_FAILURE() << where() << "\n  expected \"" << expected << "\" ("
                    << expected.size() << ")\n  got      \""
                    << std::string(got, got_n < 0 ? 0 : got_n) << "\" ("
                    << got_n << ")\n  size " << small_size << " got \""
                    << std::string(small, kept) << "\" (" << small_n << ")";
    }
  }
  // The set must reach the work-area stop, or the rule is untested.
  EXPECT_GT(stops, 100);
}

}  // namespace
