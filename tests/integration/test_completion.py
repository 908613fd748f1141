"""The shell completion scripts written by the build: every option of the
program's option table appears in both, and bash completes with them."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("PLIX_SOURCE_DIR", Path(__file__).parents[2]))
BUILD = Path(os.environ.get("PLIX_BUILD_DIR", SOURCE / "build"))
BASH = BUILD / "tool" / "completion" / "plix"
ZSH = BUILD / "tool" / "completion" / "_plix"


def option_table():
    """(code, long name, takes argument) of every entry of the table in the
    option parser's source, read independently of the generator."""
    text = (SOURCE / "tool" / "tool_getparam.cc").read_text()
    table = text[text.index("kOptionTable[] = {"):]
    table = table[:table.index("};")]
    entries = re.findall(r'\{"([^"]*)", "([^"]+)", (true|false)\}', table)
    assert len(entries) > 100
    return entries


@pytest.mark.parametrize("script", [BASH, ZSH], ids=["bash", "zsh"])
def test_every_long_option_appears(script):
    words = set(re.findall(r"(?<![\w-])--?[\w.#-]+", script.read_text()))
    missing = [name for _, name, _ in option_table() if f"--{name}" not in words]
    assert not missing, missing
    for code, _, _ in option_table():
        if len(code) == 1 and code not in "*$":
            assert f"-{code}" in words, code


def complete(line):
    """What bash's completion of `line` (the cursor at its end) offers."""
    words = line.split(" ")
    program = (f"source {BASH}\n"
               f"COMP_WORDS=({' '.join(repr(w) for w in words)})\n"
               f"COMP_CWORD={len(words) - 1}\n"
               "_plix\n"
               'printf "%s\\n" "${COMPREPLY[@]}"\n'
               "complete -p plix\n")
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", program],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and r.stderr == "", r
    *offers, registration = r.stdout.splitlines()
    assert registration == "complete -o default -F _plix plix"
    return [o for o in offers if o]


COMPLETION_CASES = [
    ("plix --retry-c", ["--retry-connrefused"]),
    ("plix --retry", ["--retry", "--retry-delay", "--retry-max-time",
                      "--retry-connrefused"]),
    ("plix --trace-", ["--trace-ascii", "--trace-time"]),
    ("plix -o ", []),           # a file name follows: bash's default
    ("plix --cacert ", []),
    ("plix --nosuch", []),
]


@pytest.mark.parametrize("line,want", COMPLETION_CASES)
def test_bash_completes_options(line, want):
    assert sorted(complete(line)) == sorted(want)


def test_zsh_script_parses():
    zsh = shutil.which("zsh")
    if not zsh:
        pytest.skip("zsh is not installed")
    r = subprocess.run([zsh, "-n", str(ZSH)], capture_output=True, timeout=20)
    assert r.returncode == 0, r
    assert ZSH.read_text().startswith("#compdef plix\n")
