"""file:// transfers through the plix program: downloads, ranges, resumes,
header-only requests, uploads, and the error texts and exit statuses."""

import os
import subprocess
import time

import pytest


def pattern(size):
    """Deterministic, non-repeating-looking bytes of the given size."""
    block = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(65536))
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


@pytest.fixture
def files(tmp_path):
    d = tmp_path / "files"
    d.mkdir()
    return d


def url(path):
    return "file://" + str(path)


@pytest.mark.parametrize("size", [0, 1, 16383, 16384, 16385, 5 * 1024 * 1024 + 3])
def test_download_is_byte_identical(run_plix, files, tmp_path, size):
    src = files / f"src{size}"
    src.write_bytes(pattern(size))
    out = tmp_path / "out"
    r = run_plix(["-s", "-o", out, url(src)])
    assert r.returncode == 0, r
    if size == 0:
        # Nothing was delivered, so no file is created.
        assert not out.exists()
    else:
        assert out.read_bytes() == src.read_bytes()
    r = run_plix(["-s", url(src)])
    assert r.returncode == 0, r
    assert r.stdout == src.read_bytes()


HUNDRED = bytes(range(100))


@pytest.mark.parametrize("rng,first,length", [
    ("10-", 10, 90),
    ("10-19", 10, 10),
    ("-10", 90, 10),
    ("0-0", 0, 1),
    ("-0", 0, 100),
    ("90-200", 90, 10),
    ("-150", 0, 100),
])
def test_ranges(run_plix, files, rng, first, length):
    src = files / "hundred"
    src.write_bytes(HUNDRED)
    r = run_plix(["-s", "-r", rng, url(src)])
    assert r.returncode == 0, r
    assert r.stdout == HUNDRED[first:first + length]


def test_resume_from_an_offset_appends(run_plix, files, tmp_path):
    src = files / "hundred"
    src.write_bytes(HUNDRED)
    out = tmp_path / "partial"
    out.write_bytes(HUNDRED[:40])
    r = run_plix(["-s", "-C", "40", "-o", out, url(src)])
    assert r.returncode == 0, r
    assert out.read_bytes() == HUNDRED


def test_resume_from_the_current_size(run_plix, files, tmp_path):
    src = files / "hundred"
    src.write_bytes(HUNDRED)
    out = tmp_path / "partial"
    out.write_bytes(HUNDRED[:55])
    r = run_plix(["-s", "-C", "-", "-o", out, url(src)])
    assert r.returncode == 0, r
    assert out.read_bytes() == HUNDRED
    # With no output file yet the transfer starts at 0.
    fresh = tmp_path / "fresh"
    r = run_plix(["-s", "-C", "-", "-o", fresh, url(src)])
    assert r.returncode == 0, r
    assert fresh.read_bytes() == HUNDRED


def test_resume_at_the_end_and_beyond(run_plix, files, tmp_path):
    src = files / "hundred"
    src.write_bytes(HUNDRED)
    r = run_plix(["-s", "-C", "100", url(src)])
    assert r.returncode == 0, r
    assert r.stdout == b""
    r = run_plix(["-sS", "-C", "101", url(src)])
    assert r.returncode == 36, r
    assert r.stderr.endswith(b"plix: (36) failed to resume file:// transfer\n")


def test_missing_file(run_plix, files):
    missing = files / "no such"
    written = url(files) + "/no%20such"
    r = run_plix(["-sS", written])
    assert r.returncode == 37, r
    assert r.stderr == f"plix: (37) Couldn't open file {files}/no%20such\n".encode()
    # The decoded name is the one opened.
    missing.write_bytes(b"here")
    r = run_plix(["-s", written])
    assert r.returncode == 0, r
    assert r.stdout == b"here"


def test_encoded_zero_byte_in_the_path_is_a_bad_url(run_plix, files):
    (files / "a").write_bytes(b"not this one")
    written = url(files) + "/a%00b"
    r = run_plix(["-sS", written])
    assert r.returncode == 3, r
    assert r.stdout == b""
    assert (f"plix: (3) The file path contains an encoded zero byte: "
            f"{files}/a%00b\n").encode() == r.stderr
    r = run_plix(["-sS", "-T", "-", written], stdin=b"replaced")
    assert r.returncode == 3, r
    assert (files / "a").read_bytes() == b"not this one"


def test_localhost_and_empty_host_read_the_same_file(run_plix, files):
    src = files / "same"
    src.write_bytes(b"same bytes")
    a = run_plix(["-s", "file://localhost" + str(src)])
    b = run_plix(["-s", "file://" + str(src)])
    assert a.returncode == 0 and b.returncode == 0, (a, b)
    assert a.stdout == b.stdout == b"same bytes"


def test_header_only(run_plix, files):
    src = files / "head"
    src.write_bytes(HUNDRED)
    mtime = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
    os.utime(src, (mtime, mtime))
    r = run_plix(["-s", "-I", url(src)])
    assert r.returncode == 0, r
    assert r.stdout == (b"Content-Length: 100\r\n"
                        b"Accept-ranges: bytes\r\n"
                        b"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n")


def test_upload_creates_and_replaces(run_plix, files, tmp_path):
    src = tmp_path / "upload.bin"
    src.write_bytes(pattern(70000))
    dest = files / "dest.bin"
    dest.write_bytes(b"old content that is longer than nothing")
    r = run_plix(["-s", "-T", src, url(dest)])
    assert r.returncode == 0, r
    assert dest.read_bytes() == src.read_bytes()


def test_upload_to_a_directory_url_appends_the_file_name(run_plix, files,
                                                          tmp_path):
    src = tmp_path / "named.txt"
    src.write_bytes(b"named")
    r = run_plix(["-s", "-T", src, url(files) + "/"])
    assert r.returncode == 0, r
    assert (files / "named.txt").read_bytes() == b"named"


def test_upload_from_standard_input(run_plix, files):
    dest = files / "stdin.bin"
    data = pattern(40000)
    r = run_plix(["-s", "-T", "-", url(dest)], stdin=data)
    assert r.returncode == 0, r
    assert dest.read_bytes() == data


def late_stdin_upload(plix_bin, target, data, delay=1.5):
    """Uploads data from a standard input that stays empty for `delay`
    seconds; returns the finished process."""
    p = subprocess.Popen([str(plix_bin), "-sS", "-T", "-", target],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        time.sleep(delay)
        out, err = p.communicate(input=data, timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, out, err


def test_upload_from_a_standard_input_that_starts_late(plix_bin, files):
    dest = files / "late.bin"
    data = pattern(70000)
    code, _, err = late_stdin_upload(plix_bin, url(dest), data)
    assert code == 0, err
    assert dest.read_bytes() == data


def test_upload_from_an_endless_standard_input_ends_at_max_time(plix_bin,
                                                                files):
    """Standard input keeps coming (for 10 s at most): --max-time 1 ends
    the upload with the time-out result."""
    dest = files / "endless.bin"
    p = subprocess.Popen([str(plix_bin), "-sS", "--max-time", "1", "-T", "-",
                          url(dest)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    started = time.monotonic()
    try:
        chunk = b"y\n" * 512
        while p.poll() is None and time.monotonic() - started < 10:
            try:
                p.stdin.write(chunk)
                p.stdin.flush()
            except BrokenPipeError:
                break
            time.sleep(0.01)
        elapsed = time.monotonic() - started
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        err = p.stderr.read()
        p.wait(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 28, err
    assert elapsed < 5, elapsed
    assert b"Operation timed out after" in err
    assert dest.stat().st_size > 0


def test_upload_resume_appends_after_the_existing_size(run_plix, files,
                                                       tmp_path):
    src = tmp_path / "whole"
    src.write_bytes(HUNDRED)
    dest = files / "half"
    dest.write_bytes(HUNDRED[:30])
    r = run_plix(["-s", "-C", "-", "-T", src, url(dest)])
    assert r.returncode == 0, r
    assert dest.read_bytes() == HUNDRED


def test_upload_errors(run_plix, files, tmp_path):
    src = tmp_path / "x"
    src.write_bytes(b"x")
    r = run_plix(["-sS", "-T", src, url(files / "no-dir" / "x")])
    assert r.returncode == 23, r
    assert r.stderr == (f"plix: (23) Can't open {files}/no-dir/x for writing\n"
                        .encode())
    missing = tmp_path / "missing-source"
    r = run_plix(["-sS", "-T", missing, url(files / "y")])
    assert r.returncode == 26, r
    assert f"Can't open '{missing}'!".encode() in r.stderr
