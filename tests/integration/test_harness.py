"""Tests of the integration-test harness itself: the scripted server, the
server-process wrapper with the nginx fixture, and the program runner.
Clients here are plain Python sockets, so a fault shows in the harness and
not in plix."""

import http.client
import os
import socket
import sys
import time

import pytest

from harness import (ScriptedServer, ServerProcess, ServerStartError, close,
                     expect, expect_close, free_tcp_port, ipv6_available,
                     render_template, run_program, send, send_split,
                     shutdown_write, sleep, tcp_ready)

REQUEST = b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


def connect(server, timeout=5.0):
    family = socket.AF_INET6 if ":" in server.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.connect((server.host, server.port))
    return sock


def read_to_eof(sock):
    data = b""
    while chunk := sock.recv(4096):
        data += chunk
    return data


def send_pieces(sock, data, cuts):
    edges = [0, *cuts, len(data)]
    for start, end in zip(edges, edges[1:]):
        sock.sendall(data[start:end])
        time.sleep(0.02)


# -- scripted server --------------------------------------------------------

HEAD = expect(until=b"\r\n\r\n")
EXCHANGES = [
    # (client sends, cut at, server script, what each expect took, reply)
    pytest.param(REQUEST, [], [HEAD, send(RESPONSE)], [REQUEST], RESPONSE,
                 id="whole-request"),
    pytest.param(REQUEST, list(range(1, len(REQUEST))), [HEAD, send(RESPONSE)],
                 [REQUEST], RESPONSE, id="request-one-byte-at-a-time"),
    pytest.param(REQUEST, [3, 25],
                 [HEAD, send_split(RESPONSE, at=[1, 9, 17, 40])],
                 [REQUEST], RESPONSE, id="split-both-ways"),
    pytest.param(REQUEST + b"BODY", [],
                 [HEAD, expect(count=4), send(RESPONSE)],
                 [REQUEST, b"BODY"], RESPONSE, id="delimiter-then-count"),
    pytest.param(REQUEST + REQUEST, [],
                 [HEAD, send(RESPONSE), HEAD, send(RESPONSE)],
                 [REQUEST, REQUEST], RESPONSE * 2, id="two-pipelined-requests"),
    pytest.param(b"\x00\xff\r\n", [], [expect(), send(b"\x80")],
                 [b"\x00\xff\r\n"], b"\x80", id="binary-any-data"),
]


@pytest.mark.parametrize("request_bytes,cuts,script,matched,reply", EXCHANGES)
def test_scripted_exchange_is_byte_exact(scripted_server, request_bytes, cuts,
                                         script, matched, reply):
    server = scripted_server(script)
    with connect(server) as sock:
        send_pieces(sock, request_bytes, cuts)
        assert read_to_eof(sock) == reply
    server.assert_ok(connections=1)
    assert server.received(0) == request_bytes
    assert server.records[0].matched == matched


def test_each_connection_runs_its_own_script(scripted_server):
    server = scripted_server([expect(count=3), send(b"first")],
                             [expect(count=3), send(b"second")])
    for word in (b"one", b"two"):
        with connect(server) as sock:
            sock.sendall(word)
            assert read_to_eof(sock) == (b"first" if word == b"one"
                                         else b"second")
    server.assert_ok()
    assert [server.received(i) for i in (0, 1)] == [b"one", b"two"]


def test_repeated_script_serves_every_connection(scripted_server):
    server = scripted_server([expect(count=1), send(b"ok")], repeat=True)
    for _ in range(3):
        with connect(server) as sock:
            sock.sendall(b"x")
            assert read_to_eof(sock) == b"ok"
    server.assert_ok(connections=3)


def test_extra_connection_is_reported(scripted_server):
    server = scripted_server([send(b"only")])
    for _ in range(2):
        # The extra connection is reset by the server, which can race the
        # connect itself.
        try:
            with connect(server) as sock:
                read_to_eof(sock)
        except ConnectionResetError:
            pass
    assert server.wait_connected(2)
    with pytest.raises(AssertionError, match="expected 1 connection"):
        server.assert_ok()


def test_expect_timeout_is_bounded_and_recorded(scripted_server):
    server = scripted_server([expect(count=10, timeout=0.3), send(b"never")])
    with connect(server) as sock:
        sock.sendall(b"abc")
        started = time.monotonic()
        assert read_to_eof(sock) == b""   # closed without the reply
        assert time.monotonic() - started < 3
    with pytest.raises(AssertionError, match=r"timed out.*b'abc' unread"):
        server.assert_ok()
    assert server.received(0) == b"abc"


def test_early_close_by_client_is_recorded(scripted_server):
    server = scripted_server([expect(until=b"\r\n\r\n")])
    with connect(server) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\n")
    server.wait_done()
    record = server.records[0]
    assert record.peer_closed
    assert "peer closed" in record.errors[0]


def test_shutdown_write_half_closes(scripted_server):
    server = scripted_server([send(b"ready"), shutdown_write(),
                              expect(until=b"bye"), expect_close()])
    with connect(server) as sock:
        assert read_to_eof(sock) == b"ready"   # EOF while we can still send
        sock.sendall(b"bye")
    server.assert_ok()
    assert server.received(0) == b"bye"


def test_abort_close_resets_the_connection(scripted_server):
    server = scripted_server([expect(count=1), sleep(0.1), close(abort=True)])
    with connect(server) as sock:
        sock.sendall(b"xx")  # one byte stays unread
        with pytest.raises(ConnectionResetError):
            read_to_eof(sock)
    server.assert_ok()


def test_graceful_close_keeps_response_despite_unread_request(
        scripted_server):
    # The request carries more than the script reads: the unread bytes
    # must not turn the close into a reset that destroys the response.
    server = scripted_server([expect(until=b"\r\n\r\n"), send(RESPONSE)])
    with connect(server) as sock:
        sock.sendall(REQUEST + b"x" * 100000)
        assert read_to_eof(sock) == RESPONSE
    server.assert_ok()


def test_server_without_connections_stops_promptly():
    server = ScriptedServer([expect(count=1)]).start()
    port = server.port
    started = time.monotonic()
    server.stop()
    assert time.monotonic() - started < 1.0
    assert server.records == []
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=1).close()


def test_stop_ends_a_script_that_is_still_waiting():
    server = ScriptedServer([expect(count=1, timeout=30)]).start()
    sock = connect(server)
    try:
        assert server.wait_connected(1)
        started = time.monotonic()
        server.stop()
        assert time.monotonic() - started < 2.0
        assert server.records[0].finished.is_set()
        assert server.errors == []
    finally:
        sock.close()


def test_server_binds_loopback_only():
    with pytest.raises(ValueError):
        ScriptedServer([], host="0.0.0.0")


@pytest.mark.skipif(not ipv6_available(), reason="no IPv6 loopback")
def test_scripted_server_on_ipv6_loopback(scripted_server):
    server = scripted_server([expect(count=4), send(b"six")], host="::1")
    assert server.url("/p") == f"http://[::1]:{server.port}/p"
    with connect(server) as sock:
        sock.sendall(b"four")
        assert read_to_eof(sock) == b"six"
    server.assert_ok()
    assert server.records[0].peer[0] == "::1"


# -- server processes and nginx -----------------------------------------------

def test_nginx_serves_docroot_and_logs_connection_numbers(nginx):
    nginx.write_file("/dir/hello.txt", b"hello nginx\n")
    first = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=5)
    for _ in range(2):   # two requests over one keep-alive connection
        first.request("GET", "/dir/hello.txt")
        response = first.getresponse()
        assert (response.status, response.read()) == (200, b"hello nginx\n")
    second = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=5)
    second.request("GET", "/missing")
    assert second.getresponse().status == 404
    first.close()
    second.close()

    entries = nginx.access_log(min_entries=3)
    assert [(e.method, e.uri, e.status) for e in entries] == [
        ("GET", "/dir/hello.txt", 200), ("GET", "/dir/hello.txt", 200),
        ("GET", "/missing", 404)]
    assert entries[0].connection == entries[1].connection
    assert entries[2].connection != entries[0].connection
    assert [e.connection_requests for e in entries] == [1, 2, 1]
    assert entries[0].body_bytes_sent == 12
    assert entries[0].request == "GET /dir/hello.txt HTTP/1.1"


def test_nginx_is_stopped_with_its_process(nginx_factory):
    server = nginx_factory(server_config="location /x { return 204; }")
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.request("GET", "/x")
    assert conn.getresponse().status == 204
    conn.close()
    pid = server.proc.pid
    server.stop()
    assert not server.running
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", server.port), timeout=1)


@pytest.mark.skipif(not ipv6_available(), reason="no IPv6 loopback")
def test_nginx_listens_on_ipv6_loopback_when_asked(nginx_factory):
    server = nginx_factory(ipv6=True)
    server.write_file("v6.txt", "six")
    conn = http.client.HTTPConnection("::1", server.port, timeout=5)
    conn.request("GET", "/v6.txt")
    assert conn.getresponse().read() == b"six"
    conn.close()
    assert server.url("/v6.txt", host="::1") == \
        f"http://[::1]:{server.port}/v6.txt"
    assert server.access_log(min_entries=1)[0].remote_addr == "::1"


def test_server_that_exits_while_starting_is_reported(tmp_path):
    server = ServerProcess(
        "quitter", [sys.executable, "-c", "print('bad config'); exit(3)"],
        workdir=tmp_path, ready=lambda: False)
    with pytest.raises(ServerStartError, match=r"status 3(.|\n)*bad config"):
        server.start()
    assert server.proc is None


def test_server_that_never_answers_is_killed(tmp_path):
    port = free_tcp_port()
    server = ServerProcess(
        "sleeper", [sys.executable, "-c", "import time; time.sleep(60)"],
        workdir=tmp_path, ready=tcp_ready("127.0.0.1", port),
        start_timeout=0.5)
    started = time.monotonic()
    with pytest.raises(ServerStartError, match="did not become ready"):
        server.start()
    assert time.monotonic() - started < 5
    assert server.proc is None


def test_render_template_rejects_unknown_placeholders():
    assert render_template("listen @PORT@; $x {}", PORT=81) == \
        "listen 81; $x {}"
    with pytest.raises(KeyError, match="@ROOT@"):
        render_template("root @ROOT@;", PORT=1)


# -- program runner -------------------------------------------------------------

def test_run_program_returns_status_output_and_clean_env(tmp_path,
                                                          monkeypatch):
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:9/")
    monkeypatch.setenv("ALL_PROXY", "http://127.0.0.1:9/")
    code = ("import os, sys; data = sys.stdin.buffer.read();"
            "sys.stdout.buffer.write(data[::-1]);"
            "sys.stderr.write(os.environ['HOME'] + ' ' + os.environ['EXTRA']"
            " + ' ' + str('http_proxy' in os.environ or"
            " 'ALL_PROXY' in os.environ)); sys.exit(7)")
    result = run_program([sys.executable, "-c", code], stdin=b"abc\x00",
                         home=tmp_path, env={"EXTRA": "yes"})
    assert (result.returncode, result.stdout, result.timed_out) == \
        (7, b"\x00cba", False)
    assert result.stderr.decode() == f"{tmp_path} yes False"


def test_run_program_kills_a_program_that_overruns():
    started = time.monotonic()
    result = run_program([sys.executable, "-c",
                          "import time; print('x', flush=True); "
                          "time.sleep(60)"], timeout=0.5)
    assert result.timed_out
    assert result.returncode < 0
    assert result.stdout == b"x\n"
    assert time.monotonic() - started < 5

