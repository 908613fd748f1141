"""NTLM through the plix program against scripted servers that check every
type-1 and type-3 message (harness/ntlm.py recomputes the responses): the
exchange on one connection towards a server and towards a proxy (also
through CONNECT tunnels of an FTP session), a POST
held back until the exchange is done, an authenticated connection that
carries no further header, a new connection that starts over instead of
replaying an old answer, a refused type-3, and connections closed in the
middle of the exchange."""

import pytest

from harness import ntlm
from harness import scripted as sc

END = b"\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
CHALLENGE = bytes.fromhex("0123456789abcdef")
OTHER_CHALLENGE = bytes.fromhex("f0e1d2c3b4a59687")
V1 = ntlm.FLAG_OEM | ntlm.FLAG_NTLM | ntlm.FLAG_UNICODE
NTLM2 = V1 | ntlm.FLAG_NTLM2


def requests_of(raw):
    return [r for r in raw.split(END) if r]


def handshake(user, password, challenge=CHALLENGE, flags=V1, domain="",
              proxy=False, final=OK):
    """The steps of one complete exchange ending in `final`."""
    return [sc.expect(until=END), ntlm.check(ntlm.is_type1(proxy)),
            sc.send(ntlm.challenge_401(challenge, flags, proxy=proxy)),
            sc.expect(until=END),
            ntlm.check(ntlm.is_type3(user, password, challenge, domain, flags,
                                     proxy)),
            sc.send(final)]


def test_checker_matches_published_examples():
    # The server-side checks are only as good as their own arithmetic.
    assert ntlm.lm_hash("SecREt01").hex() == "ff3750bcc2b22412c2265b23734e0dac"
    assert ntlm.nt_hash("SecREt01").hex() == "cd06ca7c7e10c99b1d33b7485a2ed808"
    lm, nt = ntlm.expected_responses("SecREt01", CHALLENGE, V1, b"")
    assert lm.hex() == "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56"
    assert nt.hex() == "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"
    client = bytes.fromhex("ffffff0011223344")
    lm, nt = ntlm.expected_responses("SecREt01", CHALLENGE, NTLM2, client)
    assert lm == client + bytes(16)
    assert nt.hex() == "10d550832d12b2ccb79d5ad1f4eed3df82aca4c3681dd455"


@pytest.mark.parametrize("flags", [V1, NTLM2], ids=["ntlmv1", "ntlm2-session"])
def test_exchange_on_one_connection(run_plix, scripted_server, flags):
    server = scripted_server(handshake("alice", "SecREt01", flags=flags,
                                       domain="CORP"))
    r = run_plix(["-s", "--ntlm", "-u", "CORP\\alice:SecREt01",
                  server.url("/page")])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    server.assert_ok(connections=1)
    first, second = requests_of(server.received())
    assert first.startswith(b"GET /page HTTP/1.1\r\n")
    assert second.startswith(b"GET /page HTTP/1.1\r\n")


def test_anyauth_picks_ntlm_over_basic(run_plix, scripted_server):
    offer = (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
             b"WWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")
    server = scripted_server([sc.expect(until=END),
                              ntlm.check(ntlm.no_authorization()),
                              sc.send(offer)] + handshake("u", "pw"))
    r = run_plix(["-s", "--anyauth", "-u", "u:pw", server.url("/")])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    server.assert_ok(connections=1)


def test_proxy_exchange(run_plix, scripted_server):
    proxy = scripted_server(handshake("puser", "proxy pw", flags=NTLM2,
                                      proxy=True))
    r = run_plix(["-s", "-x", f"127.0.0.1:{proxy.port}", "--proxy-ntlm",
                  "-U", "puser:proxy pw", "http://127.0.0.1:9/through"])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    proxy.assert_ok(connections=1)
    for request in requests_of(proxy.received()):
        assert request.startswith(b"GET http://127.0.0.1:9/through HTTP/1.1")
        assert ntlm.header(request, b"Authorization") is None


def test_ftp_tunnels_each_run_the_exchange(run_plix, scripted_server):
    # FTP has no HTTP request to keep the lines in, and its data connection
    # is a new connection to the proxy: each CONNECT runs its own exchange.
    def tunnel(challenge):
        return handshake("puser", "proxy pw", challenge=challenge, proxy=True,
                         final=b"HTTP/1.1 200 Connection established\r\n\r\n")
    session = [sc.send(b"220 scripted\r\n")]
    for reply in (b"331 pw\r\n", b"230 in\r\n", b'257 "/"\r\n',
                  b"229 Entering Extended Passive Mode (|||4242|)\r\n",
                  b"200 ok\r\n", b"213 8\r\n", b"150 go\r\n226 done\r\n",
                  b"221 bye\r\n"):
        session += [sc.expect(until=b"\r\n"), sc.send(reply)]
    proxy = scripted_server(tunnel(CHALLENGE) + session,
                            tunnel(OTHER_CHALLENGE) + [sc.send(b"tunneled"),
                                                       sc.close()])
    r = run_plix(["-sS", "-p", "-x", f"127.0.0.1:{proxy.port}", "--proxy-ntlm",
                  "-U", "puser:proxy pw", "ftp://127.0.0.1:2121/f"])
    assert r.returncode == 0, r
    assert r.stdout == b"tunneled"
    proxy.assert_ok(connections=2)
    assert proxy.received(0).startswith(b"CONNECT 127.0.0.1:2121 HTTP/1.1")
    assert proxy.received(1).startswith(b"CONNECT 127.0.0.1:4242 HTTP/1.1")
    # The FTP commands carry nothing of the proxy's login.
    assert b"USER anonymous\r\n" in proxy.received(0)
    assert proxy.received(0).count(b"Proxy-Authorization") == 2


def test_post_body_waits_for_the_exchange(run_plix, scripted_server):
    steps = handshake("u", "pw")
    steps.insert(5, sc.expect(count=5))      # the body follows the type-3
    server = scripted_server(steps)
    r = run_plix(["-s", "--ntlm", "-u", "u:pw", "-d", "hello",
                  server.url("/form")])
    assert r.returncode == 0, r
    server.assert_ok(connections=1)
    raw = server.received()
    first, second = raw.split(END)[0], raw.split(END)[1]
    assert first.startswith(b"POST /form")
    assert ntlm.header(first, b"Content-Length") == "0"
    assert ntlm.header(second, b"Content-Length") == "5"
    assert raw.endswith(END + b"hello")


def test_authenticated_connection_sends_no_more_headers(run_plix,
                                                        scripted_server):
    server = scripted_server(handshake("u", "pw") + [
        sc.expect(until=END), ntlm.check(ntlm.no_authorization()),
        sc.send(OK)])
    r = run_plix(["-s", "--ntlm", "-u", "u:pw", server.url("/a"),
                  server.url("/b")])
    assert r.returncode == 0, r
    assert r.stdout == b"okok"
    server.assert_ok(connections=1)


def test_new_connection_starts_over(run_plix, scripted_server):
    # The first connection ends after its transfer: the second URL must run
    # its own exchange against the new challenge, not reuse the old answer.
    closing_ok = (b"HTTP/1.1 200 OK\r\nConnection: close\r\n"
                  b"Content-Length: 2\r\n\r\nok")
    server = scripted_server(
        handshake("u", "pw", final=closing_ok),
        handshake("u", "pw", challenge=OTHER_CHALLENGE))
    r = run_plix(["-s", "--ntlm", "-u", "u:pw", server.url("/a"),
                  server.url("/b")])
    assert r.returncode == 0, r
    assert r.stdout == b"okok"
    server.assert_ok(connections=2)


def test_refused_type3_ends_the_exchange(run_plix, scripted_server):
    refused = ntlm.challenge_401(None)       # a bare "NTLM": refused
    for fail_flag, code in ((["-f"], 22), ([], 0)):
        server = scripted_server(handshake("u", "wrong", final=refused))
        r = run_plix(["-s", *fail_flag, "--ntlm", "-u", "u:wrong",
                      server.url("/")])
        assert r.returncode == code, r
        server.assert_ok(connections=1)
        assert len(requests_of(server.received())) == 2


def test_server_closing_after_the_challenge(run_plix, scripted_server):
    # The type-2 came on a connection that then closed: the answer to it
    # is useless elsewhere, so the exchange starts over on a new one.
    closing = ntlm.challenge_401(CHALLENGE, V1, extra=b"Connection: close\r\n")
    server = scripted_server(
        [sc.expect(until=END), ntlm.check(ntlm.is_type1()), sc.send(closing),
         sc.close()],
        handshake("u", "pw", challenge=OTHER_CHALLENGE))
    r = run_plix(["-s", "--ntlm", "-u", "u:pw", server.url("/")])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    server.assert_ok(connections=2)


def test_connection_dropped_in_mid_handshake(run_plix, scripted_server):
    # No answer to the type-3: the retry on a fresh connection begins with
    # a type-1 again, and a second silent close ends the transfer.
    server = scripted_server(
        [sc.expect(until=END), ntlm.check(ntlm.is_type1()),
         sc.send(ntlm.challenge_401(CHALLENGE, V1)), sc.expect(until=END),
         ntlm.check(ntlm.is_type3("u", "pw", CHALLENGE)), sc.close()],
        [sc.expect(until=END), ntlm.check(ntlm.is_type1()), sc.close()])
    r = run_plix(["-s", "--ntlm", "-u", "u:pw", server.url("/")], timeout=20)
    assert not r.timed_out, r
    assert r.returncode == 52, r
    server.assert_ok(connections=2)
