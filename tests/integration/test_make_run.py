"""`make run ARGS=...` hands plix the words of ARGS as written: split and
unquoted as a shell would, with no expansion of $, backquotes or make
references; without ARGS it fetches the README; when plix fails, make
reports it."""

import os
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("PLIX_SOURCE_DIR", Path(__file__).parents[2]))
BUILD = Path(os.environ.get("PLIX_BUILD_DIR", SOURCE / "build"))
README = SOURCE / "README.md"


def make_run(*assignments):
    # The build is already there: make only checks it.
    return subprocess.run(
        ["make", "--no-print-directory", "-C", str(SOURCE), "run",
         f"BUILD_DIR={BUILD}", "JOBS=1", *assignments],
        capture_output=True, timeout=120)


# (ARGS text, what plix's -w report prints). The report's text is one or
# more words of ARGS, so it shows exactly what plix received.
ARGS_CASES = [
    ("-w $HOME", b"$HOME"),
    ("-w $$x", b"$$x"),
    ("-w '$(CURDIR)'", b"$(CURDIR)"),
    ("-w `id`", b"`id`"),
    ("-w '%{http_code} a  b'", b"000 a  b"),
    ('-w "two  blanks"', b"two  blanks"),
    ('-w "it\'s"', b"it's"),
    ("-w a\\ b", b"a b"),
    ("-w *", b"*"),
]


@pytest.mark.parametrize("args,want", ARGS_CASES)
def test_args_reach_plix_as_written(args, want):
    r = make_run(f"ARGS=-s -o /dev/null {args} file://{README}")
    assert r.returncode == 0, r
    assert r.stdout == want


def test_without_args_fetches_the_readme():
    r = make_run()
    assert r.returncode == 0, r
    assert r.stdout == README.read_bytes()


def test_a_failure_is_reported_by_make():
    r = make_run(f"ARGS=file://{SOURCE}/no-such-file")
    assert r.returncode != 0
    assert b"plix: (37)" in r.stderr
    assert b"Error 37" in r.stderr


def test_unbalanced_quotes_fail_before_plix_runs():
    r = make_run("ARGS='-w x")
    assert r.returncode != 0
    assert b"plix:" not in r.stderr
