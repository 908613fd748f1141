"""dict: URLs through the plix program against a scripted dictionary
server: the request lines it receives, and the answer printed as it came
until the server closed the connection; and against a real dictd
(harness/dictd.py), which must never get a command the URL smuggled in."""

import pytest

from harness import scripted as sc
from harness.dictd import DictdServer

CLIENT = b"CLIENT libplix 7.19.6\r\n"
QUIT = b"QUIT\r\n"

# An answer in RFC 2229's shape, sent in pieces to cross read boundaries.
ANSWER = (b"220 dict.example ready <1.2@dict.example>\r\n"
          b"150 1 definitions retrieved\r\n"
          b"151 \"word\" wn \"WordNet\"\r\n"
          b"word\r\n    n 1: a unit of language\r\n.\r\n"
          b"250 ok [d/m/c = 1/0/16; 0.000r 0.000u 0.000s]\r\n"
          b"221 bye\r\n")


def dict_server(scripted_server):
    return scripted_server([sc.expect(until=QUIT),
                            sc.send_split(ANSWER, at=[20, 90], delay=0.02),
                            sc.close()])


@pytest.mark.parametrize("path, command", [
    ("/d:word", b"DEFINE ! word"),
    ("/lookup:word:wn:1", b"DEFINE wn word"),
    ("/m:wor:wn:prefix", b"MATCH wn prefix wor"),
    ("/find:", b"MATCH ! . default"),
    ("/d:two%20words:wn", b"DEFINE wn two\\ words"),
    ("/show:db", b"show db"),
])
def test_request_lines_and_answer(run_plix, scripted_server, path, command):
    server = dict_server(scripted_server)
    r = run_plix(["-s", server.url(path, scheme="dict")])
    assert r.returncode == 0, r
    assert r.stdout == ANSWER
    server.assert_ok(connections=1)
    assert server.received(0) == CLIENT + command + b"\r\n" + QUIT


def test_missing_word_is_reported_in_verbose_mode(run_plix, scripted_server):
    server = dict_server(scripted_server)
    r = run_plix(["-v", "-s", server.url("/d:", scheme="dict")])
    assert r.returncode == 0, r
    assert r.stdout == ANSWER
    assert b"lookup word is missing" in r.stderr
    server.assert_ok(connections=1)


# Paths that would smuggle a second command (or cut the word short); the
# default redirect mask lets any web server send a client to such a URL.
INJECTIONS = [
    "/d:apple%0aSTATUS",
    "/m:apple%0d%0aSTATUS:fruit:exact",
    "/d:apple:fruit\rSTATUS",
    "/show:db\rSTATUS",
    "/d:app%00le",
]


@pytest.mark.parametrize("path", INJECTIONS)
def test_line_breaks_and_zero_bytes_are_refused_before_sending(
        run_plix, scripted_server, path):
    server = scripted_server([sc.expect_close()])
    r = run_plix(["-sS", server.url(path, scheme="dict")])
    assert r.returncode == 3, r
    server.assert_ok(connections=1)
    assert server.received(0) == b""


@pytest.fixture
def dictd():
    server = DictdServer()
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.mark.parametrize("path", INJECTIONS)
def test_dictd_never_sees_a_smuggled_command(run_plix, dictd, path):
    r = run_plix(["-sS", dictd.url(path)])
    assert r.returncode == 3, r
    assert r.stdout == b""
    # The same request without the smuggled part reaches the server.
    r = run_plix(["-sS", dictd.url("/d:apple")])
    assert r.returncode == 0, r
    assert b"a red fruit" in r.stdout
    assert b"\n210 " not in r.stdout
