"""Several transfers at once through the multi interface (the multi_fetch
client): plain and TLS servers, driven by select() or by the socket and
timer callbacks, and pipelined requests sharing one connection."""

import os
import subprocess

import pytest

from harness import scripted as sc

SIZES = [0, 1, 16385, 300000]


def multi_fetch(*args):
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "multi_fetch")
    done = subprocess.run([client, *args], capture_output=True, timeout=60)
    assert done.returncode == 0, done
    return [tuple(int(x) for x in line.split()) for line in done.stdout.decode().splitlines()]


def serve_files(server):
    for size in SIZES:
        server.write_file(f"f{size}", bytes(size))
    return [server.url(f"/f{size}") for size in SIZES]


@pytest.mark.parametrize("mode", [[], ["--sockets"]])
def test_plain_and_tls_transfers_run_side_by_side(nginx, https_nginx_factory,
                                                  tls_certs, mode):
    https = https_nginx_factory()
    urls = serve_files(nginx) + serve_files(https)
    lines = multi_fetch(*mode, "--cacert", tls_certs.ca_pem, *urls)
    assert lines == [(i, 0, size) for i, size in enumerate(SIZES + SIZES)]


def test_failures_end_only_their_own_transfer(nginx, tls_certs):
    urls = serve_files(nginx)
    refused = nginx.url("/f1").replace("http://", "https://")  # plain server
    lines = multi_fetch("--sockets", urls[0], refused, urls[3], nginx.url("/absent"))
    assert lines[0] == (0, 0, 0)
    assert lines[1][1] == 35
    assert lines[2] == (2, 0, 300000)
    assert lines[3][1] == 0  # a 404 is a response, not a failure


def test_pipelined_requests_share_one_connection(nginx):
    urls = serve_files(nginx)
    # The first transfer teaches the library that the server speaks 1.1;
    # its connection then carries the rest, bodiless responses included.
    lines = multi_fetch("--pipelining", urls[1], *urls, *urls)
    assert lines == [(0, 0, 1)] + [(i + 1, 0, size)
                                   for i, size in enumerate(SIZES + SIZES)]
    entries = nginx.access_log(min_entries=len(lines))
    assert len({e.connection for e in entries}) == 1, entries


def test_pipelining_with_tls_delivers_every_body(https_nginx_factory, tls_certs):
    # A TLS connection is shared only once its handshake is complete, so
    # transfers started together may each open their own.
    server = https_nginx_factory()
    urls = serve_files(server)
    lines = multi_fetch("--pipelining", "--cacert", tls_certs.ca_pem, *urls, *urls)
    assert lines == [(i, 0, size) for i, size in enumerate(SIZES + SIZES)]


def keep_alive_response(body):
    return sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: " +
                   str(len(body)).encode() + b"\r\n\r\n" + body)


def test_dead_reused_connection_moves_the_request_to_a_new_one(scripted_server):
    # The server answers the first request as if it kept the connection,
    # then resets it while idle: after the second transfer has picked it
    # from the cache (500 ms after it was added) but before it sends (after
    # 1000 ms). The send fails and the request must run on a new connection.
    server = scripted_server(
        [sc.expect(until=b"\r\n\r\n"), keep_alive_response(b"first"),
         sc.sleep(0.75), sc.close(abort=True)],
        [sc.expect(until=b"\r\n\r\n"), keep_alive_response(b"second!"),
         sc.close()])
    lines = multi_fetch("--sequential", "--step-pause", "500", "--time-limit", "15",
                        server.url("/a"), server.url("/b"))
    assert lines == [(0, 0, 5), (1, 0, 7)]
    server.assert_ok(connections=2)
    assert server.received(1).startswith(b"GET /b HTTP/1.1\r\n")


@pytest.mark.parametrize("mode", [[], ["--sockets"]])
def test_http2_transfers_side_by_side(https_nginx_factory, tls_certs, mode):
    version = subprocess.run([os.environ["PLIX_BIN"], "-V"], capture_output=True,
                             timeout=30).stdout
    if b" HTTP2 " not in version:
        pytest.skip("plix is built without HTTP/2")
    server = https_nginx_factory(http2=True)
    urls = serve_files(server)
    lines = multi_fetch(*mode, "--http2", "--cacert", tls_certs.ca_pem,
                        *urls, *urls)
    assert lines == [(i, 0, size) for i, size in enumerate(SIZES + SIZES)]
    entries = server.access_log(min_entries=2 * len(SIZES))
    assert {e.protocol for e in entries} == {"HTTP/2.0"}
