"""HTTP through the plix program against a real nginx on loopback: bodies,
header output, redirects, error statuses, resumes and connection reuse."""

import pytest

from harness import scripted as sc


def pattern(size):
    block = bytes((i * 13 + (i >> 8)) & 0xFF for i in range(65536))
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


REDIRECTS = """
        location = /r301 { return 301 /target.txt; }
        location = /r302 { return 302 /target.txt; }
        location = /r303 { return 303 /target.txt; }
        location = /r307 { return 307 /target.txt; }
        location = /relative { return 302 sub/../target.txt; }
        location = /loop { return 302 /loop; }
        location = /tofile { return 302 file:///etc/hostname; }
        location = /refer { return 302 /echo-referer; }
        location = /echo-referer { return 200 "$http_referer"; }
"""


@pytest.fixture
def web(nginx_factory):
    server = nginx_factory(server_config=REDIRECTS)
    server.write_file("target.txt", b"the target\n")
    return server


@pytest.mark.parametrize("size", [0, 1, 16383, 16384, 16385, 20 * 1024 * 1024 + 5])
def test_bodies_are_byte_identical(run_plix, web, tmp_path, size):
    data = pattern(size)
    web.write_file(f"f{size}", data)
    out = tmp_path / "out"
    r = run_plix(["-s", "-o", out, web.url(f"/f{size}")])
    assert r.returncode == 0, r
    if size:
        assert out.read_bytes() == data
    else:
        assert not out.exists() or out.read_bytes() == b""


def test_head_include_and_header_dump(run_plix, web, tmp_path):
    r = run_plix(["-s", "-I", web.url("/target.txt")])
    assert r.returncode == 0, r
    assert r.stdout.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nContent-Length: 11\r\n" in r.stdout
    assert r.stdout.endswith(b"\r\n\r\n")

    r = run_plix(["-s", "-i", web.url("/target.txt")])
    assert r.returncode == 0, r
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert body == b"the target\n"

    dump = tmp_path / "headers"
    r = run_plix(["-s", "-D", dump, web.url("/target.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"the target\n"
    assert dump.read_bytes().startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.parametrize("path", ["/r301", "/r302", "/r303", "/r307", "/relative"])
def test_redirects_are_followed_with_L(run_plix, web, path):
    r = run_plix(["-s", "-L", web.url(path)])
    assert r.returncode == 0, r
    assert r.stdout == b"the target\n"
    r = run_plix(["-s", web.url(path)])
    assert r.returncode == 0, r
    assert b"the target" not in r.stdout


def test_redirect_limit(run_plix, web):
    r = run_plix(["-sS", "-L", "--max-redirs", "3", web.url("/loop")])
    assert r.returncode == 47, r
    assert r.stderr.endswith(b"plix: (47) Maximum (3) redirects followed\n")


def test_redirects_never_reach_file_urls(run_plix, web):
    r = run_plix(["-sS", "-L", web.url("/tofile")])
    assert r.returncode == 1, r
    assert r.stderr.endswith(
        b"plix: (1) Protocol file not supported or disabled in libplix\n")
    assert r.stdout == b""


def test_auto_referer_drops_credentials(run_plix, web):
    url = web.url("/refer").replace("http://", "http://user:secret@")
    r = run_plix(["-s", "-L", "-e", ";auto", url])
    assert r.returncode == 0, r
    assert r.stdout == web.url("/refer").encode()


def test_fail_on_error(run_plix, web):
    r = run_plix(["-sS", "-f", web.url("/missing")])
    assert r.returncode == 22, r
    assert r.stdout == b""
    assert r.stderr.endswith(b"plix: (22) The requested URL returned error: 404\n")
    # Without -f the error page is the body and the transfer succeeds.
    r = run_plix(["-s", web.url("/missing")])
    assert r.returncode == 0, r
    assert b"404" in r.stdout


def test_resume(run_plix, web, tmp_path):
    data = pattern(100000)
    web.write_file("big", data)
    out = tmp_path / "partial"
    out.write_bytes(data[:30000])
    r = run_plix(["-s", "-C", "30000", "-o", out, web.url("/big")])
    assert r.returncode == 0, r
    assert out.read_bytes() == data
    out.write_bytes(data[:77777])
    r = run_plix(["-s", "-C", "-", "-o", out, web.url("/big")])
    assert r.returncode == 0, r
    assert out.read_bytes() == data


def test_range(run_plix, web):
    web.write_file("digits", b"0123456789")
    r = run_plix(["-s", "-r", "2-4", web.url("/digits")])
    assert r.returncode == 0, r
    assert r.stdout == b"234"


def test_two_urls_share_one_connection(run_plix, web):
    web.write_file("a", b"first")
    web.write_file("b", b"second")
    r = run_plix(["-s", web.url("/a"), web.url("/b")])
    assert r.returncode == 0, r
    assert r.stdout == b"firstsecond"
    entries = web.access_log(min_entries=2)
    assert [e.uri for e in entries[-2:]] == ["/a", "/b"]
    assert entries[-1].connection == entries[-2].connection
    assert entries[-1].connection_requests == 2


def test_server_ignoring_the_range_fails_the_resume(run_plix, scripted_server):
    body = b"x" * 100
    server = scripted_server([
        sc.expect(until=b"\r\n\r\n"),
        sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body),
    ])
    r = run_plix(["-sS", "-C", "10", server.url("/f")])
    assert r.returncode == 33, r
    assert r.stderr.endswith(b"plix: (33) HTTP server doesn't seem to support "
                             b"byte ranges. Cannot resume.\n")
    assert b"Range: bytes=10-\r\n" in server.received()


def test_close_before_the_content_length(run_plix, scripted_server):
    server = scripted_server([
        sc.expect(until=b"\r\n\r\n"),
        sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"y" * 400),
        sc.close(),
    ])
    r = run_plix(["-sS", server.url("/f")])
    assert r.returncode == 18, r
    assert r.stdout == b"y" * 400
    assert r.stderr.endswith(
        b"plix: (18) transfer closed with 600 bytes remaining to read\n")
