"""Runs of many URLs on the program's one handle: each request carries the
settings of its own URL and nothing left over from the one before (a
request kind, a referer, credentials, a proxy, a resume offset), and an
output that is not a regular file stays open from URL to URL while a
regular file is still written anew for each."""

import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class Recorder(ThreadingHTTPServer):
    """Answers every request on 127.0.0.1 and keeps what it got."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve_forever,
                                       kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def stop(self):
        self.shutdown()
        self.server_close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except ConnectionError:
            self.close_connection = True

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with self.server.lock:
            self.server.requests.append({
                "method": self.command, "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body})
        if "/redir" in self.path:
            self.send_response(302)
            self.send_header("Location", "/landing")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        payload = f"{self.command} {self.path}\n".encode()
        wanted = self.headers.get("Range")
        if wanted:
            start = int(wanted.split("=")[1].rstrip("-"))
            self.send_response(206)
            self.send_header("Content-Range",
                             f"bytes {start}-{start + len(payload) - 1}/"
                             f"{start + len(payload)}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_HEAD = answer


@pytest.fixture
def recorder():
    servers = []

    def start():
        server = Recorder()
        servers.append(server)
        return server
    yield start
    for server in servers:
        server.stop()


def summary(request):
    """What matters of one request, for comparing whole sequences."""
    h = request["headers"]
    return (request["method"], request["path"], request["body"],
            h.get("content-length"), h.get("referer"),
            h.get("authorization"), h.get("range"))


def test_request_kind_and_referer_do_not_carry_over(run_plix, recorder,
                                                     tmp_path):
    origin = recorder()
    (tmp_path / "up.txt").write_bytes(b"upload body")
    base = origin.base
    # A redirect followed with an automatic referer and a POST turned into a
    # GET, then an upload, then plain URLs, then a POST again.
    r = run_plix(["-s", "-L", "-e", "http://start/;auto",
                  "-T", "", f"{base}/redir-a",
                  "-T", "up.txt", f"{base}/put/",
                  f"{base}/plain{{1,2}}"])
    assert r.returncode == 0, r
    r2 = run_plix(["-s", "-L", "-d", "a=1", f"{base}/redir-b",
                   f"{base}/post"])
    assert r2.returncode == 0, r2
    assert [summary(q) for q in origin.requests] == [
        ("GET", "/redir-a", b"", None, "http://start/", None, None),
        ("GET", "/landing", b"", None, f"{base}/redir-a", None, None),
        ("PUT", "/put/up%2Etxt", b"upload body", "11", "http://start/",
         None, None),
        ("GET", "/plain1", b"", None, "http://start/", None, None),
        ("GET", "/plain2", b"", None, "http://start/", None, None),
        ("POST", "/redir-b", b"a=1", "3", None, None, None),
        ("GET", "/landing", b"", None, None, None, None),
        ("POST", "/post", b"a=1", "3", None, None, None),
    ]


def test_credentials_and_proxy_follow_each_url(run_plix, recorder):
    origin = recorder()
    proxy = recorder()
    port = origin.server_address[1]
    env = {"http_proxy": proxy.base, "no_proxy": "localhost"}
    r = run_plix(["-s", "-4",
                  f"http://user:secret@127.0.0.1:{port}/one",
                  f"http://localhost:{port}/two",
                  f"http://127.0.0.1:{port}/three",
                  f"http://joe:pw@localhost:{port}/four",
                  f"http://localhost:{port}/five"], env=env)
    assert r.returncode == 0, r
    basic_user = "Basic dXNlcjpzZWNyZXQ="   # user:secret
    basic_joe = "Basic am9lOnB3"            # joe:pw
    # The proxy gets the whole URL (with the login it holds, if any).
    assert [(q["path"].rsplit("/", 1)[1], q["headers"].get("authorization"))
            for q in proxy.requests] == [("one", basic_user), ("three", None)]
    assert [(q["path"], q["headers"].get("authorization"))
            for q in origin.requests] == [
        ("/two", None), ("/four", basic_joe), ("/five", None)]


def test_resume_offset_belongs_to_each_output(run_plix, recorder, tmp_path):
    origin = recorder()
    base = origin.base
    (tmp_path / "have3").write_bytes(b"abc")
    (tmp_path / "have5").write_bytes(b"abcde")
    r = run_plix(["-s", "-C", "-",
                  "-o", "have3", f"{base}/r1",
                  "-o", "missing", f"{base}/r2",
                  "-o", "have5", f"{base}/r3"])
    assert r.returncode == 0, r
    assert [q["headers"].get("range") for q in origin.requests] == [
        "bytes=3-", None, "bytes=5-"]
    assert (tmp_path / "have3").read_bytes() == b"abcGET /r1\n"
    assert (tmp_path / "missing").read_bytes() == b"GET /r2\n"
    assert (tmp_path / "have5").read_bytes() == b"abcdeGET /r3\n"


def test_fifo_output_stays_open_for_the_whole_glob(run_plix, recorder,
                                                   tmp_path):
    origin = recorder()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []

    def read_all():
        # One open: everything up to the writer's last close.
        with open(fifo, "rb") as f:
            got.append(f.read())
    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    r = run_plix(["-s", "-o", "fifo", f"{origin.base}/f[1-3]"], timeout=10)
    reader.join(5)
    assert not r.timed_out and r.returncode == 0, r
    assert got == [b"GET /f1\nGET /f2\nGET /f3\n"]


def test_regular_output_is_written_anew_for_each_url(run_plix, recorder,
                                                     tmp_path):
    origin = recorder()
    (tmp_path / "same").write_bytes(b"old content that is longer")
    r = run_plix(["-s", "-o", "same", f"{origin.base}/s[1-3]",
                  "-o", "/dev/null", f"{origin.base}/n[1-2]",
                  "-o", "same", f"{origin.base}/t"])
    assert r.returncode == 0, r
    assert (tmp_path / "same").read_bytes() == b"GET /t\n"
    assert len(origin.requests) == 6
