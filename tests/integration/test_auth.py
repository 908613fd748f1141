"""HTTP authentication through the plix program against scripted servers:
Basic on the first request, a Digest round verified by recomputing the
response here, the method choice of --anyauth, credentials withheld from
another host after a redirect, and Basic towards an HTTP proxy."""

import base64
import hashlib
import re

from harness import scripted as sc

END = b"\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093"
OPAQUE = "5ccc069c403ebaf9f0171e9517f40e41"


def challenge_401(*schemes):
    lines = b"".join(b"WWW-Authenticate: " + s + b"\r\n" for s in schemes)
    return b"HTTP/1.1 401 Unauthorized\r\n" + lines + b"Content-Length: 0\r\n\r\n"


DIGEST = ('Digest realm="test@plix", qop="auth,auth-int", nonce="%s", '
          'opaque="%s"' % (NONCE, OPAQUE)).encode()


def requests_of(raw):
    return [r for r in raw.split(END) if r]


def header(request, name):
    for line in request.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip().decode()
    return None


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def check_digest(line, user, password, method, uri):
    assert line.startswith("Digest "), line
    fields = {k: quoted or bare for k, quoted, bare in
              re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', line[7:])}
    assert fields["username"] == user
    assert fields["realm"] == "test@plix"
    assert fields["nonce"] == NONCE
    assert fields["uri"] == uri
    assert fields["qop"] == "auth"
    assert fields["nc"] == "00000001"
    assert fields["opaque"] == OPAQUE
    ha1 = md5(f"{user}:test@plix:{password}")
    ha2 = md5(f"{method}:{uri}")
    want = md5(f"{ha1}:{NONCE}:{fields['nc']}:{fields['cnonce']}:auth:{ha2}")
    assert fields["response"] == want, fields


def test_basic_goes_out_with_the_first_request(run_plix, scripted_server):
    server = scripted_server([sc.expect(until=END), sc.send(OK)])
    r = run_plix(["-s", "-u", "Aladdin:open sesame", server.url("/a")])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    server.assert_ok()
    assert header(server.received(), b"Authorization") == \
        "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="


def test_refused_basic_fails_with_fail_on_error(run_plix, scripted_server):
    server = scripted_server([sc.expect(until=END),
                              sc.send(challenge_401(b'Basic realm="x"'))])
    r = run_plix(["-s", "-f", "-u", "u:wrong", server.url("/")])
    assert r.returncode == 22, r
    assert len(requests_of(server.received())) == 1


def test_digest_answers_the_challenge(run_plix, scripted_server):
    server = scripted_server([sc.expect(until=END), sc.send(challenge_401(DIGEST)),
                              sc.expect(until=END), sc.send(OK)])
    r = run_plix(["-s", "--digest", "-u", "Mufasa:Circle Of Life",
                  server.url("/dir/index.html?x=1")])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    server.assert_ok()
    first, second = requests_of(server.received())
    assert header(first, b"Authorization") is None
    check_digest(header(second, b"Authorization"), "Mufasa", "Circle Of Life",
                 "GET", "/dir/index.html?x=1")


def test_digest_post_probes_with_an_empty_body(run_plix, scripted_server):
    body = b"field=value"
    server = scripted_server([
        sc.expect(until=END), sc.send(challenge_401(DIGEST)),
        sc.expect(until=END), sc.expect(count=len(body)), sc.send(OK)])
    r = run_plix(["-s", "--digest", "-u", "u:p", "-d", body.decode(),
                  server.url("/form")])
    assert r.returncode == 0, r
    server.assert_ok()
    first, second = requests_of(server.received())[:2]
    assert header(first, b"Content-Length") == "0"
    assert header(second, b"Content-Length") == str(len(body))
    assert server.received().endswith(body)
    check_digest(header(second, b"Authorization"), "u", "p", "POST", "/form")


def test_anyauth_prefers_digest_over_basic(run_plix, scripted_server):
    server = scripted_server([
        sc.expect(until=END),
        sc.send(challenge_401(b'Basic realm="test@plix"', DIGEST)),
        sc.expect(until=END), sc.send(OK)])
    r = run_plix(["-s", "--anyauth", "-u", "user:pw", server.url("/any")])
    assert r.returncode == 0, r
    server.assert_ok()
    first, second = requests_of(server.received())
    assert header(first, b"Authorization") is None
    check_digest(header(second, b"Authorization"), "user", "pw", "GET", "/any")


def redirect_to(url):
    return (b"HTTP/1.1 302 Found\r\nLocation: " + url.encode() +
            b"\r\nContent-Length: 0\r\n\r\n")


def test_credentials_stay_with_the_first_host(run_plix, scripted_server):
    for trusted in (False, True):
        other = scripted_server([sc.expect(until=END), sc.send(OK)])
        target = other.url("/there").replace("127.0.0.1", "localhost")
        first = scripted_server([sc.expect(until=END), sc.send(redirect_to(target))])
        args = ["-s", "-u", "user:pw", "-L", first.url("/here")]
        if trusted:
            args.insert(0, "--location-trusted")
        r = run_plix(args)
        assert r.returncode == 0, (trusted, r)
        assert r.stdout == b"ok"
        first.assert_ok()
        other.assert_ok()
        assert header(first.received(), b"Authorization") is not None
        sent = header(other.received(), b"Authorization")
        assert (sent == "Basic dXNlcjpwdw==") if trusted else (sent is None), \
            (trusted, sent)


def test_proxy_gets_proxy_authorization(run_plix, scripted_server):
    proxy = scripted_server([sc.expect(until=END), sc.send(OK)])
    r = run_plix(["-s", "-x", f"127.0.0.1:{proxy.port}", "-U", "puser:ppw",
                  "http://localhost:1/through"])
    assert r.returncode == 0, r
    proxy.assert_ok()
    request = proxy.received()
    assert request.startswith(b"GET http://localhost:1/through HTTP/1.1\r\n")
    assert header(request, b"Proxy-Authorization") == \
        "Basic " + base64.b64encode(b"puser:ppw").decode()
    assert header(request, b"Authorization") is None


def test_proxy_digest_answers_a_407(run_plix, scripted_server):
    challenge = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                 b"Proxy-Authenticate: " + DIGEST + b"\r\nContent-Length: 0\r\n\r\n")
    proxy = scripted_server([sc.expect(until=END), sc.send(challenge),
                             sc.expect(until=END), sc.send(OK)])
    r = run_plix(["-s", "-x", f"127.0.0.1:{proxy.port}", "--proxy-digest",
                  "-U", "pu:pp", "http://localhost:1/p"])
    assert r.returncode == 0, r
    proxy.assert_ok()
    first, second = requests_of(proxy.received())
    assert header(first, b"Proxy-Authorization") is None
    check_digest(header(second, b"Proxy-Authorization"), "pu", "pp", "GET", "/p")
