"""Peers that never let authentication finish: a Digest challenge marked
stale on every answer, an NTLM proxy that closes after every challenge.
The transfer gives up after a fixed number of rounds with "Login denied"
(67), whatever the redirect limit, instead of asking for ever."""

import os
import subprocess
import time

import pytest

from harness import ntlm
from harness import scripted as sc

END = b"\r\n\r\n"
MAX_ROUNDS = 10        # answered challenges in a row before giving up
GIVE_UP = b"Authentication not done after 10 rounds, giving up"
MANY = 3 * MAX_ROUNDS  # more rounds than a bounded client asks for


def stale_digest(proxy, number):
    code = b"407 Proxy Authentication Required" if proxy else b"401 Unauthorized"
    name = b"Proxy-Authenticate" if proxy else b"WWW-Authenticate"
    return (b"HTTP/1.1 " + code + b"\r\n" + name +
            b': Digest realm="loop", nonce="n%d", qop="auth", stale=true\r\n'
            % number + b"Content-Length: 0\r\n\r\n")


def requests_of(server):
    return [r for rec in server.records for r in bytes(rec.received).split(END)
            if r]


def assert_gave_up(r, started):
    assert not r.timed_out, "authentication went on without end"
    assert r.returncode == 67, r
    assert GIVE_UP in r.stderr, r.stderr
    assert time.monotonic() - started < 10


def stale_server(scripted_server, proxy):
    steps = []
    for n in range(MANY):
        steps += [sc.expect(until=END), sc.send(stale_digest(proxy, n))]
    return scripted_server(steps, repeat=proxy)


@pytest.mark.parametrize("limit", [[], ["-L", "--max-redirs", "1000000"]],
                         ids=["default", "high-redirect-limit"])
def test_stale_digest_from_the_server(run_plix, scripted_server, limit):
    server = stale_server(scripted_server, False)
    started = time.monotonic()
    r = run_plix(["-s", "-S", "-m", "20", "--digest", "-u", "u:p", *limit,
                  server.url("/loop")], timeout=30)
    assert_gave_up(r, started)
    requests = requests_of(server)
    # The first request and one per answered challenge.
    assert len(requests) == MAX_ROUNDS + 1
    assert b"Authorization: Digest" in requests[-1]


def test_stale_digest_without_redirect_limit(scripted_server):
    # The library's own default: redirects are followed without limit.
    server = stale_server(scripted_server, False)
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "auth_fetch")
    started = time.monotonic()
    done = subprocess.run([client, "u:p", server.url("/loop")],
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done
    assert done.stdout == b"67 " + GIVE_UP + b"\n"
    assert time.monotonic() - started < 10
    assert len(requests_of(server)) == MAX_ROUNDS + 1


def test_stale_digest_from_the_tunnel_proxy(run_plix, scripted_server):
    proxy = stale_server(scripted_server, True)
    started = time.monotonic()
    r = run_plix(["-s", "-S", "-m", "20", "-p", "-x",
                  f"127.0.0.1:{proxy.port}", "--proxy-digest", "-U", "u:p",
                  "http://target.example:8080/"], timeout=30)
    assert_gave_up(r, started)
    requests = requests_of(proxy)
    assert len(proxy.records) == 1
    assert len(requests) == MAX_ROUNDS + 1
    assert all(q.startswith(b"CONNECT target.example:8080 HTTP/1.1\r\n")
               for q in requests)


def test_ntlm_proxy_closing_after_every_challenge(run_plix, scripted_server):
    challenge = ntlm.challenge_401(bytes(8), proxy=True,
                                   extra=b"Connection: close\r\n")
    proxy = scripted_server([sc.expect(until=END), sc.send(challenge),
                             sc.close()], repeat=True)
    started = time.monotonic()
    r = run_plix(["-s", "-S", "-m", "20", "-p", "-x",
                  f"127.0.0.1:{proxy.port}", "--proxy-ntlm", "-U", "u:p",
                  "http://target.example:8080/"], timeout=30)
    assert_gave_up(r, started)
    # Every round starts over on a new connection with a type-1 message.
    assert len(proxy.records) == MAX_ROUNDS + 1
    assert all(b"Proxy-Authorization: NTLM TlRMTVNTUAABAAAA" in q
               for q in requests_of(proxy))
