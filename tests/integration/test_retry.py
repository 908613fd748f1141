"""--retry through the plix program: transient HTTP errors and timeouts are
retried with the announced delays, partial named output is thrown away, and
other failures are not retried."""

import time

from harness import scripted as sc

END = b"\r\n\r\n"


def unavailable(body=b"busy"):
    return [sc.expect(until=END),
            sc.send(b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                    b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body),
            sc.close()]


def ok(body):
    return [sc.expect(until=END),
            sc.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                    str(len(body)).encode() + b"\r\n\r\n" + body),
            sc.close()]


def test_transient_http_errors_are_retried(run_plix, scripted_server, tmp_path):
    server = scripted_server(unavailable(b"first try"), unavailable(b"second"),
                             ok(b"finally"))
    out = tmp_path / "out"
    start = time.monotonic()
    r = run_plix(["-S", "-s", "--retry", "3", "--retry-delay", "1", "-o", out,
                  server.url("/")], timeout=30)
    elapsed = time.monotonic() - start
    assert r.returncode == 0, r
    # The error pages written before each retry are thrown away.
    assert out.read_bytes() == b"finally"
    assert len(server.records) == 3
    assert elapsed >= 2.0


def test_retry_warnings_and_doubling_delays(run_plix, scripted_server, tmp_path):
    server = scripted_server(unavailable(b"12345"), unavailable(b"67"), ok(b"done"))
    out = tmp_path / "out"
    r = run_plix(["--retry", "2", "-o", out, server.url("/")], timeout=30)
    assert r.returncode == 0, r
    err = r.stderr.decode()
    # Warnings are wrapped at 79 columns, each line with its own prefix.
    assert ("Warning: Transient problem: HTTP error Will retry in 1 seconds. "
            "2 retries \nWarning: left.\n") in err, err
    assert ("Warning: Transient problem: HTTP error Will retry in 2 seconds. "
            "1 retries \nWarning: left.\n") in err, err
    assert "Throwing away 5 bytes\n" in err
    assert "Throwing away 2 bytes\n" in err
    assert out.read_bytes() == b"done"


def test_retries_run_out(run_plix, scripted_server):
    server = scripted_server(unavailable(), unavailable())
    r = run_plix(["-s", "--retry", "1", "--retry-delay", "1", server.url("/")],
                 timeout=30)
    # A 503 is not a failure without -f. Output already written to standard
    # output is not taken back, so both answers are there.
    assert r.returncode == 0, r
    assert r.stdout == b"busybusy"
    assert len(server.records) == 2


def test_other_failures_are_not_retried(run_plix, scripted_server):
    server = scripted_server(
        [sc.expect(until=END),
         sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), sc.close()])
    r = run_plix(["-sS", "--retry", "3", server.url("/")], timeout=30)
    assert r.returncode == 18, r
    assert b"Transient problem" not in r.stderr
    assert len(server.records) == 1


def refused_url():
    """A loopback URL whose port refuses connections: the socket is bound
    but never listens, so nobody else takes the port meanwhile."""
    import socket
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock, f"http://127.0.0.1:{sock.getsockname()[1]}/"


def test_refused_connections_are_retried_when_asked(run_plix):
    sock, url = refused_url()
    with sock:
        start = time.monotonic()
        r = run_plix(["--retry", "2", "--retry-delay", "1", "--retry-connrefused",
                      url], timeout=30)
        elapsed = time.monotonic() - start
    assert r.returncode == 7, r
    err = r.stderr.decode()
    assert err.count("Transient problem: connection refused Will retry in 1 "
                     "seconds.") == 2, err
    # Warnings are wrapped at 79 columns.
    assert "seconds. 2 \nWarning: retries left." in err, err
    assert "seconds. 1 \nWarning: retries left." in err, err
    assert elapsed >= 2.0


def test_refused_connections_are_not_retried_by_default(run_plix):
    sock, url = refused_url()
    with sock:
        r = run_plix(["--retry", "2", "--retry-delay", "1", url], timeout=30)
    assert r.returncode == 7, r
    assert b"Transient problem" not in r.stderr
