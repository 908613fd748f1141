"""URL globbing, output names, the write-out report, the progress bar and
the trace dumps, run through the plix program on file:// URLs (nothing
leaves the machine)."""

import http.server
import os
import subprocess
import threading

import pytest

SEPARATOR = "--_plix_--"


def plix_bin():
    path = os.environ.get("PLIX_BIN")
    if not path:
        pytest.skip("PLIX_BIN is not set")
    return path


def run(args, cwd, env_extra=None, stdin=subprocess.DEVNULL):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(cwd), "LC_ALL": "C",
           "TZ": "UTC"}
    env.update(env_extra or {})
    return subprocess.run([plix_bin()] + [str(a) for a in args], cwd=cwd,
                          env=env, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


def text(data):
    return data.decode("utf-8", "replace")


@pytest.fixture
def src(tmp_path):
    """A directory of small source files, and a separate working one."""
    d = tmp_path / "src"
    d.mkdir()
    for name, body in [("a.txt", "AAA\n"), ("b.txt", "BBB\n"),
                       ("f1", "one\n"), ("f2", "two\n"), ("f3", "three\n"),
                       ("{a}.txt", "literal braces\n"), ("empty", "")]:
        (d / name).write_text(body)
    (tmp_path / "work").mkdir()
    return d


def url(path):
    return "file://" + str(path)


def work(src):
    return src.parent / "work"


# ---- globbing and output names ----------------------------------------

def test_glob_to_stdout_has_separators_and_counters(src):
    pattern = url(src) + "/{a,b}.txt"
    r = run([pattern], work(src))
    assert r.returncode == 0, r
    a, b = url(src / "a.txt"), url(src / "b.txt")
    assert text(r.stdout) == (SEPARATOR + a + "\nAAA\n" +
                              SEPARATOR + b + "\nBBB\n")
    err = text(r.stderr)
    assert "\n[1/2]: " + a + " --> <stdout>\n" in err
    assert "\n[2/2]: " + b + " --> <stdout>\n" in err
    assert err.index("[1/2]") < err.index("[2/2]")


def test_output_dash_keeps_separator_mode(src):
    r = run(["-o", "-", url(src) + "/f[1-2]"], work(src))
    assert r.returncode == 0, r
    assert text(r.stdout) == (SEPARATOR + url(src / "f1") + "\none\n" +
                              SEPARATOR + url(src / "f2") + "\ntwo\n")


def test_silent_glob_prints_no_counters_or_separators(src):
    r = run(["-s", url(src) + "/{a,b}.txt"], work(src))
    assert r.returncode == 0, r
    assert text(r.stdout) == "AAA\nBBB\n"
    assert r.stderr == b""


def test_templates_name_each_expansion(src):
    w = work(src)
    r = run(["-s", url(src) + "/f[1-3]", "-o", "n#1.out"], w)
    assert r.returncode == 0, r
    assert [(w / f"n{i}.out").read_text() for i in (1, 2, 3)] == \
        ["one\n", "two\n", "three\n"]
    assert r.stdout == b""


def test_two_patterns_and_unused_reference(src):
    w = work(src)
    r = run(["-s", url(src) + "/{a,b}.{t}xt", "-o", "#2_#1_#3"], w)
    assert r.returncode == 0, r
    assert (w / "t_a_#3").read_text() == "AAA\n"
    assert (w / "t_b_#3").read_text() == "BBB\n"


def test_counter_lines_name_the_output_file(src):
    w = work(src)
    r = run([url(src) + "/{a,b}.txt", "-o", "x_#1"], w)
    assert r.returncode == 0, r
    err = text(r.stderr)
    assert "\n[1/2]: " + url(src / "a.txt") + " --> x_a\n" in err
    assert "\n[2/2]: " + url(src / "b.txt") + " --> x_b\n" in err
    assert SEPARATOR not in text(r.stdout)
    assert r.stdout == b""


def test_outputs_pair_with_urls_in_order(src):
    w = work(src)
    r = run(["-s", url(src / "a.txt"), "-o", "first",
             "-o", "second", url(src / "b.txt"),
             url(src / "f1")], w)
    assert r.returncode == 0, r
    assert (w / "first").read_text() == "AAA\n"
    assert (w / "second").read_text() == "BBB\n"
    assert text(r.stdout) == "one\n"  # the third URL has no -o


def test_remote_names(src):
    w = work(src)
    r = run(["-s", "-O", url(src / "a.txt"), "-O", url(src / "f2")], w)
    assert r.returncode == 0, r
    assert (w / "a.txt").read_text() == "AAA\n"
    assert (w / "f2").read_text() == "two\n"


def test_remote_name_of_each_expansion(src):
    w = work(src)
    r = run(["-s", "-O", url(src) + "/f[1-3:2]"], w)
    assert r.returncode == 0, r
    assert sorted(p.name for p in w.iterdir()) == ["f1", "f3"]


def test_glob_off_takes_the_text_as_it_is(src):
    r = run(["-s", "-g", url(src) + "/{a}.txt"], work(src))
    assert r.returncode == 0, r
    assert text(r.stdout) == "literal braces\n"
    r = run(["-s", url(src) + "/{a}.txt"], work(src))
    assert text(r.stdout) == "AAA\n"


def test_escaped_braces_are_literal(src):
    r = run(["-s", url(src) + "/\\{a\\}.txt"], work(src))
    assert r.returncode == 0, r
    assert text(r.stdout) == "literal braces\n"


@pytest.mark.parametrize("tail, message", [
    ("/{a,b", "unmatched brace at pos %d\n"),
    ("/f[3-1]", "error: bad range specification after pos %d\n"),
    ("/{a,{b}}", "nested braces not supported at pos %d\n"),
])
def test_bad_pattern_fails_with_3(src, tail, message):
    base = url(src)
    # Where the fault is found, counted from 1.
    where = {"/{a,b": len(base) + len(tail) + 1,
             "/f[3-1]": len(base) + 4,
             "/{a,{b}}": len(base) + 5}[tail]
    r = run([base + tail], work(src))
    assert r.returncode == 3
    assert text(r.stderr) == \
        "plix: (3) [globbing] " + (message % where) + "\n"
    assert r.stdout == b""
    # -s keeps it quiet but still fails.
    r = run(["-s", base + tail], work(src))
    assert r.returncode == 3
    assert r.stderr == b""


def test_bad_pattern_skips_only_its_own_node(src):
    r = run(["-s", url(src) + "/{a", url(src / "b.txt")], work(src))
    assert text(r.stdout) == "BBB\n"
    assert r.returncode == 0


def test_upload_glob_sends_each_file(src, tmp_path):
    dest = tmp_path / "dest"
    dest.mkdir()
    r = run(["-s", "-T", str(src) + "/{a,b}.txt", url(dest) + "/"],
            work(src))
    assert r.returncode == 0, r
    assert (dest / "a.txt").read_text() == "AAA\n"
    assert (dest / "b.txt").read_text() == "BBB\n"


# ---- output files ------------------------------------------------------

def test_empty_transfer_leaves_no_file(src):
    w = work(src)
    r = run(["-s", url(src / "empty"), "-o", "out"], w)
    assert r.returncode == 0, r
    assert not (w / "out").exists()


def test_create_dirs(src):
    w = work(src)
    r = run(["-s", "--create-dirs", url(src) + "/{a,b}.txt",
             "-o", "deep/er/#1.txt"], w)
    assert r.returncode == 0, r
    assert (w / "deep/er/a.txt").read_text() == "AAA\n"
    assert (w / "deep/er/b.txt").read_text() == "BBB\n"


def test_missing_directory_fails_the_write(src):
    w = work(src)
    r = run([url(src / "a.txt"), "-o", "nodir/out"], w)
    assert r.returncode == 23
    err = text(r.stderr)
    assert "Warning: Failed to create the file nodir/out\n" in err
    assert not (w / "nodir").exists()


# ---- write-out ---------------------------------------------------------

def test_write_out_variables(src):
    a = url(src / "a.txt")
    r = run(["-s", "-w", "[%{size_download}|%{url_effective}|%{http_code}"
             "|%{HTTP_CODE}|%{content_type}|100%%|50%x|a\\qb]\\n", a],
            work(src))
    assert r.returncode == 0, r
    assert text(r.stdout) == "AAA\n[4|" + a + "|000|000||100%|50%x|a\\qb]\n"
    assert r.stderr == b""


def test_write_out_unknown_variable_and_trailing_marks(src):
    r = run(["-s", "-w", "x%{nosuch}y%", url(src / "a.txt")], work(src))
    assert r.returncode == 0, r
    assert text(r.stdout) == "AAA\nxy%"
    assert text(r.stderr) == "plix: unknown --write-out variable: 'nosuch'\n"
    r = run(["-s", "-w", "end\\", url(src / "a.txt")], work(src))
    assert text(r.stdout) == "AAA\nend\\"


def test_write_out_after_every_expansion(src):
    r = run(["-s", "-w", "<%{size_download}>", url(src) + "/f[1-3]"],
            work(src))
    assert text(r.stdout) == "one\n<4>two\n<4>three\n<6>"


def test_write_out_from_a_file_and_from_stdin(src):
    w = work(src)
    (w / "fmt").write_bytes(b"size=%{size_download}\r\n;code=%{http_code}\n")
    r = run(["-s", "-w", "@fmt", url(src / "a.txt")], w)
    assert r.returncode == 0, r
    assert text(r.stdout) == "AAA\nsize=4;code=000"
    r = run(["-s", "-w", "@-", url(src / "a.txt")], w,
            stdin=open(w / "fmt", "rb"))
    assert text(r.stdout) == "AAA\nsize=4;code=000"


# ---- progress bar and traces --------------------------------------------

def test_progress_bar_with_columns(src):
    r = run(["-#", url(src / "a.txt"), "-o", "out"], work(src),
            env_extra={"COLUMNS": "40"})
    assert r.returncode == 0, r
    err = text(r.stderr)
    full = "\r" + "#" * 33 + " 100.0%"
    assert err.endswith(full + "\n"), repr(err)
    # Every drawn line has the same width.
    for line in err.rstrip("\n").split("\r")[1:]:
        assert len(line) == 33 + 1 + 6, repr(line)


def test_trace_ascii_to_a_file(src):
    w = work(src)
    r = run(["-s", "--trace-ascii", "dump.txt", url(src / "a.txt")], w)
    assert r.returncode == 0, r
    assert text(r.stdout) == "AAA\n"
    lines = (w / "dump.txt").read_text().splitlines()
    assert lines, "empty trace"
    # A file:// transfer has no protocol traffic: only information lines.
    assert all(l.startswith("== Info: ") for l in lines), lines


def test_trace_to_stdout_with_time(src):
    r = run(["-s", "--trace", "-", "--trace-time", url(src / "a.txt"),
             "-o", "out"], work(src))
    assert r.returncode == 0, r
    lines = text(r.stdout).splitlines()
    assert lines
    for line in lines:
        stamp, rest = line.split(" ", 1)
        assert len(stamp) == len("00:00:00.000000"), line
        assert stamp[2] == ":" and stamp[5] == ":" and stamp[8] == ".", line
        assert rest.startswith("== Info: "), line
    assert (work(src) / "out").read_text() == "AAA\n"


def test_verbose_writes_text_lines(src):
    w = work(src)
    r = run(["-v", "-s", url(src / "a.txt"), "-o", "out"], w)
    assert r.returncode == 0, r
    lines = text(r.stderr).splitlines()
    assert lines and all(l.startswith("* ") for l in lines), lines
    assert (w / "out").read_text() == "AAA\n"


# ---- the same over HTTP, from a server on 127.0.0.1 ----------------------

BODY = b"hello"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()
    thread.join(10)


def run_http(args, cwd):
    r = run(args, cwd)
    if r.returncode == 1:  # unsupported protocol
        pytest.skip("the library has no HTTP yet")
    return r


def test_verbose_over_http_notes_data_once(server, tmp_path):
    r = run_http(["-v", "-s", server + "/x", "-o", "out"], tmp_path)
    assert r.returncode == 0, r
    err = text(r.stderr)
    assert "> GET /x HTTP/1.1\r\n" in err
    assert "< HTTP/1.0 200 OK\r\n" in err
    assert err.count("[data not shown]\n") == 1
    assert err.index("< Content-Length") < err.index("[data not shown]")
    assert (tmp_path / "out").read_bytes() == BODY


def test_trace_ascii_over_http(server, tmp_path):
    r = run_http(["-s", "--trace-ascii", "dump", server + "/x", "-o", "out"],
                 tmp_path)
    assert r.returncode == 0, r
    dump = (tmp_path / "dump").read_text()
    assert "=> Send header, " in dump
    assert "\n0000: GET /x HTTP/1.1\n" in dump
    assert "<= Recv header, 17 bytes (0x11)\n0000: HTTP/1.0 200 OK\n" in dump
    assert "<= Recv data, 5 bytes (0x5)\n0000: hello\n" in dump


def test_write_out_over_http(server, tmp_path):
    r = run_http(["-s", "-w", "%{http_code} %{content_type}\\n",
                  server + "/x"], tmp_path)
    assert r.returncode == 0, r
    assert r.stdout == BODY + b"200 text/plain\n"
