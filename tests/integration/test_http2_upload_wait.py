"""HTTP/2 uploads held back by the server's flow-control window: the
server keeps the windows shut for a while and then opens them. Meanwhile
the upload must not keep the library busy: under the multi interface a
GET beside it (on the same connection or another one) ends while the
upload still waits, and the application is asked to run the library only
now and then; under the easy interface the program waits on its socket
instead of polling in a loop. The body arrives byte for byte."""

import os
import shutil
import socket
import subprocess
import time

import pytest

from harness import plix_binary
from harness.h2server import _h2

HOLD = 2.0         # seconds the windows stay shut after the request arrived
UPLOAD = 300000    # far more than the default windows let through
GET_BODY = bytes(range(256)) * 200


def _built_with_http2():
    version = subprocess.run([str(plix_binary()), "-V"], capture_output=True,
                             timeout=30).stdout
    return b" HTTP2 " in version


pytestmark = pytest.mark.skipif(not _built_with_http2(),
                                reason="plix is built without HTTP/2")


def post_pattern(index, size):
    """The body multi_fetch --post-size makes for transfer index."""
    return bytes((index * 31 + i * 7) % 251 for i in range(size))


def held_window_server(h2_scripted, seen, expect, hold=HOLD):
    """A server whose initial stream window is 100 bytes and which gives
    no window back until `hold` seconds after the first request arrived;
    then it opens the connection's window and every open stream's wide.
    GETs are answered at once; an upload once its body has ended. It ends
    after answering `expect` requests."""
    import h2.events
    import h2.settings

    def handler(conn, sock):
        sock.settimeout(0.05)
        paths, bodies, ended, answered = {}, {}, set(), set()
        first = None
        opened = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(answered) < expect:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                data = None
            if data == b"":
                break
            for event in conn.receive_data(data) if data else []:
                if isinstance(event, h2.events.RequestReceived):
                    headers = dict(event.headers)
                    paths[event.stream_id] = headers[":path"]
                    bodies[event.stream_id] = b""
                    if first is None:
                        first = time.monotonic()
                    if event.stream_ended:
                        ended.add(event.stream_id)
                elif isinstance(event, h2.events.DataReceived):
                    bodies[event.stream_id] += event.data
                    # Kept up to date before any answer goes out: the
                    # client may end, and the test look, right after it.
                    seen.setdefault("bodies", {})[paths[event.stream_id]] = \
                        bodies[event.stream_id]
                elif isinstance(event, h2.events.StreamEnded):
                    ended.add(event.stream_id)
            if not opened and first is not None and \
                    time.monotonic() - first >= hold:
                opened = True
                seen["opened"] = time.monotonic()
                conn.increment_flow_control_window(1 << 24)
                for stream_id in bodies:
                    if stream_id not in ended:
                        conn.increment_flow_control_window(1 << 24, stream_id)
            for stream_id in sorted(ended - answered):
                answer = b"ok" if paths[stream_id] == "/up" else GET_BODY
                conn.send_headers(stream_id, [
                    (":status", "200"), ("content-length", str(len(answer)))])
                for at in range(0, len(answer), 16384):
                    conn.send_data(stream_id, answer[at:at + 16384],
                                   end_stream=at + 16384 >= len(answer))
                answered.add(stream_id)
                seen.setdefault("answered", {})[paths[stream_id]] = \
                    time.monotonic()
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
        # Let the client read the last answer before the socket closes.
        time.sleep(0.3)

    return h2_scripted(handler, early=True, settings={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 100})


def multi_fetch(*args):
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "multi_fetch")
    done = subprocess.run([client, "--http2", "--time-limit", "30", "--done-ms",
                           "--calls", *args], capture_output=True, timeout=60)
    assert done.returncode == 0, done
    lines = done.stdout.decode().splitlines()
    assert lines[-1].startswith("calls "), lines
    return ([tuple(int(x) for x in line.split()) for line in lines[:-1]],
            int(lines[-1].split()[1]))


@pytest.mark.parametrize("mode", [[], ["--sockets"]], ids=["fdset", "sockets"])
@pytest.mark.parametrize("where", ["same", "other"])
def test_get_beside_a_held_upload_is_not_held_up(h2_scripted, mode, where):
    seen, other_seen = {}, {}
    server = held_window_server(h2_scripted, seen, 2 if where == "same" else 1)
    get_server = server if where == "same" else \
        held_window_server(h2_scripted, other_seen, 1)
    lines, calls = multi_fetch(*mode, "--post-size", "0", str(UPLOAD),
                               server.url("/up"), get_server.url("/get"))
    (_, up_result, up_bytes, up_ms), (_, get_result, get_bytes, get_ms) = lines
    assert (up_result, up_bytes) == (0, 2)
    assert (get_result, get_bytes) == (0, len(GET_BODY))
    assert seen["bodies"]["/up"] == post_pattern(0, UPLOAD)
    # The GET ended while the upload was still held, well before the window
    # opened; the upload only after it.
    assert get_ms < up_ms
    assert get_ms < HOLD * 1000 * 0.75, (get_ms, up_ms)
    assert up_ms >= HOLD * 1000 * 0.9
    # A held upload that kept asking to write would have the library run
    # about a hundred times a second over the hold; waiting for the window
    # update takes a wake-up now and then (the client waits 200 ms at most).
    assert calls < 80, calls


def test_easy_upload_waits_for_the_window_without_polling(h2_scripted,
                                                          tmp_path):
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    seen = {}
    server = held_window_server(h2_scripted, seen, 1)
    data = post_pattern(3, UPLOAD)
    (tmp_path / "up").write_bytes(data)
    trace = tmp_path / "trace"
    # The leak checker of a sanitizer build cannot run under ptrace.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=poll,ppoll,select,pselect6",
                        "-o", str(trace), str(plix_binary()), "-sS",
                        "--http2-prior-knowledge", "-T", "up", server.url("/up")],
                       cwd=tmp_path, capture_output=True, timeout=60, env=env)
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    assert seen["bodies"]["/up"] == data
    waits = [line for line in trace.read_text().splitlines()
             if "poll(" in line or "select(" in line or "pselect6(" in line]
    # Over the two seconds the window stays shut the program waits on its
    # socket for up to a second at a time; a loop that kept trying to send
    # would wait 10 ms at a time, some two hundred times.
    assert len(waits) < 40, len(waits)

