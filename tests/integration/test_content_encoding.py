"""Compressed responses through the plix program: --compressed asks for
every coding the build decodes, and gzip, deflate (both forms), br, zstd,
stacked codings and concatenated gzip members are decoded byte-exact from
a scripted server and from nginx (gzip on the fly and gzip_static); bad
codings fail with their codes; decoding off gives the raw bytes."""

import gzip
import re
import subprocess
import zlib

import pytest

from harness import scripted as sc
from harness.run import plix_binary

brotli = pytest.importorskip("brotli")
zstandard = pytest.importorskip("zstandard")



def _features():
    out = subprocess.run([str(plix_binary()), "-V"], stdout=subprocess.PIPE,
                         timeout=30).stdout.decode()
    line = next((l for l in out.splitlines() if l.startswith("Features:")), "")
    return set(line.split()[1:])


# These tests expect every decoder; a build without one is not tested here.
pytestmark = pytest.mark.skipif(not {"libz", "brotli", "zstd"} <= _features(),
                                reason="plix is built without some decoder")

END = b"\r\n\r\n"
ACCEPT_ALL = b"Accept-Encoding: gzip, deflate, br, zstd\r\n"


def text(size):
    """Text that compresses well but not to nothing."""
    words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"fox"]
    out = bytearray()
    line = 0
    while len(out) < size:
        out += b"%d:" % line + b" ".join(words[(line * 7 + i) % 6] for i in range(8)) + b"\n"
        line += 1
    return bytes(out[:size])


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zstd(data):
    return zstandard.ZstdCompressor().compress(data)


# name: (Content-Encoding value, encoder)
CODINGS = {
    "gzip": ("gzip", gzip.compress),
    "x-gzip": ("x-gzip", gzip.compress),
    "deflate-zlib": ("deflate", zlib.compress),
    "deflate-raw": ("deflate", raw_deflate),
    "br": ("br", brotli.compress),
    "zstd": ("zstd", zstd),
    # The codings listed were applied in that order: undone last first.
    "gzip,br": ("gzip, br", lambda d: brotli.compress(gzip.compress(d))),
    "deflate,identity,zstd": ("deflate, identity, zstd",
                              lambda d: zstd(zlib.compress(d))),
    "gzip-members": ("gzip", lambda d: gzip.compress(d[:1000]) + gzip.compress(d[1000:])),
}


def response(body, coding=None, chunked=False, status=b"200 OK", extra=b""):
    head = b"HTTP/1.1 " + status + b"\r\n"
    if coding:
        head += b"Content-Encoding: " + coding.encode() + b"\r\n"
    head += extra
    if chunked:
        # Chunks of 100 bytes: coding and chunk boundaries fall anywhere.
        out = b""
        for i in range(0, len(body), 100):
            piece = body[i:i + 100]
            out += b"%x\r\n" % len(piece) + piece + b"\r\n"
        return head + b"Transfer-Encoding: chunked\r\n\r\n" + out + b"0\r\n\r\n"
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
@pytest.mark.parametrize("name", sorted(CODINGS))
def test_codings_decode_byte_exact(run_plix, scripted_server, tmp_path, name, chunked):
    coding, encode = CODINGS[name]
    plain = text(70000)
    server = scripted_server([sc.expect(until=END),
                              sc.send(response(encode(plain), coding, chunked))])
    out = tmp_path / "out"
    r = run_plix(["-s", "--compressed", "-o", out, "-w", "%{size_download}",
                  server.url("/c")])
    assert r.returncode == 0, r
    assert out.read_bytes() == plain
    # The size the user got is the decoded size.
    assert r.stdout == str(len(plain)).encode()
    server.assert_ok(connections=1)
    assert ACCEPT_ALL in server.received(0)


def test_split_at_every_byte_of_a_stacked_chunked_body(run_plix, scripted_server):
    plain = text(300)
    whole = response(brotli.compress(gzip.compress(plain)), "gzip, br", chunked=True)
    body_start = whole.index(END) + len(END)
    for cut in range(body_start - 3, len(whole)):
        server = scripted_server([sc.expect(until=END),
                                  sc.send_split(whole, at=[cut], delay=0.01)])
        r = run_plix(["-s", "--compressed", server.url("/")])
        assert r.returncode == 0, (cut, r)
        assert r.stdout == plain, cut
        server.stop()


def test_unknown_coding_fails_with_its_name(run_plix, scripted_server, tmp_path):
    server = scripted_server([sc.expect(until=END),
                              sc.send(response(b"\x1f\x9d\x90abc", "gzip, compress"))])
    r = run_plix(["-sS", "--compressed", server.url("/")])
    assert r.returncode == 61, r
    assert b"Unrecognized HTTP Content-Encoding: compress" in r.stderr
    assert r.stdout == b""


CORRUPT = {
    # A flipped byte in the middle of the gzip data.
    "gzip-flipped": lambda d: (lambda g: g[:40] + bytes([g[40] ^ 0x55]) + g[41:])(gzip.compress(d)),
    # The length announced matches, but the stream stops short.
    "gzip-truncated": lambda d: gzip.compress(d)[:-9],
    "br-truncated": lambda d: brotli.compress(d)[:-3],
    "zstd-truncated": lambda d: zstd(d)[:-4],
    "deflate-trailing-junk": lambda d: zlib.compress(d) + b"junk",
    "not-gzip-at-all": lambda d: d,
}


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
@pytest.mark.parametrize("name", sorted(CORRUPT))
def test_corrupt_and_truncated_data_fail(run_plix, scripted_server, name, chunked):
    coding = name.split("-")[0] if not name.startswith("not") else "gzip"
    body = CORRUPT[name](text(20000))
    server = scripted_server([sc.expect(until=END), sc.send(response(body, coding, chunked))])
    r = run_plix(["-sS", "--compressed", "-o", "/dev/null", server.url("/")])
    assert r.returncode == 84, r
    assert b"plix: (84) Content decoding failed" in r.stderr, r.stderr


def test_stream_cut_by_close_without_length_fails(run_plix, scripted_server):
    body = gzip.compress(text(20000))[:-20]
    head = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n"
    server = scripted_server([sc.expect(until=END), sc.send(head + body), sc.close()])
    r = run_plix(["-sS", "--compressed", "-o", "/dev/null", server.url("/")])
    assert r.returncode == 84, r


@pytest.mark.parametrize("args", [[], ["--compressed", "--raw"]], ids=["not-asked", "raw"])
def test_decoding_off_delivers_the_raw_bytes(run_plix, scripted_server, args):
    coded = gzip.compress(text(9000))
    server = scripted_server([sc.expect(until=END), sc.send(response(coded, "gzip"))])
    r = run_plix(["-s", *args, "-w", "%{size_download}", server.url("/")])
    assert r.returncode == 0, r
    assert r.stdout == coded + str(len(coded)).encode()
    server.assert_ok(connections=1)
    # --raw still asks for compression; decoding is what it turns off.
    assert (ACCEPT_ALL in server.received(0)) == bool(args)
    if not args:
        assert b"Accept-Encoding:" not in server.received(0)


def test_resume_of_a_compressed_response_is_refused(run_plix, scripted_server, tmp_path):
    out = tmp_path / "partial"
    out.write_bytes(b"0123456789")
    coded = gzip.compress(text(5000))
    resp = response(coded, "gzip", status=b"206 Partial Content",
                    extra=b"Content-Range: bytes 10-%d/%d\r\n" % (len(coded) + 9, len(coded) + 10))
    server = scripted_server([sc.expect(until=END), sc.send(resp)])
    r = run_plix(["-sS", "--compressed", "-C", "-", "-o", out, server.url("/")])
    assert r.returncode == 84, r
    assert b"Cannot resume" in r.stderr
    assert out.read_bytes() == b"0123456789"


@pytest.mark.parametrize("status,args", [(b"204 No Content", []), (b"304 Not Modified", []),
                                         (b"200 OK", ["-I"])], ids=["204", "304", "HEAD"])
def test_bodiless_responses_with_a_coding(run_plix, scripted_server, status, args):
    # Not even a coding that cannot be decoded matters without a body.
    resp = (b"HTTP/1.1 " + status + b"\r\nContent-Encoding: gzip, compress\r\n"
            + (b"Content-Length: 20\r\n" if args else b"") + b"\r\n")
    server = scripted_server([sc.expect(until=END), sc.send(resp)])
    r = run_plix(["-s", "--compressed", *args, "-w", "[%{size_download}]", server.url("/")])
    assert r.returncode == 0, r
    assert r.stdout.endswith(b"[0]")


def test_max_filesize_counts_decoded_bytes(run_plix, scripted_server):
    coded = gzip.compress(bytes(200000))
    server = scripted_server([sc.expect(until=END), sc.send(response(coded, "gzip", chunked=True))])
    r = run_plix(["-sS", "--compressed", "--max-filesize", "100000", "-o", "/dev/null",
                  server.url("/")])
    assert r.returncode == 63, r


@pytest.fixture(scope="module")
def bomb():
    """1 GiB of zeros as one gzip stream (about 1 MiB)."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [c.compress(block) for _ in range(1024)]
    return b"".join(parts) + c.flush()


def test_a_gigabyte_bomb_streams_through(run_plix, scripted_server, bomb):
    server = scripted_server([sc.expect(until=END), sc.send(response(bomb, "gzip"))])
    r = run_plix(["-s", "--compressed", "-o", "/dev/null", "-w", "%{size_download}",
                  server.url("/")], timeout=120)
    assert r.returncode == 0, r
    assert r.stdout == b"1073741824"


@pytest.fixture
def gzip_nginx(nginx_factory):
    server = nginx_factory(server_config="""
        gzip on;
        gzip_types *;
        gzip_min_length 0;
        gzip_proxied any;
        location /static/ { gzip off; gzip_static on; }
""")
    return server


@pytest.mark.parametrize("size", [0, 1, 16384, 3 * 1024 * 1024 + 7])
def test_nginx_gzip_on_the_fly(run_plix, gzip_nginx, tmp_path, size):
    plain = text(size)
    gzip_nginx.write_file("doc.txt", plain)
    out, headers = tmp_path / "out", tmp_path / "headers"
    r = run_plix(["-s", "--compressed", "-D", headers, "-o", out, gzip_nginx.url("/doc.txt")])
    assert r.returncode == 0, r
    assert re.search(rb"(?i)\r\nContent-Encoding: gzip\r\n", headers.read_bytes())
    assert (out.read_bytes() if out.exists() else b"") == plain


def test_nginx_gzip_static(run_plix, gzip_nginx, tmp_path):
    # The precompressed file holds other text than the plain one, so the
    # output shows which was served.
    gzip_nginx.write_file("static/page.txt", b"the plain file\n")
    packed = text(50000)
    gzip_nginx.write_file("static/page.txt.gz", gzip.compress(packed))
    out, headers = tmp_path / "out", tmp_path / "headers"
    r = run_plix(["-s", "--compressed", "-D", headers, "-o", out,
                  gzip_nginx.url("/static/page.txt")])
    assert r.returncode == 0, r
    assert b"Content-Encoding: gzip" in headers.read_bytes()
    assert out.read_bytes() == packed
    # Without --compressed nginx sends the plain file.
    r = run_plix(["-s", gzip_nginx.url("/static/page.txt")])
    assert r.stdout == b"the plain file\n"
