"""plix on a terminal: the -# bar takes the width of the terminal on
standard error (a pseudo-terminal of a chosen size here) unless COLUMNS
says otherwise, odd COLUMNS values stay within bounds, and binary data is
not written to a terminal unless "-o -" asks for it."""

import fcntl
import os
import pty
import select
import struct
import subprocess
import termios
import time

import pytest

from harness import plix_binary

BINARY = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)) * 4
TEXT = b"plain text\n" * 50


def open_terminal(columns, rows=24):
    """A pseudo-terminal pair whose window is `columns` wide."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    # No CR/LF translation, so that bytes arrive as written.
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def run_on_terminal(args, columns=60, stdout_tty=False, stderr_tty=False,
                    env_extra=None, timeout=20):
    """Runs plix with standard output and/or standard error on a terminal of
    `columns` columns. Returns (exit status, stdout bytes, stderr bytes,
    terminal bytes)."""
    master, slave = open_terminal(columns)
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    env.update(env_extra or {})
    env["HOME"] = "/nonexistent"
    proc = subprocess.Popen(
        [plix_binary(), *args], stdin=subprocess.DEVNULL,
        stdout=slave if stdout_tty else subprocess.PIPE,
        stderr=slave if stderr_tty else subprocess.PIPE, env=env)
    os.close(slave)
    seen = bytearray()
    deadline = time.monotonic() + timeout
    pipes = [p for p in (proc.stdout, proc.stderr) if p]
    out = {id(p): bytearray() for p in pipes}
    open_fds = [master] + pipes
    try:
        while open_fds:
            if time.monotonic() > deadline:
                proc.kill()
                pytest.fail("plix did not finish on the terminal")
            ready, _, _ = select.select(open_fds, [], [], 0.2)
            for f in ready:
                fd = f if f == master else f.fileno()
                try:
                    data = os.read(fd, 65536)
                except OSError:  # the terminal is gone: plix ended
                    data = b""
                if not data:
                    open_fds.remove(f)
                elif f == master:
                    seen += data
                else:
                    out[id(f)] += data
        status = proc.wait(timeout=5)
    finally:
        os.close(master)
    stdout = bytes(out.get(id(proc.stdout), b"")) if proc.stdout else b""
    stderr = bytes(out.get(id(proc.stderr), b"")) if proc.stderr else b""
    return status, stdout, stderr, bytes(seen)


def last_bar(text):
    """The last drawn line of the known-size bar, without its "\\r"."""
    return text.rsplit(b"\r", 1)[-1].rstrip(b"\n")


@pytest.fixture
def payload(tmp_path):
    path = tmp_path / "payload"
    path.write_bytes(os.urandom(200000))
    return path


@pytest.mark.parametrize("columns", [40, 100, 133])
def test_bar_takes_the_terminal_width(payload, columns):
    status, _, _, tty = run_on_terminal(
        ["-#", "-o", os.devnull, f"file://{payload}"], columns=columns,
        stderr_tty=True)
    assert status == 0
    line = last_bar(tty)
    assert len(line) == columns, (columns, tty[-300:])
    assert line == b"#" * (columns - 7) + b" 100.0%"


def test_columns_wins_over_the_terminal(payload):
    status, _, _, tty = run_on_terminal(
        ["-#", "-o", os.devnull, f"file://{payload}"], columns=120,
        stderr_tty=True, env_extra={"COLUMNS": "50"})
    assert status == 0
    assert last_bar(tty) == b"#" * 43 + b" 100.0%"


# (COLUMNS, expected line width). Huge values stop at 10000 columns (the
# bar itself at 255 "#"); negative ones, and text without leading digits,
# leave only the percentage.
COLUMNS_CASES = [
    ("999999999", 10000),
    ("99999999999", 10000),
    ("-5", 7),
    ("-99999999999", 7),
    ("wide", 7),
    ("", 7),
]


@pytest.mark.parametrize("value,width", COLUMNS_CASES)
def test_odd_columns_stay_bounded(payload, value, width):
    env = dict(os.environ, COLUMNS=value, HOME="/nonexistent")
    r = subprocess.run([plix_binary(), "-#", "-o", os.devnull, f"file://{payload}"],
                       capture_output=True, env=env, timeout=20)
    assert r.returncode == 0
    assert len(r.stderr) < 64 * 10002, len(r.stderr)
    line = last_bar(r.stderr)
    assert len(line) == width, (value, line[:100])
    assert line.endswith(b" 100.0%")
    assert line.startswith(b"#" * min(width - 7, 255))


@pytest.fixture
def binary_file(tmp_path):
    path = tmp_path / "image.png"
    path.write_bytes(BINARY)
    return path


def test_binary_data_is_kept_off_a_terminal(binary_file):
    status, _, stderr, tty = run_on_terminal([f"file://{binary_file}"],
                                             stdout_tty=True)
    assert status == 23
    assert b"\x00" not in tty and b"IHDR" not in tty
    # The warning says how to get the data anyway.
    assert b'"-o -"' in stderr, stderr
    assert b"plix: (23)" in stderr


def test_text_still_goes_to_a_terminal(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(TEXT)
    status, _, stderr, tty = run_on_terminal([f"file://{path}"], stdout_tty=True)
    assert status == 0, stderr
    assert tty == TEXT


def test_dash_output_forces_binary_to_a_terminal(binary_file):
    status, _, stderr, tty = run_on_terminal(["-o", "-", f"file://{binary_file}"],
                                             stdout_tty=True)
    assert status == 0, stderr
    assert tty == BINARY
    assert stderr == b""


def test_binary_data_goes_through_a_pipe(binary_file):
    r = subprocess.run([plix_binary(), "-s", f"file://{binary_file}"],
                       capture_output=True, env=dict(os.environ, HOME="/nonexistent"),
                       timeout=20)
    assert r.returncode == 0
    assert r.stdout == BINARY
    assert r.stderr == b""
