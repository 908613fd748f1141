"""Peers that go away: a server that resets during an upload (plain and
TLS, with and without the no-signal option) must give a send or receive
error, never kill the process with SIGPIPE; a keep-alive connection the
server closed while it waited idle (FIN or reset) is replaced for the next
request, through the easy and the multi interface; a TLS server that
closes TCP without close_notify still ends a body cleanly; and a program
whose output reader went away ends with the write error."""

import os
import signal
import subprocess

import pytest

from harness import scripted as sc

END = b"\r\n\r\n"


def client(name):
    return os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                        "clients", name)


def run_client(name, *args, timeout=60):
    # Python ignores SIGPIPE for itself; the child gets the default back
    # (restore_signals), and easy_fetch sets it once more.
    done = subprocess.run([client(name), *map(str, args)], capture_output=True,
                          timeout=timeout)
    assert done.returncode == 0, (
        f"{name} ended with {done.returncode}"
        + (f" (signal {signal.Signals(-done.returncode).name})"
           if done.returncode < 0 else ""), done)
    return [tuple(int(x) for x in line.split())
            for line in done.stdout.decode().splitlines()], done.stderr


def keep_alive_response(body):
    return sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                   + body)


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("no_signals", [False, True],
                         ids=["signals", "no-signals"])
def test_reset_during_an_upload_is_an_error_not_sigpipe(
        scripted_server, tls_server_context, tls_certs, tls, no_signals):
    # The server takes the headers and a little of a 32 MB body, then
    # resets: sends after that fail with EPIPE, which would raise SIGPIPE.
    server = scripted_server(
        [sc.expect(until=END), sc.send(b"HTTP/1.1 100 Continue\r\n\r\n"),
         sc.expect(count=65536), sc.close(abort=True)],
        tls_context=tls_server_context() if tls else None)
    args = ["--upload", 32 * 1024 * 1024, "--cacert", tls_certs.ca_pem]
    if no_signals:
        args.append("--no-signals")
    lines, err = run_client("easy_fetch", *args, server.url("/up"))
    assert len(lines) == 1, (lines, err)
    index, result, _, _ = lines[0]
    # Send failure (55), or the reset seen first by a read (56).
    assert result in (55, 56), (lines, err)


@pytest.mark.parametrize("abort", [False, True], ids=["fin", "reset"])
def test_easy_request_after_the_server_closed_the_idle_connection(
        scripted_server, abort):
    server = scripted_server(
        [sc.expect(until=END), keep_alive_response(b"first"), sc.sleep(0.1),
         sc.close(abort=abort)],
        [sc.expect(until=END), keep_alive_response(b"second")])
    lines, err = run_client("easy_fetch", "--pause", 500, "--verbose",
                            server.url("/a"), server.url("/b"))
    assert lines == [(0, 0, 5, 1), (1, 0, 6, 1)], err
    # Found dead before the request: nothing was sent on it.
    assert b"Connection #0 seems to be dead!" in err, err
    server.assert_ok(connections=2)
    assert server.received(0).count(b"GET ") == 1
    assert server.received(1).startswith(b"GET /b HTTP/1.1\r\n")


@pytest.mark.parametrize("abort", [False, True], ids=["fin", "reset"])
@pytest.mark.parametrize("mode", [[], ["--sockets"]], ids=["perform", "sockets"])
def test_multi_request_after_the_server_closed_the_idle_connection(
        scripted_server, abort, mode):
    server = scripted_server(
        [sc.expect(until=END), keep_alive_response(b"first"), sc.sleep(0.1),
         sc.close(abort=abort)],
        [sc.expect(until=END), keep_alive_response(b"second")])
    done = subprocess.run(
        [client("multi_fetch"), *mode, "--sequential", "--gap", "500",
         "--verbose", "--time-limit", "15", server.url("/a"), server.url("/b")],
        capture_output=True, timeout=60)
    assert done.returncode == 0, done
    assert done.stdout.decode().splitlines() == ["0 0 5", "1 0 6"], done
    assert b"Connection #0 seems to be dead!" in done.stderr, done.stderr
    server.assert_ok(connections=2)
    assert server.received(0).count(b"GET ") == 1
    assert server.received(1).startswith(b"GET /b HTTP/1.1\r\n")


@pytest.mark.parametrize("args, stderr", [
    (["-s"], b""),
    (["-sS"], b"Failed writing body"),
])
def test_output_reader_that_goes_away_ends_with_the_write_error(
        plix_bin, scripted_server, args, stderr):
    # As in "plix URL | head -c 10": the pipe's reader closes after ten
    # bytes of a body far larger than the pipe holds.
    body = b"z" * 4_000_000
    server = scripted_server([sc.expect(until=END), keep_alive_response(body)])
    p = subprocess.Popen([str(plix_bin), *args, server.url("/big")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert p.stdout.read(10) == b"z" * 10
        p.stdout.close()
        err = p.stderr.read()
        p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 23, (p.returncode, err)
    if stderr:
        assert stderr in err, err
    else:
        assert err == b"", err


@pytest.mark.parametrize("mode", [[], ["--sockets"]], ids=["perform", "sockets"])
def test_multi_request_on_a_connection_closed_after_taking_it_is_retried(
        scripted_server, mode):
    # The server takes the second request on the kept connection and closes
    # without an answer: nothing at all was received, so the request runs
    # again on a new connection.
    server = scripted_server(
        [sc.expect(until=END), keep_alive_response(b"first"),
         sc.expect(until=END), sc.close()],
        [sc.expect(until=END), keep_alive_response(b"second")])
    done = subprocess.run(
        [client("multi_fetch"), *mode, "--sequential", "--verbose",
         "--time-limit", "15", server.url("/a"), server.url("/b")],
        capture_output=True, timeout=60)
    assert done.returncode == 0, done
    assert done.stdout.decode().splitlines() == ["0 0 5", "1 0 6"], done
    assert b"Connection died, retrying a fresh connect" in done.stderr
    server.assert_ok(connections=2)
    assert server.received(1).startswith(b"GET /b HTTP/1.1\r\n")


def test_tls_body_ended_by_a_close_without_close_notify(
        run_plix, scripted_server, tls_server_context, tls_certs):
    # A body without a length ends with the stream; a server that closes
    # TCP without TLS's close notification still ends it cleanly.
    body = b"t" * 20000
    server = scripted_server(
        [sc.expect(until=END),
         sc.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body),
         sc.sleep(0.2), sc.close(notify=False)],
        tls_context=tls_server_context())
    r = run_plix(["-sS", "--cacert", tls_certs.ca_pem, server.url("/eof")])
    assert r.returncode == 0, r
    assert r.stdout == body
    server.assert_ok()
