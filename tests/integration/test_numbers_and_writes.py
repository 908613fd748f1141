"""The plix program with numbers at the edges of what fits (time limits,
offsets, lengths from servers), responses with repeated lengths, and
standard output that cannot be written."""

import pytest

from harness import run_program
from harness import scripted as sc

END = b"\r\n\r\n"


@pytest.mark.parametrize("lengths, returncode, body", [
    ([b"3", b"3"], 0, b"abc"),
    ([b"3, 3"], 0, b"abc"),
    ([b"3", b"5"], 56, b""),
    ([b"5", b"3"], 56, b""),
    ([b"3, 5"], 56, b""),
])
def test_repeated_content_length(run_plix, scripted_server, lengths,
                                 returncode, body):
    head = b"HTTP/1.1 200 OK\r\n" + b"".join(
        b"Content-Length: " + v + b"\r\n" for v in lengths)
    server = scripted_server([sc.expect(until=END),
                              sc.send(head + b"\r\nabcde"), sc.close()])
    r = run_plix(["-sS", server.url("/")])
    assert r.returncode == returncode, r
    assert r.stdout == body
    if returncode:
        assert b"Conflicting Content-Length values" in r.stderr


# -- numbers too large for the computation they feed -------------------------

LONG_MAX = "9223372036854775807"
LONG_MIN = "-9223372036854775808"


def ok_server(scripted_server, body=b"ok", **kwargs):
    return scripted_server([
        sc.expect(until=END),
        sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                + body)], **kwargs)


@pytest.mark.parametrize("args", [
    ["--max-time", LONG_MAX],
    ["-m", "9223372036854776"],          # the first value whose ms overflow
    ["--connect-timeout", LONG_MAX],
    ["--connect-timeout", LONG_MAX, "-m", LONG_MAX],
])
def test_largest_limits_do_not_end_the_transfer(run_plix, scripted_server,
                                                args):
    server = ok_server(scripted_server)
    r = run_plix(["-sS", *args, server.url("/")])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"


def test_largest_retry_max_time_still_retries(run_plix, scripted_server):
    unavailable = (b"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n"
                   b"Connection: close\r\n\r\n")
    server = scripted_server([sc.expect(until=END), sc.send(unavailable),
                              sc.close()], repeat=True)
    r = run_plix(["--retry", "1", "--retry-max-time", LONG_MAX,
                  server.url("/")])
    assert r.returncode == 0, r
    assert r.stderr.count(b"Transient problem: HTTP error") == 1, r
    server.wait_done(connections=2)


def test_most_negative_resume_offset_over_ftp(run_plix, scripted_server):
    data = scripted_server([sc.close()])
    pairs = [
        (b"USER anonymous\r\n", b"331 Password please\r\n"),
        (b"PASS ftp@example.com\r\n", b"230 Logged in\r\n"),
        (b"PWD\r\n", b'257 "/" is cwd\r\n'),
        (b"EPSV\r\n",
         b"229 Entering Extended Passive Mode (|||%d|)\r\n" % data.port),
        (b"TYPE I\r\n", b"200 ok\r\n"),
        (b"SIZE f\r\n", b"213 10\r\n"),
        (b"QUIT\r\n", b"221 bye\r\n"),
    ]
    steps = [sc.send(b"220 scripted\r\n")]
    for _, reply in pairs:
        steps += [sc.expect(until=b"\r\n"), sc.send(reply)]
    ctrl = scripted_server(steps)
    r = run_plix(["-sS", "-C", LONG_MIN, f"ftp://127.0.0.1:{ctrl.port}/f"])
    assert r.returncode == 36, r
    assert (b"Offset (-9223372036854775808) was beyond file size (10)"
            in r.stderr), r
    ctrl.assert_ok()
    assert ctrl.received(0) == b"".join(command for command, _ in pairs)


@pytest.mark.parametrize("args, body", [
    (["-r", "5-100"], b"56789"),        # a range past the end of the file
    (["-C", LONG_MIN], b"0123456789"),  # a suffix longer than any file
])
def test_local_file_ranges_past_the_end(run_plix, tmp_path, args, body):
    source = tmp_path / "source"
    source.write_bytes(b"0123456789")
    r = run_plix(["-#", *args, source.as_uri()])
    assert r.returncode == 0, r
    assert r.stdout == body
    # The expected size is what the file holds, so the bar ends full.
    assert r.stderr.endswith(b"100.0%\n"), r


# -- standard output that cannot be written ---------------------------------

def run_into_full(plix_bin, tmp_path, args):
    """Runs plix with standard output on /dev/full, where every write
    fails with "no space left"."""
    return run_program(["/bin/sh", "-c", 'exec "$0" "$@" > /dev/full',
                        plix_bin, *args], home=tmp_path, cwd=tmp_path)


@pytest.mark.parametrize("args, body", [
    ([], b"ok"),                               # a body held in stdio
    (["-I"], b"ok"),                           # headers as the body
    (["-o", "/dev/null", "-D", "-"], b"ok"),   # headers alone
    (["-o", "/dev/null", "-w", "%{http_code}\\n"], b"ok"),
    (["-o", "/dev/null", "--trace", "-"], b"ok"),
    (["-o", "/dev/null", "--trace-ascii", "-"], b"ok"),
])
def test_transfer_output_into_a_full_device(plix_bin, scripted_server,
                                            tmp_path, args, body):
    server = ok_server(scripted_server, body)
    r = run_into_full(plix_bin, tmp_path, ["-sS", *args, server.url("/")])
    assert r.returncode == 23, r
    assert b"Failed writing" in r.stderr, r


@pytest.mark.parametrize("args", [["--help"], ["-V"], ["--manual"]])
def test_texts_into_a_full_device(plix_bin, tmp_path, args):
    r = run_into_full(plix_bin, tmp_path, args)
    assert r.returncode == 23, r
    assert b"Failed writing to standard output" in r.stderr, r


def test_silent_run_into_a_full_device_fails_quietly(plix_bin,
                                                     scripted_server, tmp_path):
    server = ok_server(scripted_server)
    r = run_into_full(plix_bin, tmp_path, ["-s", server.url("/")])
    assert r.returncode == 23, r
    assert r.stderr == b""


def test_trace_file_on_a_full_device(run_plix, scripted_server):
    # The trace file is buffered: its error shows at its close.
    server = ok_server(scripted_server)
    r = run_plix(["-sS", "-o", "/dev/null", "--trace", "/dev/full",
                  server.url("/")])
    assert r.returncode == 23, r
    assert b"Failed writing to /dev/full" in r.stderr, r


def test_closed_standard_output_discards_a_large_body(plix_bin, tmp_path):
    # Output the caller closed goes nowhere: neither a write error nor a
    # pipe that fills up and blocks the transfer.
    source = tmp_path / "large"
    source.write_bytes(b"y" * 300000)
    r = run_program(["/bin/sh", "-c", 'exec "$0" "$@" <&- >&- 2>&-',
                     plix_bin, "-s", source.as_uri()],
                    home=tmp_path, cwd=tmp_path, timeout=20)
    assert not r.timed_out, r
    assert r.returncode == 0, r
