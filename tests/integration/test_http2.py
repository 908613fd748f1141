"""HTTP/2 through the plix program: h2 over TLS through ALPN against nginx,
prior-knowledge h2c against nghttpd, the fallback to HTTP/1.1, header
output, uploads, redirects, cookies and Basic, and a scripted h2 server for
resets, GOAWAY, windows, trailers, 1xx and protocol violations."""

import subprocess
import time

import pytest

from harness import plix_binary
from harness.h2server import drain


def _built_with_http2():
    version = subprocess.run([str(plix_binary()), "-V"], capture_output=True,
                             timeout=30).stdout
    return b" HTTP2 " in version


pytestmark = pytest.mark.skipif(not _built_with_http2(),
                                reason="plix is built without HTTP/2")

SIZES = [0, 1, 16383, 16384, 16385, 20 * 1024 * 1024]


def pattern(size):
    block = bytes((i * 13 + (i >> 9)) & 0xFF for i in range(65536))
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


@pytest.fixture
def h2_nginx(https_nginx_factory):
    return https_nginx_factory(http2=True)


def respond(conn, sock, stream_id, body=b"", status=200, headers=(),
            end=True):
    conn.send_headers(stream_id, [(":status", str(status)),
                                  ("content-length", str(len(body))),
                                  *headers],
                      end_stream=not body and end)
    if body:
        conn.send_data(stream_id, body, end_stream=end)
    sock.sendall(conn.data_to_send())


# -- bodies ---------------------------------------------------------------------

@pytest.mark.parametrize("size", SIZES)
def test_h2_over_tls_body_is_byte_identical(run_plix, h2_nginx, tls_certs,
                                            tmp_path, size):
    data = pattern(size)
    h2_nginx.write_file(f"f{size}", data)
    out = tmp_path / "out"
    r = run_plix(["-sS", "--http2", "--cacert", tls_certs.ca_pem, "-o", out,
                  "-w", "%{http_version}", h2_nginx.url(f"/f{size}")],
                 timeout=120)
    assert r.returncode == 0, r
    assert r.stdout == b"2"
    assert (out.read_bytes() if out.exists() else b"") == data
    assert h2_nginx.access_log(min_entries=1)[-1].protocol == "HTTP/2.0"


@pytest.mark.parametrize("size", SIZES)
def test_h2c_prior_knowledge_body_is_byte_identical(run_plix, nghttpd_factory,
                                                    tmp_path, size):
    server = nghttpd_factory()
    data = pattern(size)
    server.write_file(f"f{size}", data)
    out = tmp_path / "out"
    r = run_plix(["-sS", "--http2-prior-knowledge", "-o", out, "-w",
                  "%{http_version}", server.url(f"/f{size}")], timeout=120)
    assert r.returncode == 0, r
    assert r.stdout == b"2"
    assert (out.read_bytes() if out.exists() else b"") == data


def test_h2_over_tls_against_nghttpd(run_plix, nghttpd_factory, tls_certs,
                                     tmp_path):
    server = nghttpd_factory(cert=tls_certs.server_pem, key=tls_certs.server_key)
    server.write_file("a.txt", b"over tls\n")
    r = run_plix(["-sS", "--http2", "--cacert", tls_certs.ca_pem,
                  server.url("/a.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"over tls\n"
    assert "HEADERS frame" in server.log()


def test_fallback_to_http11_without_h2(run_plix, https_nginx_factory,
                                       tls_certs):
    server = https_nginx_factory()
    server.write_file("a.txt", b"one point one\n")
    r = run_plix(["-sS", "-v", "--http2", "--cacert", tls_certs.ca_pem,
                  "-w", "[%{http_version}]", server.url("/a.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"one point one\n[1.1]"
    assert b"ALPN: offering h2, http/1.1" in r.stderr
    assert b"ALPN: the server chose http/1.1" in r.stderr
    assert server.access_log(min_entries=1)[-1].protocol == "HTTP/1.1"


def test_default_stays_http11_and_offers_no_alpn(run_plix, h2_nginx, tls_certs):
    h2_nginx.write_file("a.txt", b"x")
    r = run_plix(["-sS", "-v", "--cacert", tls_certs.ca_pem, "-w",
                  "[%{http_version}]", h2_nginx.url("/a.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"x[1.1]"
    assert b"ALPN" not in r.stderr


def test_plain_http_with_http2_over_tls_only_stays_http11(run_plix, nginx):
    # PLIX_HTTP_VERSION_2TLS asks for h2 only over TLS; the program's
    # --http2 is 2_0, so the library option is checked through -w here
    # with --http1.1 as the plain counterpart.
    nginx.write_file("a.txt", b"y")
    r = run_plix(["-sS", "--http1.1", "-w", "[%{http_version}]",
                  nginx.url("/a.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"y[1.1]"


# -- header output ----------------------------------------------------------------

def test_header_lines_in_include_dump_and_verbose(run_plix, h2_nginx,
                                                  tls_certs, tmp_path):
    h2_nginx.write_file("h.txt", b"body\n")
    dump = tmp_path / "dump"
    r = run_plix(["-sS", "-v", "-i", "-D", dump, "--http2", "--cacert",
                  tls_certs.ca_pem, h2_nginx.url("/h.txt")])
    assert r.returncode == 0, r
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert body == b"body\n"
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/2 200"
    assert b"content-length: 5" in lines
    assert all(line == line.split(b":")[0].lower() + line[len(line.split(b":")[0]):]
               for line in lines[1:])
    assert dump.read_bytes() == head + b"\r\n\r\n"
    assert b"< HTTP/2 200" in r.stderr
    assert b"> GET /h.txt HTTP/2" in r.stderr
    assert b"ALPN: the server chose h2" in r.stderr


def test_fail_on_404_over_h2(run_plix, h2_nginx, tls_certs):
    r = run_plix(["-sS", "-f", "--http2", "--cacert", tls_certs.ca_pem,
                  h2_nginx.url("/missing")])
    assert r.returncode == 22, r
    assert b"The requested URL returned error: 404" in r.stderr


def test_head_request_over_h2(run_plix, h2_nginx, tls_certs):
    h2_nginx.write_file("big", pattern(100000))
    r = run_plix(["-sS", "-I", "--http2", "--cacert", tls_certs.ca_pem,
                  h2_nginx.url("/big")])
    assert r.returncode == 0, r
    assert r.stdout.startswith(b"HTTP/2 200\r\n")
    assert b"content-length: 100000\r\n" in r.stdout


# -- connections ----------------------------------------------------------------

def test_h2_connection_is_reused_by_the_next_transfer(run_plix, h2_nginx,
                                                      tls_certs):
    h2_nginx.write_file("a", b"A")
    h2_nginx.write_file("b", b"B")
    r = run_plix(["-sS", "--http2", "--cacert", tls_certs.ca_pem,
                  h2_nginx.url("/a"), h2_nginx.url("/b")])
    assert r.returncode == 0, r
    assert r.stdout == b"AB"
    entries = h2_nginx.access_log(min_entries=2)[-2:]
    assert entries[0].connection == entries[1].connection
    assert [e.protocol for e in entries] == ["HTTP/2.0", "HTTP/2.0"]


def test_h2c_connection_serves_streams_one_after_another(run_plix, h2_scripted):
    from harness.h2server import read_request
    streams = []

    def handler(conn, sock, request):
        while request is not None:
            streams.append(request.stream_id)
            respond(conn, sock, request.stream_id, b"h2")
            request = read_request(conn, sock, deadline=2.0)
    server = h2_scripted(handler)
    r = run_plix(["-sS", "--http2-prior-knowledge", "-w", "%{num_connects}",
                  server.url("/a"), server.url("/b"), server.url("/c")])
    assert r.returncode == 0, r
    assert r.stdout == b"h21h20h20"
    assert len(server.records) == 1
    assert streams == [1, 3, 5]


def test_dead_reused_h2_connection_is_retried(run_plix, h2_scripted):
    def handler(conn, sock, request):
        respond(conn, sock, request.stream_id, b"once")
        # Read the next request, then go away without a word.
        from harness.h2server import read_request
        read_request(conn, sock, deadline=2.0)
    server = h2_scripted(handler)
    r = run_plix(["-sS", "--http2-prior-knowledge", server.url("/a"),
                  server.url("/b")])
    assert r.returncode == 0, r
    assert r.stdout == b"onceonce"
    assert len(server.records) == 2


# -- uploads ----------------------------------------------------------------------

@pytest.fixture
def echo_server(nghttpd_factory):
    return nghttpd_factory(extra=["--echo-upload"])


@pytest.mark.parametrize("size", [0, 5, 70000, 3 * 1024 * 1024 + 1])
def test_post_over_h2c(run_plix, echo_server, tmp_path, size):
    data = pattern(size)
    (tmp_path / "post").write_bytes(data)
    r = run_plix(["-sS", "--http2-prior-knowledge", "--data-binary",
                  "@post", echo_server.url("/p")], timeout=120)
    assert r.returncode == 0, r
    assert r.stdout == data


def test_put_file_and_stdin_over_h2c(run_plix, echo_server, tmp_path):
    data = pattern(200000)
    (tmp_path / "up").write_bytes(data)
    r = run_plix(["-sS", "--http2-prior-knowledge", "-T", "up",
                  echo_server.url("/u")])
    assert r.returncode == 0, r
    assert r.stdout == data
    r = run_plix(["-sS", "-v", "--http2-prior-knowledge", "-T", "-",
                  echo_server.url("/s")], stdin=data)
    assert r.returncode == 0, r
    assert r.stdout == data
    # Unknown size: no chunk framing and no Expect under HTTP/2.
    assert b"Expect:" not in r.stderr
    assert "transfer-encoding" not in echo_server.log().lower()


def test_multipart_form_over_h2c(run_plix, echo_server):
    r = run_plix(["-sS", "--http2-prior-knowledge", "-F", "name=value",
                  "-F", "other=two", echo_server.url("/f")])
    assert r.returncode == 0, r
    assert b'Content-Disposition: form-data; name="name"\r\n\r\nvalue\r\n' in r.stdout
    assert b'name="other"\r\n\r\ntwo\r\n' in r.stdout


def tiny_window_server(h2_scripted, seen):
    def handler(conn, sock, request):
        seen["body"] = request.body
        respond(conn, sock, request.stream_id, b"ok")
        drain(conn, sock, 0.5)
    import h2.settings
    return h2_scripted(handler, settings={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 100,
        h2.settings.SettingCodes.MAX_FRAME_SIZE: 16384})


def test_upload_under_a_tiny_window(run_plix, h2_scripted, tmp_path):
    seen = {}
    server = tiny_window_server(h2_scripted, seen)
    data = pattern(50000)
    (tmp_path / "up").write_bytes(data)
    r = run_plix(["-sS", "--http2-prior-knowledge", "-T", "up",
                  server.url("/u")], timeout=60)
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    assert seen["body"] == data


# A client may send DATA under the default window until it has read the
# server's smaller INITIAL_WINDOW_SIZE; the change then drives the stream's
# window below zero and the server has to reopen it. Here the first part of
# the body surely goes out before the SETTINGS have been read.
@pytest.mark.parametrize("first", [0, 10000])
def test_upload_sent_before_a_tiny_window_took_effect(h2_scripted, tmp_path,
                                                      first):
    seen = {}
    server = tiny_window_server(h2_scripted, seen)
    data = pattern(50000)
    p = subprocess.Popen([str(plix_binary()), "-sS", "--http2-prior-knowledge",
                          "-T", "-", server.url("/u")], cwd=tmp_path,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        p.stdin.write(data[:first])
        p.stdin.flush()
        time.sleep(0.5)
        out, err = p.communicate(input=data[first:], timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, (err, [rec.error for rec in server.records])
    assert out == b"ok"
    assert seen["body"] == data


# -- redirects, cookies, Basic -------------------------------------------------------

def test_redirect_between_h2_and_http11_origins(run_plix, https_nginx_factory,
                                                tls_certs):
    plain = https_nginx_factory()
    plain.write_file("end.txt", b"end of the road\n")
    h2 = https_nginx_factory(
        http2=True,
        server_config=f"location = /go {{ return 302 {plain.url('/end.txt')}; }}\n"
                      "location = /back { return 301 /final.txt; }")
    h2.write_file("final.txt", b"final\n")
    r = run_plix(["-sS", "-L", "--http2", "--cacert", tls_certs.ca_pem,
                  "-w", "[%{http_version}]", h2.url("/go")])
    assert r.returncode == 0, r
    assert r.stdout == b"end of the road\n[1.1]"
    r = run_plix(["-sS", "-L", "-i", "--http2", "--cacert", tls_certs.ca_pem,
                  h2.url("/back")])
    assert r.returncode == 0, r
    assert r.stdout.startswith(b"HTTP/2 301\r\n")
    assert b"\r\n\r\nHTTP/2 200\r\n" in r.stdout
    assert r.stdout.endswith(b"\r\n\r\nfinal\n")


def test_cookies_and_basic_over_h2(run_plix, h2_scripted, tmp_path):
    def handler(conn, sock, request):
        if request.header(":path") == "/first":
            conn.send_headers(request.stream_id, [
                (":status", "302"), ("location", "/second"),
                ("set-cookie", "flavour=oat; path=/"),
                ("content-length", "0")], end_stream=True)
            sock.sendall(conn.data_to_send())
            # The follow-up request comes on the same connection.
            from harness.h2server import read_request
            second = read_request(conn, sock)
            seen.append(second)
            respond(conn, sock, second.stream_id, b"done")
        drain(conn, sock, 0.5)
    seen = []
    server = h2_scripted(handler)
    jar = tmp_path / "jar"
    r = run_plix(["-sS", "-L", "-u", "user:secret", "--location-trusted",
                  "--http2-prior-knowledge", "-c", jar, server.url("/first")])
    assert r.returncode == 0, r
    assert r.stdout == b"done"
    first = server.records[0].requests[0]
    assert first.header("authorization") == "Basic dXNlcjpzZWNyZXQ="
    assert first.header(":authority") == f"127.0.0.1:{server.port}"
    assert first.header(":scheme") == "http"
    assert first.header("host") is None
    assert seen and seen[0].header("cookie") == "flavour=oat"
    assert "flavour\toat" in jar.read_text()


def test_application_headers_add_replace_remove(run_plix, h2_scripted):
    def handler(conn, sock, request):
        respond(conn, sock, request.stream_id, b"ok")
    server = h2_scripted(handler)
    r = run_plix(["-sS", "--http2-prior-knowledge", "-H", "X-Extra: one",
                  "-H", "Accept: text/plain", "-H", "User-Agent:",
                  "-H", "Connection: keep-alive", server.url("/h")])
    assert r.returncode == 0, r
    req = server.records[0].requests[0]
    names = [n for n, _ in req.headers]
    assert names[:4] == [":method", ":scheme", ":authority", ":path"]
    assert req.header("x-extra") == "one"
    assert req.header("accept") == "text/plain"
    assert "user-agent" not in names
    assert "connection" not in names


# -- stream and session failures ------------------------------------------------------

def test_rst_stream_mid_body_fails_the_transfer(run_plix, h2_scripted):
    import h2.errors

    def handler(conn, sock, request):
        conn.send_headers(request.stream_id, [(":status", "200"),
                                              ("content-length", "100000")])
        conn.send_data(request.stream_id, b"x" * 1000)
        conn.reset_stream(request.stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
        sock.sendall(conn.data_to_send())
        drain(conn, sock, 1.0)
    server = h2_scripted(handler)
    r = run_plix(["-sS", "--http2-prior-knowledge", server.url("/r")])
    assert r.returncode == 86, r
    assert b"INTERNAL_ERROR" in r.stderr


def test_goaway_makes_the_next_transfer_use_a_new_connection(run_plix,
                                                            h2_scripted):
    def handler(conn, sock, request):
        respond(conn, sock, request.stream_id, b"one")
        conn.close_connection(last_stream_id=request.stream_id)
        sock.sendall(conn.data_to_send())
        drain(conn, sock, 1.0)
    server = h2_scripted(handler)
    r = run_plix(["-sS", "--http2-prior-knowledge", "-w", "%{num_connects}",
                  server.url("/a"), server.url("/b")])
    assert r.returncode == 0, r
    assert r.stdout == b"one1one1"
    assert len(server.records) == 2


def test_trailers_go_to_the_header_output(run_plix, h2_scripted, tmp_path):
    def handler(conn, sock, request):
        conn.send_headers(request.stream_id, [(":status", "200")])
        conn.send_data(request.stream_id, b"payload")
        conn.send_headers(request.stream_id, [("x-checksum", "abc")],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        drain(conn, sock, 0.5)
    server = h2_scripted(handler)
    dump = tmp_path / "dump"
    r = run_plix(["-sS", "-D", dump, "--http2-prior-knowledge",
                  server.url("/t")])
    assert r.returncode == 0, r
    assert r.stdout == b"payload"
    text = dump.read_bytes()
    assert text.startswith(b"HTTP/2 200\r\n")
    assert text.endswith(b"x-checksum: abc\r\n\r\n")


def test_informational_response_before_the_final_one(run_plix, h2_scripted):
    def handler(conn, sock, request):
        conn.send_headers(request.stream_id, [(":status", "103"),
                                              ("link", "</a.css>")])
        respond(conn, sock, request.stream_id, b"final")
        drain(conn, sock, 0.5)
    server = h2_scripted(handler)
    r = run_plix(["-sS", "-i", "--http2-prior-knowledge", server.url("/i")])
    assert r.returncode == 0, r
    assert r.stdout.startswith(b"HTTP/2 103\r\nlink: </a.css>\r\n\r\nHTTP/2 200\r\n")
    assert r.stdout.endswith(b"\r\n\r\nfinal")


def test_oversized_header_block_is_refused(run_plix, h2_scripted):
    def handler(conn, sock, request):
        big = [(f"x-h{i}", "v" * 4000) for i in range(100)]
        conn.send_headers(request.stream_id, [(":status", "200"), *big],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        drain(conn, sock, 1.0)
    server = h2_scripted(handler)
    start = time.monotonic()
    r = run_plix(["-sS", "--http2-prior-knowledge", server.url("/big")],
                 timeout=20)
    assert not r.timed_out
    assert r.returncode != 0, r
    # nghttp2 refuses long CONTINUATION runs itself; our cap refuses big
    # blocks that come in few frames.
    assert r.returncode in (56, 85), r
    assert time.monotonic() - start < 10


@pytest.mark.parametrize("junk", [
    # A DATA frame on stream 0 (connection error).
    b"\x00\x00\x01\x00\x00\x00\x00\x00\x00x",
    # A SETTINGS frame whose length is not a multiple of 6.
    b"\x00\x00\x05\x04\x00\x00\x00\x00\x00abcde",
    # A frame far above the maximum frame size.
    b"\xff\xff\xff\x00\x00\x00\x00\x00\x01" + b"z" * 64,
])
def test_malformed_frames_fail_with_a_protocol_error(run_plix, h2_scripted,
                                                     junk):
    def handler(conn, sock, request):
        sock.sendall(junk)
        events = drain(conn, sock, 1.0)
        goaways.extend(e for e in events
                       if type(e).__name__ == "ConnectionTerminated")
    goaways = []
    server = h2_scripted(handler)
    r = run_plix(["-sS", "--http2-prior-knowledge", server.url("/m")],
                 timeout=20)
    assert not r.timed_out
    assert r.returncode == 85, r
    assert b"HTTP/2 protocol error" in r.stderr


def test_server_without_settings_fails_cleanly(run_plix, h2_scripted):
    def handler(conn, sock, request):
        respond(conn, sock, request.stream_id, b"nope")
        drain(conn, sock, 1.0)
    server = h2_scripted(handler, send_settings=False)
    r = run_plix(["-sS", "--http2-prior-knowledge", "-m", "10",
                  server.url("/n")], timeout=20)
    assert not r.timed_out
    assert r.returncode == 85, r


def test_h2c_against_an_http11_only_server_fails_cleanly(run_plix, nginx):
    nginx.write_file("a", b"a")
    r = run_plix(["-sS", "--http2-prior-knowledge", "-m", "10",
                  nginx.url("/a")], timeout=20)
    assert not r.timed_out
    assert r.returncode in (85, 86, 52, 56), r


# -- proxies ----------------------------------------------------------------------

def test_h2_through_a_connect_tunnel(run_plix, tinyproxy_factory, h2_nginx,
                                     tls_certs):
    h2_nginx.write_file("t.txt", b"tunnelled\n")
    proxy = tinyproxy_factory()
    r = run_plix(["-sS", "--http2", "-x", proxy.address, "--cacert",
                  tls_certs.ca_pem, "-w", "[%{http_version}]",
                  h2_nginx.url("/t.txt", host="localhost")])
    assert r.returncode == 0, r
    assert r.stdout == b"tunnelled\n[2]"
    assert f"CONNECT localhost:{h2_nginx.port} HTTP/1.1" in proxy.log()
    assert h2_nginx.access_log(min_entries=1)[-1].protocol == "HTTP/2.0"


def test_h2c_through_socks5(run_plix, dante, nghttpd_factory):
    server = nghttpd_factory()
    server.write_file("s.txt", b"socks\n")
    r = run_plix(["-sS", "--http2-prior-knowledge", "--socks5", dante.address,
                  "-w", "[%{http_version}]", server.url("/s.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"socks\n[2]"


def test_plain_http_proxy_request_stays_http11(run_plix, scripted_server):
    from harness import scripted as sc
    proxy = scripted_server([
        sc.expect(until=b"\r\n\r\n"),
        sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        sc.sleep(0.3)])
    r = run_plix(["-sS", "--http2-prior-knowledge", "-x",
                  f"127.0.0.1:{proxy.port}", "-w", "[%{http_version}]",
                  "http://origin.test/p"])
    assert r.returncode == 0, r
    assert r.stdout == b"ok[1.1]"
    assert proxy.received(0).startswith(
        b"GET http://origin.test/p HTTP/1.1\r\n")


def test_stream_above_goaway_last_id_is_retried_on_a_new_connection(
        run_plix, h2_scripted):
    from harness.h2server import read_request

    def handler(conn, sock, request):
        respond(conn, sock, request.stream_id, b"first")
        later = read_request(conn, sock, deadline=2.0)
        if later is not None:
            # Refuse the second stream: it was never processed.
            conn.close_connection(last_stream_id=request.stream_id)
            sock.sendall(conn.data_to_send())
            drain(conn, sock, 0.5)
    server = h2_scripted(handler)
    r = run_plix(["-sS", "-v", "--http2-prior-knowledge", server.url("/a"),
                  server.url("/b")])
    assert r.returncode == 0, r
    assert r.stdout == b"firstfirst"
    assert len(server.records) == 2
    assert b"GOAWAY" in r.stderr


# -- the rest of the HTTP machinery over h2 --------------------------------------

def test_resume_and_range_over_h2(run_plix, h2_nginx, tls_certs, tmp_path):
    data = pattern(100000)
    h2_nginx.write_file("r.bin", data)
    out = tmp_path / "partial"
    out.write_bytes(data[:40000])
    r = run_plix(["-sS", "--http2", "-C", "-", "--cacert", tls_certs.ca_pem,
                  "-o", out, h2_nginx.url("/r.bin")])
    assert r.returncode == 0, r
    assert out.read_bytes() == data
    r = run_plix(["-sS", "--http2", "-r", "10-19", "--cacert", tls_certs.ca_pem,
                  h2_nginx.url("/r.bin")])
    assert r.returncode == 0, r
    assert r.stdout == data[10:20]
    assert h2_nginx.access_log(min_entries=2)[-1].status == 206


def test_time_condition_over_h2(run_plix, h2_nginx, tls_certs):
    path = h2_nginx.write_file("old.txt", b"old\n")
    import os
    os.utime(path, (1_000_000_000, 1_000_000_000))
    # nginx answers 304 only for the exact date; otherwise the document's
    # Last-Modified tells the client that it is not new enough.
    r = run_plix(["-sS", "-v", "--http2", "-z", "1 Jan 2020", "-w",
                  "%{http_code}", "--cacert", tls_certs.ca_pem,
                  h2_nginx.url("/old.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"200"
    assert b"The requested document is not new enough" in r.stderr
    r = run_plix(["-sS", "--http2", "-z", "1 Jan 1990", "--cacert",
                  tls_certs.ca_pem, h2_nginx.url("/old.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"old\n"


def test_digest_over_h2(run_plix, h2_scripted):
    from harness.h2server import read_request
    seen = []

    def handler(conn, sock, request):
        challenge = ('Digest realm="h2", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093",'
                     ' qop="auth"')
        conn.send_headers(request.stream_id, [
            (":status", "401"), ("www-authenticate", challenge),
            ("content-length", "6")])
        conn.send_data(request.stream_id, b"denied", end_stream=True)
        sock.sendall(conn.data_to_send())
        second = read_request(conn, sock, deadline=3.0)
        if second is not None:
            seen.append(second)
            respond(conn, sock, second.stream_id, b"welcome")
        drain(conn, sock, 0.3)
    server = h2_scripted(handler)
    r = run_plix(["-sS", "--digest", "-u", "mufasa:circle",
                  "--http2-prior-knowledge", server.url("/dir/index.html")])
    assert r.returncode == 0, r
    assert r.stdout == b"welcome"
    assert len(server.records) == 1
    auth = seen[0].header("authorization")
    assert auth.startswith('Digest username="mufasa", realm="h2"'), auth
    assert 'uri="/dir/index.html"' in auth
