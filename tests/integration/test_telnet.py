"""telnet: URLs through the plix program against a scripted server that
checks the exact bytes the client sends: the negotiation answers and the
client's own offers, the sub-negotiation answers made from -t options,
standard input sent with 0xFF doubled, data with commands taken out, and
the end of the session when the server closes."""

import os
import socket
import threading
import time

import pytest

from harness import scripted as sc

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, XDISPLOC, NEW_ENVIRON = 0, 1, 3, 24, 35, 39
IS, SEND, VAR, VALUE = 0, 1, 0, 1

# The client's own wishes once the server has negotiated.
WISHES = bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA,
                IAC, DO, SGA])
# The server's agreement to all of them.
AGREE = bytes([IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA,
               IAC, WILL, SGA])


def neg(command, option):
    return bytes([IAC, command, option])


def sub(option, qualifier, payload=b""):
    return bytes([IAC, SB, option, qualifier]) + payload + bytes([IAC, SE])


def telnet_url(server):
    return server.url("", scheme="telnet")


def test_server_negotiation_is_answered_then_own_wishes_follow(
        run_plix, scripted_server):
    answer = neg(DONT, ECHO) + WISHES
    server = scripted_server([sc.send(neg(WILL, ECHO)),
                              sc.expect(count=len(answer)),
                              sc.send(AGREE + b"login: "),
                              sc.sleep(0.3),
                              sc.close()])
    r = run_plix(["-s", telnet_url(server)])
    assert r.returncode == 0, r
    assert r.stdout == b"login: "
    server.assert_ok()
    # The agreements are not answered again.
    assert server.received(0) == answer


@pytest.mark.parametrize("options, user, request_, answer", [
    (["TTYPE=vt100"], None, sub(TTYPE, SEND), sub(TTYPE, IS, b"vt100")),
    (["ttype = xterm"], None, sub(TTYPE, SEND), sub(TTYPE, IS, b"xterm")),
    (["XDISPLOC=ws.example:0"], None, sub(XDISPLOC, SEND),
     sub(XDISPLOC, IS, b"ws.example:0")),
    (["NEW_ENV=LANG,C", "NEW_ENV=EMPTY"], "alice:pw", sub(NEW_ENVIRON, SEND),
     sub(NEW_ENVIRON, IS, bytes([VAR]) + b"USER" + bytes([VALUE]) + b"alice"
         + bytes([VAR]) + b"LANG" + bytes([VALUE]) + b"C"
         + bytes([VAR]) + b"EMPTY" + bytes([VALUE]))),
    # RFC 855: 0xFF inside a sub-negotiation goes out doubled; alone it
    # would end the answer and run the rest as commands (IAC SE, DO ECHO).
    (["TTYPE=vt" + os.fsdecode(b"\xff\xf0") + "x"], None, sub(TTYPE, SEND),
     sub(TTYPE, IS, b"vt\xff\xff\xf0x")),
    (["XDISPLOC=d" + os.fsdecode(b"\xff\xfd\x01") + ":0"], None,
     sub(XDISPLOC, SEND), sub(XDISPLOC, IS, b"d\xff\xff\xfd\x01:0")),
    (["NEW_ENV=K" + os.fsdecode(b"\xff") + ",v" + os.fsdecode(b"\xff")],
     "b" + os.fsdecode(b"\xff") + "b:pw", sub(NEW_ENVIRON, SEND),
     sub(NEW_ENVIRON, IS, bytes([VAR]) + b"USER" + bytes([VALUE])
         + b"b\xff\xffb" + bytes([VAR]) + b"K\xff\xff" + bytes([VALUE])
         + b"v\xff\xff")),
])
def test_suboptions_are_answered_from_the_options(
        run_plix, scripted_server, options, user, request_, answer):
    server = scripted_server([sc.send(request_),
                              sc.expect(count=len(answer)),
                              sc.close()])
    args = ["-s"]
    for option in options:
        args += ["-t", option]
    if user:
        args += ["-u", user]
    r = run_plix(args + [telnet_url(server)])
    assert r.returncode == 0, r
    server.assert_ok()
    assert server.received(0) == answer
    assert b"pw" not in server.received(0)


def test_offers_include_the_options_of_the_user(run_plix, scripted_server):
    offers = WISHES + neg(WILL, TTYPE) + neg(WILL, XDISPLOC) + \
        neg(WILL, NEW_ENVIRON)
    answer = neg(WONT, 200) + offers
    server = scripted_server([sc.send(neg(DO, 200)),
                              sc.expect(count=len(answer)),
                              sc.close()])
    r = run_plix(["-s", "-t", "TTYPE=vt100", "-t", "XDISPLOC=h:0",
                  "-t", "NEW_ENV=A,b", telnet_url(server)])
    assert r.returncode == 0, r
    server.assert_ok()
    assert server.received(0) == answer


def test_commands_split_over_reads_are_taken_out(run_plix, scripted_server):
    # IAC at the end of a read, CR and its NUL in different reads, a
    # sub-negotiation cut in its middle and between IAC and SE.
    stream = (b"abc\xff\xffdef\r\x00ghi" + sub(TTYPE, SEND) + b"end"
              + neg(DO, 77) + b"\r\n")
    cuts = [4, 9, 10, 14, 16, 18, 19, 23, 24]
    answer = sub(TTYPE, IS, b"vt100") + neg(WONT, 77) + WISHES + \
        neg(WILL, TTYPE)
    server = scripted_server([sc.send_split(stream, at=cuts, delay=0.05),
                              sc.expect(count=len(answer)),
                              sc.close()])
    r = run_plix(["-s", "-t", "TTYPE=vt100", telnet_url(server)])
    assert r.returncode == 0, r
    assert r.stdout == b"abc\xffdef\rghiend\r\n"
    server.assert_ok()
    assert server.received(0) == answer


def test_plain_server_gets_no_telnet_bytes(run_plix, scripted_server):
    server = scripted_server([sc.send(b"hello\r\x00world\r\n"),
                              sc.sleep(0.3),
                              sc.close()])
    r = run_plix(["-s", telnet_url(server)])
    assert r.returncode == 0, r
    assert r.stdout == b"hello\rworld\r\n"
    server.assert_ok()
    assert server.received(0) == b""


def test_standard_input_is_sent_with_iac_doubled(run_plix, scripted_server):
    typed = b"user\r\n\xffpass\xff\xff\r\n"
    on_wire = b"user\r\n\xff\xffpass\xff\xff\xff\xff\r\n"
    server = scripted_server([sc.expect(count=len(on_wire)),
                              sc.send(b"bye\r\n"),
                              sc.close()])
    r = run_plix(["-s", telnet_url(server)], stdin=typed)
    assert r.returncode == 0, r
    assert r.stdout == b"bye\r\n"
    server.assert_ok()
    assert server.received(0) == on_wire


@pytest.mark.parametrize("option, code, message", [
    ("COLOR=red", 48, b"Unknown telnet option COLOR=red"),
    ("TTYPE", 49, b"Syntax error in telnet option: TTYPE"),
])
def test_bad_option_fails_with_its_code(run_plix, scripted_server, option,
                                        code, message):
    # The server stays silent: a greeting could meet a client that has
    # already closed, and its reset would race the client's own close.
    server = scripted_server([sc.expect_close()])
    r = run_plix(["-sS", "-t", option, telnet_url(server)])
    assert r.returncode == code, r
    assert r.stderr == b"plix: (%d) " % code + message + b"\n"
    server.assert_ok()
    assert server.received(0) == b""


def test_verbose_output_shows_the_negotiation(run_plix, scripted_server):
    answer = neg(DONT, ECHO) + WISHES + sub(TTYPE, IS, b"vt100")
    server = scripted_server([sc.send(neg(WILL, ECHO) + sub(TTYPE, SEND)),
                              sc.expect(count=len(answer)),
                              sc.close()])
    r = run_plix(["-v", "-s", "-t", "TTYPE=vt100", telnet_url(server)])
    assert r.returncode == 0, r
    server.assert_ok()
    assert (b"* RCVD WILL ECHO\n* SENT DONT ECHO\n"
            b"* RCVD IAC SB TERM TYPE SEND \"\"\n"
            b"* SENT IAC SB TERM TYPE IS \"vt100\"\n"
            b"* SENT WILL BINARY\n* SENT DO BINARY\n"
            b"* SENT WILL SUPPRESS GO AHEAD\n* SENT DO SUPPRESS GO AHEAD\n"
            ) in r.stderr, r


def test_time_limit_ends_a_silent_session(run_plix, scripted_server):
    server = scripted_server([sc.send(b"hi"), sc.expect_close(timeout=10)])
    r = run_plix(["-sS", "-m", "1", telnet_url(server)], timeout=15)
    assert r.returncode == 28, r
    assert r.stdout == b"hi"
    assert b"plix: (28) Time-out\n" in r.stderr
    server.assert_ok()


class FloodingPeer:
    """A TELNET peer on 127.0.0.1 that sends requests to refuse (DO STATUS)
    without pause and reads none of the answers, for 10 s at most."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window fills the client's sending side quickly.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(10)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(0.2)
            chunk = neg(DO, 5) * 4096
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    self.sent += conn.send(chunk)
                except socket.timeout:
                    continue
                except OSError:
                    break

    def stop(self):
        self.listener.close()
        self.thread.join(timeout=15)


def test_time_limit_ends_a_session_flooded_with_negotiations(run_plix):
    peer = FloodingPeer()
    try:
        started = time.monotonic()
        r = run_plix(["-sS", "-m", "1", f"telnet://127.0.0.1:{peer.port}"],
                     timeout=20)
        elapsed = time.monotonic() - started
    finally:
        peer.stop()
    assert elapsed < 5, (elapsed, r)
    assert r.returncode == 28, r
    assert b"plix: (28) Time-out\n" in r.stderr
    assert peer.sent > 0
