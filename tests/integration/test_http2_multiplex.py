"""Concurrent HTTP/2 streams over one connection under the multi interface
(the multi_fetch client with --http2): nghttpd (h2c) and nginx (h2 over
TLS) each see one connection for fifty transfers, whose bodies arrive byte
for byte; a scripted server resets one stream, sends GOAWAY with streams
in flight, and sees the stream of a handle removed mid-transfer cancelled
while the others finish. Uploads run as streams beside GETs; transfers
waiting on a connection whose set-up handle is removed or fails start over;
a paused stream is held back by its window while another goes on; DATA of
two streams interleaved in one write reaches each transfer whole."""

import os
import re
import shutil
import socket
import struct
import subprocess
import time

import pytest

from harness import plix_binary
from harness.h2server import _h2, drain


def _built_with_http2():
    version = subprocess.run([str(plix_binary()), "-V"], capture_output=True,
                             timeout=30).stdout
    return b" HTTP2 " in version


pytestmark = pytest.mark.skipif(not _built_with_http2(),
                                reason="plix is built without HTTP/2")

MODES = [[], ["--sockets"]]
COUNT = 50


def multi_fetch(*args):
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "multi_fetch")
    done = subprocess.run([client, "--http2", "--time-limit", "30", *args],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done
    return [tuple(int(x) for x in line.split())
            for line in done.stdout.decode().splitlines()]


def body(index):
    """Distinct contents per transfer, sizes around the frame size and a
    few larger ones, so that DATA frames of many streams interleave."""
    size = [0, 1, 16383, 16384, 16385, 100000, 1 << 20][index % 7] + index
    seed = bytes((index * 31 + i * 7) & 0xFF for i in range(251))
    return (seed * (size // len(seed) + 1))[:size]


def check_bodies(lines, out_dir):
    assert lines == [(i, 0, len(body(i))) for i in range(COUNT)]
    for i in range(COUNT):
        assert (out_dir / str(i)).read_bytes() == body(i), f"transfer {i}"


@pytest.fixture
def nghttpd(nghttpd_factory):
    return nghttpd_factory()


@pytest.mark.parametrize("mode", MODES)
def test_fifty_transfers_share_one_nghttpd_connection(nghttpd, tmp_path, mode):
    for i in range(COUNT):
        nghttpd.write_file(f"f{i}", body(i))
    out = tmp_path / "out"
    out.mkdir()
    lines = multi_fetch(*mode, "--out-dir", str(out),
                        *[nghttpd.url(f"/f{i}") for i in range(COUNT)])
    check_bodies(lines, out)
    seen = re.findall(r"^\[id=(\d+)\].*recv \(stream_id=(\d+)\) :path: /f(\d+)$",
                      nghttpd.log(), re.M)
    assert len({conn for conn, _, _ in seen}) == 1
    assert sorted(int(stream) for _, stream, _ in seen) == list(range(1, 2 * COUNT, 2))
    assert sorted(int(path) for _, _, path in seen) == list(range(COUNT))


@pytest.mark.parametrize("mode", MODES)
def test_fifty_transfers_share_one_nginx_connection(https_nginx_factory, tls_certs,
                                                    tmp_path, mode):
    server = https_nginx_factory(http2=True)
    for i in range(COUNT):
        server.write_file(f"f{i}", body(i))
    out = tmp_path / "out"
    out.mkdir()
    lines = multi_fetch(*mode, "--cacert", tls_certs.ca_pem, "--out-dir", str(out),
                        *[server.url(f"/f{i}") for i in range(COUNT)])
    check_bodies(lines, out)
    entries = server.access_log(min_entries=COUNT)
    assert len(entries) == COUNT
    assert {e.protocol for e in entries} == {"HTTP/2.0"}
    assert len({e.connection for e in entries}) == 1


def socket_writes(trace):
    """The writes of an strace log that went to a socket (not to the
    client's standard output or error, nor to a file)."""
    calls = re.findall(r"^\d+ +(write|sendto|sendmsg)\((\d+),", trace, re.M)
    opened = set(re.findall(r"^\d+ +socket\(.*\) = (\d+)$", trace, re.M))
    return [fd for _, fd in calls if fd in opened]


@pytest.mark.parametrize("mode", MODES)
def test_requests_begun_together_leave_in_few_writes(nghttpd, tmp_path, mode):
    """The request heads of transfers that start together are written
    together, not each in a write of its own."""
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    for i in range(COUNT):
        nghttpd.write_file(f"w{i}", b"w" * i)
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "multi_fetch")
    trace = tmp_path / "trace"
    # The leak checker of a sanitizer build cannot run under ptrace.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    done = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=socket,write,sendto,sendmsg",
         "-o", str(trace), client, "--http2", "--time-limit", "30", *mode,
         *[nghttpd.url(f"/w{i}") for i in range(COUNT)]],
        capture_output=True, timeout=120, env=env)
    assert done.returncode == 0, done
    lines = [tuple(int(x) for x in line.split())
             for line in done.stdout.decode().splitlines()]
    assert lines == [(i, 0, i) for i in range(COUNT)]
    writes = socket_writes(trace.read_text())
    assert 0 < len(writes) < COUNT // 5, writes


def respond(conn, sock, stream_id, data=b"", end=True):
    conn.send_headers(stream_id, [(":status", "200"),
                                  ("content-length", str(len(data)))],
                      end_stream=not data and end)
    for at in range(0, len(data), 16384):
        conn.send_data(stream_id, data[at:at + 16384],
                       end_stream=end and at + 16384 >= len(data))
    sock.sendall(conn.data_to_send())


def path_of(request):
    return request.header(":path")


def test_reset_stream_fails_only_its_own_transfer(h2_scripted):
    h2 = _h2()

    def handler(conn, sock, requests):
        for request in requests:
            if path_of(request) == "/reset":
                conn.send_headers(request.stream_id, [(":status", "200")])
                conn.reset_stream(request.stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
                sock.sendall(conn.data_to_send())
        for request in requests:
            if path_of(request) != "/reset":
                respond(conn, sock, request.stream_id, path_of(request).encode() * 1000)
        time.sleep(0.5)

    server = h2_scripted(handler, batch=3)
    lines = multi_fetch(server.url("/a"), server.url("/reset"), server.url("/c"))
    assert lines == [(0, 0, 2000), (1, 86, 0), (2, 0, 2000)]
    assert len(server.records) == 1
    assert sorted(path_of(r) for r in server.records[0].requests) == ["/a", "/c",
                                                                      "/reset"]


def test_goaway_lets_lower_streams_finish_and_retries_later_ones(h2_scripted):
    calls = []

    def handler(conn, sock, requests):
        calls.append([path_of(r) for r in requests])
        if len(calls) == 1:
            # Headers, GOAWAY, then the bodies: the kept streams end after
            # it. The frame is written by hand, since the h2 state machine
            # sends nothing more once it has sent GOAWAY itself.
            keep = requests[:2]
            for request in keep:
                respond(conn, sock, request.stream_id, path_of(request).encode() * 500,
                        end=False)
            sock.sendall(struct.pack(">I", 8)[1:] + b"\x07\x00\x00\x00\x00\x00" +
                         struct.pack(">II", keep[-1].stream_id, 0))
            time.sleep(0.2)
            for request in keep:
                conn.send_data(request.stream_id, b"", end_stream=True)
            sock.sendall(conn.data_to_send())
        else:
            for request in requests:
                respond(conn, sock, request.stream_id, path_of(request).encode() * 500)
        time.sleep(0.5)

    server = h2_scripted(handler, batch=4)
    paths = ["/p0", "/p1", "/p2", "/p3"]
    lines = multi_fetch(*[server.url(p) for p in paths])
    assert lines == [(i, 0, 1500) for i in range(4)]
    assert len(calls) == 2
    assert len(calls[0]) == 4
    # The streams above the GOAWAY's last id came again on a new connection.
    assert sorted(calls[1]) == sorted(calls[0][2:])


def test_removing_a_handle_cancels_only_its_stream(h2_scripted):
    h2 = _h2()
    resets = []
    first = b"x" * 1000
    rest = b"y" * 50000

    def handler(conn, sock, requests):
        for request in requests:
            conn.send_headers(request.stream_id,
                              [(":status", "200"),
                               ("content-length", str(len(first) + len(rest)))])
            conn.send_data(request.stream_id, first)
        sock.sendall(conn.data_to_send())
        removed = [r.stream_id for r in requests if path_of(r) == "/gone"]
        sock.settimeout(0.2)
        end = time.monotonic() + 10
        while time.monotonic() < end and not resets:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.StreamReset):
                    resets.append((event.stream_id, event.error_code))
            sock.sendall(conn.data_to_send())
        for request in requests:
            if request.stream_id not in removed:
                for at in range(0, len(rest), 16384):
                    conn.send_data(request.stream_id, rest[at:at + 16384],
                                   end_stream=at + 16384 >= len(rest))
                sock.sendall(conn.data_to_send())
        time.sleep(0.5)

    server = h2_scripted(handler, batch=3)
    lines = multi_fetch("--remove-after", "1", "1",
                        server.url("/a"), server.url("/gone"), server.url("/c"))
    total = len(first) + len(rest)
    assert lines[0] == (0, 0, total)
    assert lines[1][:2] == (1, -2)
    assert lines[2] == (2, 0, total)
    assert len(server.records) == 1
    gone = [r.stream_id for r in server.records[0].requests if path_of(r) == "/gone"]
    assert resets == [(gone[0], h2.errors.ErrorCodes.CANCEL)]


def posted(index, size):
    """The body multi_fetch --post-size sends for transfer `index`."""
    return bytes((index * 31 + i * 7) % 251 for i in range(size))


@pytest.mark.parametrize("mode", MODES)
def test_uploads_share_the_connection_with_gets(h2_scripted, tmp_path, mode):
    # POSTs of several sizes (one far larger than the stream window), an
    # upload through the read callback without a length, a multipart form
    # with a file and GETs, all as streams of one connection; every body
    # arrives whole at the server.
    import h2.settings

    def handler(conn, sock, requests):
        for request in requests:
            respond(conn, sock, request.stream_id,
                    request.body or path_of(request).encode())
        time.sleep(0.3)

    server = h2_scripted(handler, batch=7, settings={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16384})
    upload = tmp_path / "up"
    upload.write_bytes(posted(9, 70000))
    attached = tmp_path / "attached"
    attached.write_bytes(posted(6, 40000))
    lines = multi_fetch(*mode, "--post-size", "1", "100000", "--post", "2", "small",
                        "--put-file", "4", str(upload), "--post-size", "5", "16385",
                        "--form-file", "6", "part", str(attached),
                        server.url("/g0"), server.url("/p1"), server.url("/p2"),
                        server.url("/g3"), server.url("/u4"), server.url("/p5"),
                        server.url("/f6"))
    assert lines[:6] == [(0, 0, 3), (1, 0, 100000), (2, 0, 5), (3, 0, 3),
                         (4, 0, 70000), (5, 0, 16385)]
    assert len(server.records) == 1
    got = {path_of(r): r for r in server.records[0].requests}
    assert sorted(got) == ["/f6", "/g0", "/g3", "/p1", "/p2", "/p5", "/u4"]
    form = got["/f6"]
    assert lines[6] == (6, 0, len(form.body))
    boundary = form.header("content-type").split("boundary=")[1]
    assert form.body.startswith(b"--" + boundary.encode() + b"\r\n")
    assert form.body.endswith(b"\r\n--" + boundary.encode() + b"--\r\n")
    assert b'name="part"' in form.body
    assert b"\r\n\r\n" + posted(6, 40000) + b"\r\n--" in form.body
    assert got["/p1"].body == posted(1, 100000)
    assert got["/p2"].body == b"small"
    assert got["/u4"].body == posted(9, 70000)
    assert got["/p5"].body == posted(5, 16385)
    assert got["/g0"].body == got["/g3"].body == b""
    assert [got[p].header(":method") for p in ("/p1", "/p2", "/u4", "/g0")] == [
        "POST", "POST", "PUT", "GET"]


def test_a_reset_upload_leaves_the_other_streams_alone(h2_scripted):
    # The server answers one upload with RST_STREAM; the other upload and
    # the GET on the same connection still complete.
    h2 = _h2()
    import h2.settings
    seen = {}

    def handler(conn, sock, requests):
        for request in requests:
            seen[path_of(request)] = request.body
            if path_of(request) == "/reset":
                conn.reset_stream(request.stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
                sock.sendall(conn.data_to_send())
            else:
                respond(conn, sock, request.stream_id,
                        request.body or path_of(request).encode())
        time.sleep(0.3)

    server = h2_scripted(handler, batch=3, settings={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16384})
    lines = multi_fetch("--post-size", "0", "50000", "--post-size", "1", "60000",
                        server.url("/keep"), server.url("/reset"), server.url("/get"))
    assert lines[0] == (0, 0, 50000)
    assert lines[1][:2] == (1, 86)
    assert lines[2] == (2, 0, 4)
    assert len(server.records) == 1
    assert seen["/keep"] == posted(0, 50000)


@pytest.mark.parametrize("mode", MODES)
def test_removing_the_handle_that_sets_up_the_connection(https_nginx_factory,
                                                          tls_certs, tmp_path, mode):
    # Transfer 0 opens the connection the others wait on, and is removed
    # at the client's first turn, normally while its TLS handshake is still
    # under way (on a slow machine its request may have gone out, and been
    # cancelled): the others go on over one connection, well within the
    # client's time limit.
    server = https_nginx_factory(http2=True)
    count = 6
    for i in range(count):
        server.write_file(f"f{i}", body(i))
    out = tmp_path / "out"
    out.mkdir()
    lines = multi_fetch(*mode, "--time-limit", "20", "--remove-after", "0", "0",
                        "--cacert", tls_certs.ca_pem, "--out-dir", str(out),
                        *[server.url(f"/f{i}") for i in range(count)])
    assert lines[0][:2] == (0, -2)
    assert lines[1:] == [(i, 0, len(body(i))) for i in range(1, count)]
    for i in range(1, count):
        assert (out / str(i)).read_bytes() == body(i), f"transfer {i}"
    entries = [e for e in server.access_log(min_entries=count - 1) if e.uri != "/f0"]
    assert sorted(e.uri for e in entries) == sorted(f"/f{i}" for i in range(1, count))
    assert {e.protocol for e in entries} == {"HTTP/2.0"}
    assert len({e.connection for e in entries}) == 1


@pytest.mark.parametrize("mode", MODES)
def test_a_failed_set_up_fails_each_waiting_transfer_on_its_own(
        https_nginx_factory, tmp_path, mode):
    # The server's certificate is not trusted: the connection the first
    # transfer sets up fails, and each transfer that waited on it starts
    # over and ends with the same failure of its own.
    server = https_nginx_factory(http2=True)
    server.write_file("f", b"x")
    lines = multi_fetch(*mode, "--time-limit", "20",
                        *[server.url("/f") for _ in range(4)])
    assert [line[:2] for line in lines] == [(i, 60) for i in range(4)]


@pytest.mark.parametrize("mode", MODES)
def test_a_paused_stream_is_held_back_by_its_window(nghttpd, tmp_path, mode):
    # Transfer 0 pauses after its first bytes and is resumed only once the
    # other one, as large, has ended. Meanwhile its window closes, so the
    # library holds at most about one stream window (8 MiB) of it, not the
    # 40 MiB the server would have sent it while the other one was read.
    big = (bytes(range(256)) * 4096) * 40          # 40 MiB
    small = big[::-1]
    nghttpd.write_file("big", big)
    nghttpd.write_file("small", small)
    out = tmp_path / "out"
    out.mkdir()
    peak = tmp_path / "peak"
    lines = multi_fetch(*mode, "--pause", "0", "1", "--peak-memory", str(peak),
                        "--out-dir", str(out), nghttpd.url("/big"),
                        nghttpd.url("/small"))
    assert lines == [(0, 0, len(big)), (1, 0, len(small))]
    assert (out / "0").read_bytes() == big
    assert (out / "1").read_bytes() == small
    assert int(peak.read_text()) < 20 * 1024 * 1024, peak.read_text()
    seen = re.findall(r"^\[id=(\d+)\].*recv \(stream_id=\d+\) :path: /", nghttpd.log(), re.M)
    assert len(set(seen)) == 1


def test_parallel_uploads_from_stdin_and_a_file_share_one_connection(
        run_plix, h2_scripted, tmp_path):
    # The program's parallel mode: an upload of standard input (size not
    # known), an upload of a file and a GET go out as streams of one
    # connection, each body whole at the server.
    def handler(conn, sock, requests):
        for request in requests:
            respond(conn, sock, request.stream_id, b"%d" % len(request.body))
        time.sleep(0.3)

    server = h2_scripted(handler, batch=3)
    piped = posted(7, 90000)
    (tmp_path / "up").write_bytes(posted(8, 30000))
    r = run_plix(["-Z", "-sS", "--http2-prior-knowledge",
                  "-T", "-", "-o", "o1", server.url("/stdin"),
                  "-T", "up", "-o", "o2", server.url("/file/"),
                  "-o", "o3", server.url("/get")], stdin=piped, timeout=60)
    assert r.returncode == 0, r
    assert [(tmp_path / f"o{i}").read_bytes() for i in (1, 2, 3)] == [
        b"90000", b"30000", b"0"]
    assert len(server.records) == 1
    got = {path_of(req): req for req in server.records[0].requests}
    assert got["/stdin"].body == piped
    assert got["/file/up"].body == posted(8, 30000)
    assert got["/stdin"].header(":method") == "PUT"


@pytest.mark.parametrize("mode", MODES)
def test_interleaved_data_of_two_streams_in_one_write(h2_scripted, tmp_path, mode):
    # Both responses go out in one write: DATA frames of many sizes of the
    # two streams interleaved, then a trailer block on the first. The first
    # is gzip-coded and its transfer pauses after a few bytes until the
    # other has ended; each body must arrive whole and in order.
    import gzip
    import random
    plain = [random.Random(seed).randbytes(300000) for seed in (1, 2)]
    coded = [gzip.compress(plain[0]), plain[1]]
    sizes = [1, 16384, 7, 300, 4096, 9, 11000, 2, 16383, 5000]

    def handler(conn, sock, requests):
        ids = {path_of(r): r.stream_id for r in requests}
        streams = [ids["/a"], ids["/b"]]
        conn.send_headers(streams[0], [(":status", "200"),
                                       ("content-encoding", "gzip")])
        conn.send_headers(streams[1], [(":status", "200")])
        at = [0, 0]
        turn = 0
        while at[0] < len(coded[0]) or at[1] < len(coded[1]):
            if at[0] >= len(coded[0]):
                which = 1
            elif at[1] >= len(coded[1]):
                which = 0
            else:
                which = 1 if turn % 3 == 2 else 0
            n = sizes[turn % len(sizes)]
            conn.send_data(streams[which], coded[which][at[which]:at[which] + n])
            at[which] += n
            turn += 1
        conn.send_headers(streams[0], [("x-sum", "7")], end_stream=True)
        conn.end_stream(streams[1])
        sock.sendall(conn.data_to_send())
        drain(conn, sock, 2.0)

    server = h2_scripted(handler, batch=2)
    out = tmp_path / "out"
    out.mkdir()
    lines = multi_fetch(*mode, "--encoding", "--pause", "0", "1000", "--out-dir",
                        str(out), server.url("/a"), server.url("/b"))
    assert lines == [(0, 0, len(plain[0])), (1, 0, len(plain[1]))]
    assert (out / "0").read_bytes() == plain[0]
    assert (out / "1").read_bytes() == plain[1]
    assert len(server.records) == 1
