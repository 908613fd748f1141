"""Where credentials go after a redirect, and the Host line of requests
sharing one plain-proxy connection.

Foreign host names never need a lookup: every HTTP request goes to a
scripted plain proxy on loopback, which sees the absolute URL and the whole
header block. The FTP case uses a scripted FTP server on loopback, reached
under another name (localhost against 127.0.0.1) and port.
"""

import base64

import pytest

from harness import scripted as sc

END = b"\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
LOGIN = ["-u", "alice:s3cret"]
BASIC = b"Authorization: Basic " + base64.b64encode(b"alice:s3cret")
APP_HEADERS = ["-H", "Authorization: Bearer tok3n", "-H", "Cookie: sid=42"]


def moved(location):
    return (b"HTTP/1.1 302 Found\r\nLocation: " + location.encode() +
            b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def one_per_connection(scripted_server, responses):
    """A plain proxy answering one request per connection, in turn."""
    return scripted_server(*[[sc.expect(until=END), sc.send(r)]
                             for r in responses])


def heads(server, count):
    server.assert_ok(connections=count)
    return [server.received(i) for i in range(count)]


def credential_lines(request):
    return [line for line in request.split(b"\r\n")
            if line.lower().startswith((b"authorization:", b"cookie:"))]


START = "http://a.example:2/start"

# Each case: redirect target, extra options, and whether the second
# request may carry the credentials that were given for START.
SCOPE_CASES = [
    ("/next", [], True),                                  # same origin
    ("http://a.example:2/next", [], True),
    ("http://A.EXAMPLE:2/next", [], True),                # names ignore case
    ("http://a.example:3/next", [], False),               # other port
    ("http://a.example/next", [], False),                 # default port 80
    ("http://b.example:2/next", [], False),               # other host
    ("http://b.example:2/next", ["--location-trusted"], True),
]


@pytest.mark.parametrize("target,extra,kept", SCOPE_CASES,
                         ids=[f"{t}{'-trusted' if e else ''}"
                              for t, e, _ in SCOPE_CASES])
@pytest.mark.parametrize("given", ["login", "headers"])
def test_credentials_stay_in_their_scope(run_plix, scripted_server, target,
                                         extra, kept, given):
    proxy = one_per_connection(scripted_server, [moved(target), OK])
    creds = LOGIN if given == "login" else APP_HEADERS
    r = run_plix(["-s", "-L", "-x", f"127.0.0.1:{proxy.port}", *creds,
                  *extra, START])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    first, second = heads(proxy, 2)
    sent = ([BASIC] if given == "login"
            else [b"Authorization: Bearer tok3n", b"Cookie: sid=42"])
    assert credential_lines(first) == sent
    assert credential_lines(second) == (sent if kept else [])


def test_back_to_the_origin_uses_them_again(run_plix, scripted_server):
    proxy = one_per_connection(scripted_server, [
        moved("http://b.example:2/away"), moved("http://a.example:2/home"),
        OK])
    r = run_plix(["-s", "-L", "-x", f"127.0.0.1:{proxy.port}", *LOGIN,
                  START])
    assert r.returncode == 0, r
    first, away, home = heads(proxy, 3)
    assert away.startswith(b"GET http://b.example:2/away HTTP/1.1\r\n")
    assert credential_lines(away) == []
    assert home.startswith(b"GET http://a.example:2/home HTTP/1.1\r\n")
    assert credential_lines(home) == [BASIC]


def test_a_login_in_the_redirect_url_is_its_own(run_plix, scripted_server):
    proxy = one_per_connection(scripted_server,
                               [moved("http://bob:pw2@b.example:7/in"), OK])
    r = run_plix(["-s", "-L", "-x", f"127.0.0.1:{proxy.port}", *LOGIN,
                  START])
    assert r.returncode == 0, r
    _, second = heads(proxy, 2)
    assert credential_lines(second) == [
        b"Authorization: Basic " + base64.b64encode(b"bob:pw2")]


def test_ftp_through_the_proxy_gets_no_login(run_plix, scripted_server):
    # An FTP URL through an HTTP proxy would carry the login in the URL.
    proxy = one_per_connection(scripted_server,
                               [moved("ftp://files.example/pub/f"), OK])
    r = run_plix(["-s", "-L", "-x", f"127.0.0.1:{proxy.port}", *LOGIN,
                  *APP_HEADERS, START])
    assert r.returncode == 0, r
    _, second = heads(proxy, 2)
    assert second.startswith(b"GET ftp://files.example/pub/f")
    assert b"alice" not in second and b"s3cret" not in second
    assert credential_lines(second) == []


def test_redirect_to_another_ftp_host_logs_in_anonymously(run_plix,
                                                          scripted_server):
    ftp = scripted_server([
        sc.send(b"220 ready\r\n"), sc.expect(until=b"\r\n"),
        sc.send(b"331 password please\r\n"), sc.expect(until=b"\r\n"),
        sc.send(b"530 not today\r\n")])
    web = scripted_server([
        sc.expect(until=END),
        sc.send(moved(f"ftp://localhost:{ftp.port}/f.txt"))])
    r = run_plix(["-s", "-L", *LOGIN, web.url("/start")])
    assert r.returncode == 67, r
    ftp.assert_ok(connections=1)
    user, password = ftp.records[0].matched
    assert user == b"USER anonymous\r\n"
    assert password.startswith(b"PASS ") and b"s3cret" not in password


# -- the Host line of a reused plain-proxy connection ---------------------

KEEP = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
KEEP_MOVED = (b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0"
              b"\r\n\r\n")


@pytest.mark.parametrize("second_url,host_line", [
    ("http://b.example:5/y", b"Host: b.example:5"),
    ("http://b.example/y", b"Host: b.example"),
    ("http://[::1]:6/y", b"Host: [::1]:6"),
])
@pytest.mark.parametrize("how", ["two-urls", "redirect"])
def test_reused_proxy_connection_names_the_new_port(run_plix, scripted_server,
                                                    second_url, host_line,
                                                    how):
    first = KEEP if how == "two-urls" else KEEP_MOVED % second_url.encode()
    proxy = scripted_server([sc.expect(until=END), sc.send(first),
                             sc.expect(until=END), sc.send(KEEP)])
    urls = (["http://a.example:2/x", second_url] if how == "two-urls"
            else ["-L", "http://a.example:2/x"])
    r = run_plix(["-s", "-v", "-g", "-x", f"127.0.0.1:{proxy.port}", *urls])
    assert r.returncode == 0, r
    assert b"Re-using existing connection!" in r.stderr
    proxy.assert_ok(connections=1)
    requests = [m for m in proxy.records[0].matched]
    assert requests[0].startswith(b"GET http://a.example:2/x HTTP/1.1\r\n")
    assert b"\r\nHost: a.example:2\r\n" in requests[0]
    assert requests[1].startswith(
        b"GET " + second_url.encode() + b" HTTP/1.1\r\n")
    assert b"\r\n" + host_line + b"\r\n" in requests[1]
