"""HTTP through the plix program against scripted servers, for what a real
server will not do on demand: awkward splits, chunked bodies with
extensions and trailers, odd status lines, HTTP/1.0 keep-alive, bodies
without a length, 100 Continue and 417, dead reused connections, stalls."""

import pytest

from harness import scripted as sc

END = b"\r\n\r\n"


def ok_response(body, extra=b""):
    return (b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n" + extra + b"\r\n" + body)


def test_every_split_point_gives_the_same_body(run_plix, scripted_server):
    response = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                b"Content-Length: 11\r\n\r\nhello world")
    for cut in range(1, len(response)):
        server = scripted_server([sc.expect(until=END),
                                  sc.send_split(response, at=[cut], delay=0.01)])
        r = run_plix(["-s", "-i", server.url("/")])
        assert r.returncode == 0, (cut, r)
        assert r.stdout == response, cut
        server.stop()


def test_chunked_body_with_extensions_and_trailers(run_plix, scripted_server,
                                                   tmp_path):
    response = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                b"Trailer: X-Sum\r\n\r\n"
                b"5;name=value\r\nhello\r\n"
                b"1\r\n \r\n"
                b"5\r\nworld\r\n"
                b"0\r\nX-Sum: 11\r\n\r\n")
    for cut in (None, 30, 57, 70, len(response) - 3):
        server = scripted_server([
            sc.expect(until=END),
            sc.send_split(response, at=[cut], delay=0.01) if cut
            else sc.send(response)])
        headers = tmp_path / f"headers{cut}"
        r = run_plix(["-s", "-D", headers, server.url("/")])
        assert r.returncode == 0, (cut, r)
        assert r.stdout == b"hello world", cut
        assert b"X-Sum: 11\r\n" in headers.read_bytes(), cut
        server.stop()


def test_raw_keeps_the_chunked_framing(run_plix, scripted_server):
    chunked = b"3\r\nabc\r\n0\r\n\r\n"
    server = scripted_server([
        sc.expect(until=END),
        sc.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked)])
    r = run_plix(["-s", "--raw", server.url("/")])
    assert r.returncode == 0, r
    assert r.stdout == chunked


def test_missing_status_line_is_all_body(run_plix, scripted_server):
    server = scripted_server([sc.expect(until=END),
                              sc.send(b"just some text\n"), sc.close()])
    r = run_plix(["-s", server.url("/")])
    assert r.returncode == 0, r
    assert r.stdout == b"just some text\n"


def test_body_without_a_length_ends_at_close(run_plix, scripted_server):
    server = scripted_server([
        sc.expect(until=END),
        sc.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"),
        sc.close()])
    r = run_plix(["-s", server.url("/")])
    assert r.returncode == 0, r
    assert r.stdout == b"until the end"


def test_http10_keep_alive_reuses_the_connection(run_plix, scripted_server):
    one = b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\none"
    two = b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\ntwo"
    server = scripted_server([sc.expect(until=END), sc.send(one),
                              sc.expect(until=END), sc.send(two)])
    r = run_plix(["-s", "-o", "/dev/null", "-o", "/dev/null",
                  "-w", "%{http_code}\n", server.url("/1"), server.url("/2")])
    assert r.returncode == 0, r
    assert len(server.records) == 1
    received = server.received()
    assert received.count(b"GET ") == 2


def test_expect_100_continue(run_plix, scripted_server, tmp_path):
    body = b"b" * 2000
    server = scripted_server([
        sc.expect(until=END),
        sc.send(b"HTTP/1.1 100 Continue\r\n\r\n"),
        sc.expect(2000),
        sc.send(ok_response(b"done"))])
    r = run_plix(["-s", "--data-binary", "@-", server.url("/post")], stdin=body)
    assert r.returncode == 0, r
    assert r.stdout == b"done"
    request = server.received()
    assert b"\r\nExpect: 100-continue\r\n" in request
    assert request.endswith(body)


def test_expect_417_ends_the_request(run_plix, scripted_server):
    server = scripted_server([
        sc.expect(until=END),
        sc.send(b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope")])
    r = run_plix(["-s", "--data-binary", "@-", server.url("/post")],
                 stdin=b"c" * 5000, timeout=20)
    assert r.returncode == 0, r
    assert r.stdout == b"nope"


def test_dead_reused_connection_is_retried(run_plix, scripted_server):
    server = scripted_server(
        [sc.expect(until=END), sc.send(ok_response(b"first")),
         sc.expect(until=END), sc.close()],
        [sc.expect(until=END), sc.send(ok_response(b"second"))])
    r = run_plix(["-s", "-v", "-o", "/dev/null", "-o", "-",
                  server.url("/a"), server.url("/b")])
    assert r.returncode == 0, r
    assert r.stdout.endswith(b"second")
    assert b"Connection died, retrying a fresh connect" in r.stderr
    assert len(server.records) == 2


def test_low_speed_limit_aborts_a_stalled_transfer(run_plix, scripted_server):
    server = scripted_server([
        sc.expect(until=END),
        sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"z" * 100),
        sc.sleep(8)])
    r = run_plix(["-sS", "-Y", "1000", "-y", "2", server.url("/")], timeout=30)
    assert r.returncode == 28, r
    assert b"Operation too slow" in r.stderr


def test_limit_rate_holds_the_download_near_its_cap(run_plix, nginx):
    nginx.write_file("rate", b"r" * 300000)
    r = run_plix(["-s", "-o", "/dev/null", "--limit-rate", "100K",
                  "-w", "%{speed_download}", nginx.url("/rate")], timeout=60)
    assert r.returncode == 0, r
    speed = float(r.stdout)
    # The average stays near 100 KiB/s; unlimited, loopback is far faster.
    assert speed < 100 * 1024 * 1.5, speed


def test_failing_name_lookup(run_plix, tmp_path):
    import shutil
    import subprocess
    if not shutil.which("unshare"):
        pytest.skip("unshare is not available")
    # An empty network namespace: the lookup fails on the machine itself.
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot create a network namespace here")
    from harness import plix_binary
    from harness.run import run_program
    r = run_program(["unshare", "-n", plix_binary(), "-sS",
                     "http://no-such-host.invalid/"], home=tmp_path)
    assert r.returncode == 6, r
    assert r.stderr.endswith(b"plix: (6) Couldn't resolve host "
                             b"'no-such-host.invalid'\n")


def test_upload_from_a_standard_input_that_starts_late(plix_bin, scripted_server):
    # The server waits for the whole body before it answers, so nothing it
    # sends can wake a paused upload: the upload must wait for its input.
    import subprocess
    import time
    server = scripted_server([sc.expect(until=b"0\r\n\r\n"),
                              sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")])
    p = subprocess.Popen([str(plix_bin), "-sS", "-H", "Expect:", "-T", "-",
                          server.url("/up")], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(1.5)
        out, err = p.communicate(input=b"late data", timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    assert out == b"ok"
    assert server.received().endswith(b"\r\n\r\n9\r\nlate data\r\n0\r\n\r\n")
