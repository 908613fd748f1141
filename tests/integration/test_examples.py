"""The example programs of examples/, each run against a scripted server
on loopback, with their output checked."""

import os
import subprocess
from pathlib import Path

import pytest

from harness import plix_binary
from harness import scripted as sc

BUILD = Path(os.environ.get("PLIX_BUILD_DIR", Path(__file__).parents[2] / "build"))
END = b"\r\n\r\n"


def example(name, *args, timeout=30):
    program = BUILD / "examples" / name
    if not program.exists():
        pytest.fail(f"example not built: {program}")
    return subprocess.run([str(program), *map(str, args)], capture_output=True,
                          timeout=timeout)


def answer(body, extra=b""):
    return sc.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n" + extra +
                   b"Content-Length: " + str(len(body)).encode() + END + body)


def test_fetch_memory(scripted_server):
    body = b"in memory\n" * 300
    server = scripted_server([sc.expect(until=END), answer(body), sc.close()])
    r = example("fetch_memory", server.url("/page"))
    assert r.returncode == 0, r
    assert r.stdout == b"200 3000 bytes\n" + body
    assert server.received().startswith(b"GET /page HTTP/1.1\r\n")


def test_fetch_memory_reports_a_failure():
    import socket
    with socket.socket() as closed:  # bound, never listening: refused
        closed.bind(("127.0.0.1", 0))
        r = example("fetch_memory", f"http://127.0.0.1:{closed.getsockname()[1]}/")
    assert r.returncode == 1
    assert r.stderr.startswith(b"failed: ")


def test_post_form(scripted_server):
    server = scripted_server([sc.expect(until=b"&b=x%26y%3Dz"), answer(b"thanks"),
                              sc.close()])
    r = example("post_form", server.url("/form"), "name=J Doe", "b=x&y=z")
    assert r.returncode == 0, r
    assert r.stdout == b"thanks"
    request = server.received()
    head, _, body = request.partition(END)
    assert head.startswith(b"POST /form HTTP/1.1\r\n")
    assert b"Content-Type: application/x-www-form-urlencoded" in head
    assert b"Content-Length: 24" in head
    assert body == b"name=J%20Doe&b=x%26y%3Dz"


def test_upload_file(scripted_server, tmp_path):
    data = bytes(range(256)) * 100 + b"THE END"
    source = tmp_path / "upload.bin"
    source.write_bytes(data)
    server = scripted_server([sc.expect(until=b"THE END"), answer(b"stored"),
                              sc.close()])
    r = example("upload_file", server.url("/up.bin"), source)
    assert r.returncode == 0, r
    assert r.stdout == b"stored"
    head, _, body = server.received().partition(END)
    assert head.startswith(b"PUT /up.bin HTTP/1.1\r\n")
    assert f"Content-Length: {len(data)}".encode() in head
    assert body == data


@pytest.mark.parametrize("name", ["multi_select", "multi_epoll", "threads"])
def test_several_transfers_at_once(scripted_server, name):
    body = b"z" * 50000
    server = scripted_server([sc.expect(until=END), answer(body), sc.close()],
                             repeat=True)
    urls = [server.url(f"/{i}") for i in range(4)]
    r = example(name, *urls)
    assert r.returncode == 0, r
    lines = r.stdout.decode().splitlines()
    assert sorted(lines) == sorted(f"{url} 0 50000" for url in urls)
    if name == "threads":  # reported in the order given
        assert lines == [f"{url} 0 50000" for url in urls]
    assert len(server.records) == 4


@pytest.mark.parametrize("name", ["multi_select", "multi_epoll", "threads"])
def test_a_failed_transfer_is_reported(scripted_server, name):
    server = scripted_server([sc.expect(until=END), answer(b"fine"), sc.close()])
    import socket
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        refused = f"http://127.0.0.1:{closed.getsockname()[1]}/"
        r = example(name, server.url("/"), refused)
    assert r.returncode == 1
    lines = sorted(r.stdout.decode().splitlines())
    assert lines == sorted([f"{server.url('/')} 0 4", f"{refused} 7 0"])


def test_share_passes_cookies_between_handles(scripted_server):
    server = scripted_server(
        [sc.expect(until=END), answer(b"first", b"Set-Cookie: visit=42; path=/\r\n"),
         sc.close()],
        [sc.expect(until=END), answer(b"second"), sc.close()])
    r = example("share", server.url("/login"), server.url("/account"))
    assert r.returncode == 0, r
    assert r.stdout == b"second"
    assert b"Cookie:" not in server.received(0)
    assert b"\r\nCookie: visit=42\r\n" in server.received(1)


def test_http2_multiplex_uses_one_connection(nghttpd_factory):
    # Prior-knowledge HTTP/2 against nghttpd: ten streams, one connection.
    version = subprocess.run([str(plix_binary()), "-V"], capture_output=True,
                             timeout=30).stdout
    if b" HTTP2 " not in version:
        pytest.skip("plix is built without HTTP/2")
    server = nghttpd_factory()
    urls = []
    for i in range(10):
        server.write_file(f"f{i}", bytes([65 + i]) * (1000 * i + 1))
        urls.append(server.url(f"/f{i}"))
    r = example("http2_multiplex", *urls)
    assert r.returncode == 0, r
    lines = r.stdout.decode().splitlines()
    assert sorted(lines[:-1]) == sorted(f"{url} 0 {1000 * i + 1}" for i, url in enumerate(urls))
    assert lines[-1] == "connections: 1"
