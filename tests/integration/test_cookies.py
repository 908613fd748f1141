"""Cookies through the plix program: a scripted server sets cookies, the
jar written with -c is read back with -b and the cookies are sent again;
-j drops session cookies; a cookie for a foreign domain is never kept."""

from harness import scripted as sc

END = b"\r\n\r\n"

SETTING = (b"HTTP/1.1 200 OK\r\n"
           b"Set-Cookie: sess=1; path=/\r\n"
           b"Set-Cookie: keep=2; path=/; expires=Wed, 01 Jan 2031 00:00:00 GMT\r\n"
           b"Set-Cookie: evil=3; domain=.example.com; path=/\r\n"
           b"Set-Cookie: wide=5; domain=.org; path=/\r\n"
           b"Set-Cookie: deep=4; path=/deep\r\n"
           b"Content-Length: 2\r\n\r\nok")
PLAIN = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def cookie_line(request):
    lines = [l for l in request.split(b"\r\n") if l.startswith(b"Cookie:")]
    assert len(lines) <= 1, request
    return lines[0] if lines else None


def fetch(run_plix, scripted_server, args, path, response=PLAIN, result=None):
    server = scripted_server([sc.expect(until=END), sc.send(response)])
    r = run_plix(["-s", "-o", "/dev/null"] + args + [server.url(path)])
    assert r.returncode == 0, r
    server.assert_ok()
    request = server.received()
    server.stop()
    if result is not None:
        result.append(r)
    return request


def jar_cookies(jar):
    lines = jar.read_text().splitlines()
    assert lines[0] == "# Netscape HTTP Cookie File"
    return [l.split("\t") for l in lines if l and not l.startswith("#")]


def test_jar_round_trip_and_session_cookies(run_plix, scripted_server, tmp_path):
    jar = tmp_path / "jar.txt"
    first = fetch(run_plix, scripted_server, ["-c", str(jar), "-b", str(jar)],
                  "/start", SETTING)
    assert cookie_line(first) is None

    cookies = jar_cookies(jar)
    assert [c[5] for c in cookies] == ["sess", "keep", "deep"]
    assert cookies[0] == ["127.0.0.1", "FALSE", "/", "FALSE", "0", "sess", "1"]
    assert cookies[1][4] == "1924992000"
    assert "example.com" not in jar.read_text()

    again = fetch(run_plix, scripted_server, ["-c", str(jar), "-b", str(jar)],
                  "/again")
    assert cookie_line(again) == b"Cookie: keep=2; sess=1"

    deep = fetch(run_plix, scripted_server, ["-b", str(jar), "-b", "x=y"],
                 "/deep/page")
    assert cookie_line(deep) == b"Cookie: deep=4; keep=2; sess=1; x=y"

    junked = fetch(run_plix, scripted_server,
                   ["-j", "-c", str(jar), "-b", str(jar)], "/again")
    assert cookie_line(junked) == b"Cookie: keep=2"
    assert [c[5] for c in jar_cookies(jar)] == ["keep"]


def test_cookies_go_back_only_to_their_host(run_plix, scripted_server, tmp_path):
    jar = tmp_path / "jar.txt"
    jar.write_text("# Netscape HTTP Cookie File\n\n"
                   "127.0.0.1\tFALSE\t/\tFALSE\t0\tmine\t1\n"
                   "other.example\tFALSE\t/\tFALSE\t0\ttheirs\t2\n"
                   "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecure\t3\n"
                   "127.0.0.1\tFALSE\t/\tFALSE\t1000\texpired\t4\n")
    request = fetch(run_plix, scripted_server, ["-b", str(jar)], "/")
    assert cookie_line(request) == b"Cookie: mine=1"


def test_unwritable_jar_is_not_an_error(run_plix, scripted_server, tmp_path):
    jar = tmp_path / "missing-dir" / "jar.txt"
    runs = []
    fetch(run_plix, scripted_server, ["-v", "-c", str(jar)], "/", SETTING, runs)
    assert not jar.exists()
    err = runs[0].stderr
    assert b"skipped cookie with bad tailmatch domain: .example.com" in err
    assert b"skipped cookie with illegal dotcount domain: .org" in err
    assert b"WARNING: failed to save cookies in " + str(jar).encode() in err
