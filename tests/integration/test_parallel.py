"""-Z/--parallel: the URLs of one command line run at the same time, each
with its own output, retries and report, over shared connections; output
to standard output from several is refused; SIGINT ends them all."""

import http.server
import os
import signal
import subprocess
import threading
import time

import pytest

from harness.run import clean_env, plix_binary


def pattern(index, size):
    """Bytes that differ from file to file, so that a mix-up shows."""
    block = bytes((i * 7 + index * 31 + (i >> 8)) & 0xFF for i in range(4096))
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


# -- a small HTTP server whose answers a test chooses per path ----------------

class PathServer:
    """HTTP/1.1 on 127.0.0.1 in threads of the test. `routes` maps a path to
    a function (server, handler, attempt) that answers the request; every
    request is logged as (path, attempt, start, end) in monotonic time."""

    def __init__(self, routes):
        self.routes = routes
        self.log = []
        self.attempts = {}
        self.inflight = 0
        self.most_inflight = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def serve(self):
                path = self.path
                with outer.lock:
                    attempt = outer.attempts.get(path, 0) + 1
                    outer.attempts[path] = attempt
                    outer.inflight += 1
                    outer.most_inflight = max(outer.most_inflight,
                                              outer.inflight)
                start = time.monotonic()
                try:
                    route = outer.routes.get(path, not_found)
                    route(outer, self, attempt)
                finally:
                    with outer.lock:
                        outer.inflight -= 1
                        outer.log.append((path, attempt, start,
                                          time.monotonic()))

            do_GET = serve
            do_PUT = serve

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.05},
                                       daemon=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)


def answer(handler, status, body, reason="OK"):
    handler.send_response(status, reason)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def not_found(server, handler, attempt):
    answer(handler, 404, b"no such thing\n", "Not Found")


def body_route(body, delay=0.0):
    def route(server, handler, attempt):
        server.stopping.wait(delay)
        answer(handler, 200, body)
    return route


# -- nginx: many files, few connections -----------------------------------------

def test_two_hundred_files_over_at_most_twenty_connections(run_plix, nginx,
                                                            tmp_path):
    files = {i: pattern(i, 1000 + i * 397) for i in range(1, 201)}
    for i, data in files.items():
        nginx.write_file(f"/many/f{i}.bin", data)
    r = run_plix(["-Z", "--parallel-max", "20", "-sS", "--create-dirs",
                  "-o", "got/sub/#1.bin", nginx.url("/many/f[1-200].bin")],
                 timeout=60)
    assert r.returncode == 0, r
    assert r.stderr == b"", r
    for i, data in files.items():
        assert (tmp_path / "got" / "sub" / f"{i}.bin").read_bytes() == data, i

    entries = [e for e in nginx.access_log(min_entries=200)
               if e.uri.startswith("/many/")]
    assert len(entries) == 200
    assert all(e.status == 200 for e in entries)
    connections = {e.connection for e in entries}
    assert len(connections) <= 20, len(connections)
    # Several requests went over each connection.
    assert max(e.connection_requests for e in entries) > 1


def test_http2_transfers_share_one_connection(run_plix, https_nginx_factory,
                                              tls_certs, tmp_path):
    version = run_plix(["-V"]).stdout
    if b" HTTP2 " not in version:
        pytest.skip("plix is built without HTTP/2")
    server = https_nginx_factory(http2=True)
    files = {i: pattern(i, 1000 + i * 397) for i in range(1, 21)}
    for i, data in files.items():
        server.write_file(f"/h2/f{i}.bin", data)
    r = run_plix(["-Z", "--http2", "-sS", "--cacert", tls_certs.ca_pem,
                  "-o", "h2_#1.bin", server.url("/h2/f[1-20].bin")], timeout=60)
    assert r.returncode == 0, r
    for i, data in files.items():
        assert (tmp_path / f"h2_{i}.bin").read_bytes() == data, i
    entries = server.access_log(min_entries=20)
    assert {e.protocol for e in entries} == {"HTTP/2.0"}
    assert len({e.connection for e in entries}) == 1


def test_parallel_max_one_uses_one_connection(run_plix, nginx, tmp_path):
    for i in range(1, 6):
        nginx.write_file(f"/one/f{i}", pattern(i, 5000))
    r = run_plix(["-Z", "--parallel-max", "1", "-s", "-o", "one_#1",
                  nginx.url("/one/f[1-5]")])
    assert r.returncode == 0, r
    for i in range(1, 6):
        assert (tmp_path / f"one_{i}").read_bytes() == pattern(i, 5000)
    entries = nginx.access_log(min_entries=5)
    assert len({e.connection for e in entries}) == 1


# -- results, messages, write-out ----------------------------------------------

@pytest.mark.parametrize("failing, status, message", [
    # Two URLs that fail with -f: each has its message, the status is 22.
    (["/gone1", "/gone2"], 22,
     "plix: (22) The requested URL returned error: 404"),
    # A port nobody listens on.
    (["refused"], 7, "plix: (7) couldn't connect to host"),
])
def test_mixed_successes_and_failures(run_plix, nginx, tmp_path, failing,
                                      status, message):
    nginx.write_file("/ok/a", b"first file\n")
    nginx.write_file("/ok/b", b"second file\n")
    closed = nginx.port + 1 if nginx.port < 65535 else nginx.port - 1
    args = ["-Z", "-sSf", "-w", "%{http_code} %{url_effective}\\n"]
    expected_lines = set()
    for name in ("a", "b"):
        args += ["-o", f"ok_{name}", nginx.url(f"/ok/{name}")]
        expected_lines.add(f"200 {nginx.url(f'/ok/{name}')}")
    for n, path in enumerate(failing):
        url = (f"http://127.0.0.1:{closed}/x" if path == "refused"
               else nginx.url(path))
        args += ["-o", f"bad_{n}", url]
        expected_lines.add(f"{'000' if path == 'refused' else '404'} {url}")
    r = run_plix(args)
    assert r.returncode == status, r
    err = r.stderr.decode()
    assert err.count(message) == len(failing), err
    assert (tmp_path / "ok_a").read_bytes() == b"first file\n"
    assert (tmp_path / "ok_b").read_bytes() == b"second file\n"
    for n in range(len(failing)):
        assert not (tmp_path / f"bad_{n}").exists()
    # One write-out report per transfer, each written when it ended.
    assert set(r.stdout.decode().splitlines()) == expected_lines, r


def test_meter_line_sums_up_the_run(run_plix, nginx):
    for i in range(1, 4):
        nginx.write_file(f"/m/f{i}", b"x" * 2048)
    r = run_plix(["-Z", "-o", "m_#1", nginx.url("/m/f[1-3]")])
    assert r.returncode == 0, r
    last = r.stderr.decode().rstrip("\n").split("\r")[-1].rstrip()
    assert last == "3 done, 0 running, 0 queued, 6.0 KiB, " + \
        last.split(", ")[4] + ", 0:00:00 left", last
    assert last.split(", ")[4].endswith("/s")
    # -s leaves it out.
    r = run_plix(["-Z", "-s", "-o", "m_#1", nginx.url("/m/f[1-3]")])
    assert r.returncode == 0 and r.stderr == b"", r


# -- standard output --------------------------------------------------------

def test_standard_output_refused_for_several(run_plix, nginx):
    nginx.write_file("/s/a", b"A")
    nginx.write_file("/s/b", b"B")
    r = run_plix(["-Z", nginx.url("/s/a"), nginx.url("/s/b")])
    assert r.returncode == 2, r
    assert (b"plix: 2 parallel transfers would write to standard output; "
            b"only one may") in r.stderr, r
    assert r.stdout == b""
    assert nginx.access_log() == []
    # So are globbed URLs, and -D - with several transfers.
    assert run_plix(["-Z", nginx.url("/s/{a,b}")]).returncode == 2
    r = run_plix(["-Z", "-D", "-", "-o", "a", "-o", "b", nginx.url("/s/a"),
                  nginx.url("/s/b")])
    assert r.returncode == 2, r
    # One transfer to standard output among others to files is fine.
    r = run_plix(["-Z", "-s", "-o", "-", nginx.url("/s/a"), "-o", "b_file",
                  nginx.url("/s/b")])
    assert r.returncode == 0 and r.stdout == b"A", r


# -- retries ----------------------------------------------------------------

def test_retry_of_one_transfer_while_the_others_finish(run_plix, tmp_path):
    def flaky(server, handler, attempt):
        if attempt == 1:
            answer(handler, 503, b"not yet", "Service Unavailable")
        else:
            answer(handler, 200, b"flaky, at last")

    routes = {"/flaky": flaky}
    for i in range(1, 4):
        routes[f"/slow{i}"] = body_route(b"slow %d" % i, delay=0.4)
    with PathServer(routes) as server:
        args = ["-Z", "-S", "--retry", "2", "--retry-delay", "1",
                "-o", "flaky.out", server.url("/flaky")]
        for i in range(1, 4):
            args += ["-o", f"slow{i}.out", server.url(f"/slow{i}")]
        r = run_plix(args, timeout=30)
    assert r.returncode == 0, r
    err = r.stderr.decode()
    assert err.count("Transient problem: HTTP error Will retry in 1 seconds.") \
        == 1, err
    assert "Throwing away 7 bytes" in err
    assert (tmp_path / "flaky.out").read_bytes() == b"flaky, at last"
    for i in range(1, 4):
        assert (tmp_path / f"slow{i}.out").read_bytes() == b"slow %d" % i
    log = {(path, attempt): (start, end)
           for path, attempt, start, end in server.log}
    first_end = log[("/flaky", 1)][1]
    retry_start = log[("/flaky", 2)][0]
    assert retry_start - first_end >= 0.9
    # The others were served meanwhile: they ended before the retry came.
    for i in range(1, 4):
        assert log[(f"/slow{i}", 1)][1] < retry_start
    assert ("/slow1", 2) not in log


# -- uploads ----------------------------------------------------------------

def test_uploads_run_in_parallel(run_plix, tmp_path):
    stored = {}

    def store(server, handler, attempt):
        length = int(handler.headers.get("Content-Length", "0"))
        stored[handler.path] = handler.rfile.read(length)
        server.stopping.wait(0.3)
        answer(handler, 201, b"", "Created")

    up = tmp_path / "up"
    up.mkdir()
    contents = {i: pattern(i, 3000 + i * 1111) for i in range(1, 5)}
    for i, data in contents.items():
        (up / f"u{i}").write_bytes(data)
    routes = {f"/store/u{i}": store for i in contents}
    with PathServer(routes) as server:
        started = time.monotonic()
        r = run_plix(["-Z", "-sS", "-o", "/dev/null", "-T", "up/u[1-4]",
                      server.url("/store/")], timeout=30)
        elapsed = time.monotonic() - started
    assert r.returncode == 0, r
    assert stored == {f"/store/u{i}": data for i, data in contents.items()}
    assert server.most_inflight >= 2
    assert elapsed < 4 * 0.3 + 1.0


# -- SIGINT ------------------------------------------------------------------

def test_sigint_ends_every_transfer(tmp_path):
    def trickle(server, handler, attempt):
        handler.send_response(200)
        handler.send_header("Content-Length", "1000000")
        handler.end_headers()
        handler.wfile.write(b"p" * 1000)
        handler.wfile.flush()
        server.stopping.wait(10)

    routes = {f"/t{i}": trickle for i in range(1, 4)}
    with PathServer(routes) as server:
        argv = [str(plix_binary()), "-Z", "-s", "-o", "t_#1",
                server.url("/t[1-3]")]
        home = tmp_path / "home"
        home.mkdir()
        proc = subprocess.Popen(argv, cwd=tmp_path, env=clean_env(home),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(1.0)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not all(
                    (tmp_path / f"t_{i}").exists() and
                    (tmp_path / f"t_{i}").stat().st_size == 1000
                    for i in range(1, 4)):
                time.sleep(0.05)
            started = time.monotonic()
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=5)
            took = time.monotonic() - started
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    # Ended by the signal itself, at once, with what had arrived in the files.
    assert proc.returncode == -signal.SIGINT
    assert took < 2
    for i in range(1, 4):
        assert (tmp_path / f"t_{i}").read_bytes() == b"p" * 1000


# -- the options ---------------------------------------------------------------

@pytest.mark.parametrize("value, ok", [
    ("1", True), ("300", True), ("0", False), ("301", False), ("-3", False),
    ("many", False),
])
def test_parallel_max_range(run_plix, value, ok):
    r = run_plix(["-Z", "--parallel-max", value, "-s", "file:///dev/null"])
    if ok:
        assert r.returncode == 0, r
    else:
        assert r.returncode == 2, r
        assert (b"plix: option --parallel-max: expected a proper numerical "
                b"parameter\n") in r.stderr, r


def test_libplix_program_runs_each_transfer_after_its_options(run_plix, nginx,
                                                              tmp_path):
    for i in range(1, 4):
        nginx.write_file(f"/src/f{i}", b"data %d" % i)
    r = run_plix(["-Z", "-s", "--libplix", "prog.c", "-o", "src_#1",
                  nginx.url("/src/f[1-3]")])
    assert r.returncode == 0, r
    lines = [line.strip() for line in
             (tmp_path / "prog.c").read_text().splitlines()]
    assert any("in parallel (-Z)" in line for line in lines)
    urls = [n for n, line in enumerate(lines)
            if line.startswith("plix_easy_setopt(hnd, PLIXOPT_URL,")]
    performs = [n for n, line in enumerate(lines)
                if line == "ret = plix_easy_perform(hnd);"]
    assert len(urls) == len(performs) == 3
    # URL, perform, URL, perform...: each perform follows its own options.
    assert sorted(urls + performs) == [x for pair in zip(urls, performs)
                                       for x in pair]
    for i, n in enumerate(urls, 1):
        assert lines[n].endswith(f'/src/f{i}");')


def test_headers_of_every_transfer_in_one_dump(run_plix, nginx, tmp_path):
    for i in range(1, 5):
        nginx.write_file(f"/h/f{i}", b"%d" % i)
    r = run_plix(["-Z", "-s", "-D", "heads.txt", "-o", "h_#1",
                  nginx.url("/h/f[1-4]")])
    assert r.returncode == 0, r
    heads = (tmp_path / "heads.txt").read_bytes()
    assert heads.count(b"HTTP/1.1 200 OK\r\n") == 4, heads
    assert heads.count(b"Content-Length: 1\r\n") == 4, heads


def test_each_transfer_resumes_its_own_file(run_plix, nginx, tmp_path):
    # Each output file already holds a different part of its file: -C -
    # takes every transfer's offset from its own file.
    files = {i: pattern(i, 20000 + i) for i in range(1, 5)}
    for i, data in files.items():
        nginx.write_file(f"/r/f{i}", data)
        (tmp_path / f"r_{i}").write_bytes(data[:i * 3000])
    r = run_plix(["-Z", "-sS", "-C", "-", "-o", "r_#1",
                  nginx.url("/r/f[1-4]")])
    assert r.returncode == 0, r
    for i, data in files.items():
        assert (tmp_path / f"r_{i}").read_bytes() == data, i
    # Only the missing rest of each file came over the wire.
    sent = sorted(e.body_bytes_sent for e in nginx.access_log(min_entries=4))
    assert sent == sorted(len(d) - i * 3000 for i, d in files.items())


def test_ftp_downloads_in_parallel(vsftpd_factory, run_plix, tmp_path):
    # FTP connections stay in the shared cache after their handles are done
    # with them, and are closed with QUIT when the run ends.
    ftpd = vsftpd_factory()
    files = {i: os.urandom(30000 + i) for i in range(1, 7)}
    for i, data in files.items():
        ftpd.put(f"pub/g{i}.bin", data)
    r = run_plix(["-Z", "--parallel-max", "3", "-sS", "-o", "g_#1",
                  ftpd.url("/pub/g[1-6].bin")], timeout=60)
    assert r.returncode == 0, r
    for i, data in files.items():
        assert (tmp_path / f"g_{i}").read_bytes() == data, i
