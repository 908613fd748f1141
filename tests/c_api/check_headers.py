#!/usr/bin/python3
"""Checks the public headers as a C application sees them.

1. Each header compiles on its own as the first include (self-contained).
2. Together they add no macro outside the PLIX/plix names: the macro set of
   a file including them (cc -E -dM) is compared with that of a baseline
   including only the system headers that they include themselves.
3. Every name they declare at file scope (functions, variables, typedefs,
   enumeration constants, struct/union/enum tags) starts with plix or
   PLIX; names the baseline already has (system types) are exempt.

Before the real run the checker is run once on a planted header with bad
names of every kind, to prove that it still finds them.

usage: check_headers.py --cc CC --include-dir DIR
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ALLOWED = re.compile(r"^(plix|PLIX)")
TOKEN = re.compile(r"""
    (?P<ident>[A-Za-z_]\w*)
  | (?P<string>"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*')
  | (?P<number>\.?\d[\w.]*)
  | (?P<punct>\.\.\.|->|[{}()\[\];,=*])
  | (?P<other>\S)
""", re.VERBOSE)
KEYWORDS = set("""
    auto break case char const continue default do double else enum extern
    float for goto if inline int long register restrict return short signed
    sizeof static struct switch typedef union unsigned void volatile while
    _Bool _Complex _Imaginary __attribute__ __restrict __extension__
""".split())


def run_cc(cc, args, source):
    proc = subprocess.run([cc, *args, "-x", "c", "-"], input=source.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=False)
    if proc.returncode != 0:
        raise SystemExit(f"{cc} {' '.join(args)} failed:\n"
                         f"{source}\n{proc.stderr.decode()}")
    return proc.stdout.decode()


def macro_names(cc, flags, source):
    out = run_cc(cc, [*flags, "-E", "-dM"], source)
    return {m.group(1) for m in re.finditer(r"^#define (\w+)", out, re.M)}


def tokens_of_headers(preprocessed, header_dir):
    """Tokens of the lines that came from files under header_dir."""
    inside = False
    result = []
    for line in preprocessed.splitlines():
        marker = re.match(r'^# \d+ "([^"]*)"', line)
        if marker:
            inside = Path(marker.group(1)).resolve().is_relative_to(header_dir)
            continue
        if inside:
            result += [(m.lastgroup, m.group()) for m in TOKEN.finditer(line)]
    return result


def declared_names(tokens):
    """File-scope names declared by a token stream (see module comment)."""
    names = set()
    braces = parens = 0
    enum_body = []  # brace depths at which an enum body is open
    pending_enum = False
    for i, (kind, text) in enumerate(tokens):
        following = tokens[i + 1][1] if i + 1 < len(tokens) else ""
        before = tokens[i - 1][1] if i else ""
        before2 = tokens[i - 2][1] if i > 1 else ""
        if text == "{":
            braces += 1
            if pending_enum:
                enum_body.append(braces)
            pending_enum = False
        elif text == "}":
            if enum_body and enum_body[-1] == braces:
                enum_body.pop()
            braces -= 1
        elif text == "(":
            parens += 1
        elif text == ")":
            parens -= 1
        elif text == ";":
            pending_enum = False
        if kind != "ident" or text in KEYWORDS:
            if text == "enum":
                pending_enum = True
            continue
        if before in ("struct", "union", "enum"):
            names.add(text)                      # a tag, at any depth
        elif enum_body and enum_body[-1] == braces and before in ("{", ","):
            names.add(text)                      # an enumeration constant
        elif braces == 0 and parens == 0 and following in "(;,[=":
            names.add(text)                      # function, variable, typedef
        elif (braces == 0 and parens == 1 and before2 == "(" and
              before == "*" and following == ")"):
            names.add(text)                      # (*name) of a function pointer
    return names


def system_includes(headers):
    found = []
    for header in headers:
        for m in re.finditer(r"^\s*#\s*include\s*<([^>]+)>", header.read_text(),
                             re.M):
            if not m.group(1).startswith("plix/") and m.group(1) not in found:
                found.append(m.group(1))
    return found


def bad_names(cc, include_dir, headers):
    """Names the headers add outside the plix namespace."""
    flags = ["-std=c99", "-I", str(include_dir)]
    sys_part = "".join(f"#include <{h}>\n" for h in system_includes(headers))
    plix_part = "".join(
        f"#include <{h.relative_to(include_dir)}>\n" for h in headers)
    baseline_src = sys_part
    full_src = sys_part + plix_part

    macros = macro_names(cc, flags, full_src) - macro_names(cc, flags,
                                                            baseline_src)
    header_dir = (include_dir / "plix").resolve()
    full = tokens_of_headers(run_cc(cc, [*flags, "-E"], full_src), header_dir)
    baseline_idents = {t for _, t in tokens_of_headers(
        run_cc(cc, [*flags, "-E"], baseline_src), Path("/"))}
    declared = declared_names(full) - baseline_idents
    return sorted(n for n in macros | declared if not ALLOWED.match(n))


def check_self_contained(cc, include_dir, headers):
    for header in headers:
        run_cc(cc, ["-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror",
                    "-fsyntax-only", "-I", str(include_dir)],
               f"#include <{header.relative_to(include_dir)}>\n"
               "typedef int plix_not_empty_;\n")


PLANTED = """\
#include <stddef.h>
#define PLIX_FINE 1
#define BAD_MACRO 1
typedef int bad_typedef;
struct bad_tag { int member_is_fine; };
enum { PLIX_FINE_CONST, BAD_CONST = 2 };
extern int bad_variable;
void bad_function(int parameter_is_fine);
typedef void (*bad_callback)(size_t parameter_is_fine);
typedef struct { int member_is_fine; } plix_fine_type;
"""
PLANTED_BAD = ["BAD_CONST", "BAD_MACRO", "bad_callback", "bad_function",
               "bad_tag", "bad_typedef", "bad_variable"]


def self_test(cc):
    with tempfile.TemporaryDirectory() as tmp:
        include_dir = Path(tmp)
        (include_dir / "plix").mkdir()
        header = include_dir / "plix" / "planted.h"
        header.write_text(PLANTED)
        found = bad_names(cc, include_dir, [header])
    if found != PLANTED_BAD:
        raise SystemExit(f"checker self-test: found {found}, "
                         f"expected {PLANTED_BAD}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", required=True)
    parser.add_argument("--include-dir", required=True, type=Path)
    args = parser.parse_args()
    include_dir = args.include_dir.resolve()
    headers = sorted((include_dir / "plix").glob("*.h"))
    if not headers:
        raise SystemExit(f"no headers under {include_dir}/plix")

    self_test(args.cc)
    check_self_contained(args.cc, include_dir, headers)
    found = bad_names(args.cc, include_dir, headers)
    if found:
        print("names outside the plix namespace:", " ".join(found))
        return 1
    print(f"{len(headers)} headers checked: every name starts with plix/PLIX")
    return 0


if __name__ == "__main__":
    sys.exit(main())
