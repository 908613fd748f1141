"""FTP and FTPS through the plix program.

Two kinds of server: vsftpd (harness/vsftpd.py) for end-to-end transfers,
TLS and connection reuse, and scripted control connections (with scripted
data servers next to them) for the exact command sequences, odd replies,
malformed passive replies and failures a real server will not produce.
"""

import os
import pwd
import re
import socket
import subprocess
import threading
import time
from dataclasses import dataclass

import pytest

from harness import (close, expect, expect_close, ipv6_available, send,
                     send_split, sleep)
from harness.scripted import ScriptError
from harness.vsftpd import VsftpdTls

ANON_LOGIN = [
    (b"USER anonymous\r\n", b"331 Please specify the password.\r\n"),
    (b"PASS ftp@example.com\r\n", b"230 Login successful.\r\n"),
    (b"PWD\r\n", b'257 "/" is the current directory\r\n'),
]
QUIT = (b"QUIT\r\n", b"221 Goodbye.\r\n")


def dialog(pairs, greeting=b"220 scripted\r\n"):
    """The control script for (command, reply) pairs, and the bytes the
    client must send. A reply may be a list of steps instead of bytes."""
    steps = [send(greeting)]
    for command, reply in pairs:
        steps.append(expect(until=b"\r\n"))
        steps += reply if isinstance(reply, list) else [send(reply)]
    return steps, b"".join(command for command, _ in pairs)


def epsv(port):
    return b"229 Entering Extended Passive Mode (|||%d|)\r\n" % port


def download_pairs(data_port, name=b"f.txt", size=None):
    """EPSV, TYPE I, SIZE and RETR of a download, with a 150 and 226."""
    size_reply = b"213 %d\r\n" % size if size is not None else b"550 no\r\n"
    return [
        (b"EPSV\r\n", epsv(data_port)),
        (b"TYPE I\r\n", b"200 Switching to Binary mode.\r\n"),
        (b"SIZE " + name + b"\r\n", size_reply),
        (b"RETR " + name + b"\r\n",
         b"150 Here it comes.\r\n226 Transfer complete.\r\n"),
    ]


@pytest.fixture
def data_server(scripted_server):
    """data_server(payload) serves payload on one data connection;
    data_server(None) records what an upload sends."""
    def start(payload=b""):
        if payload is None:
            return scripted_server([expect_close()])
        return scripted_server([send(payload), close()])
    return start


def ftp_url(server, path):
    return f"ftp://127.0.0.1:{server.port}{path}"


# -- scripted control connections -------------------------------------------------

def test_login_with_password_and_account_then_download(scripted_server,
                                                       data_server, run_plix):
    data = data_server(b"hello")
    steps, commands = dialog([
        (b"USER bob\r\n", b"331 Password required\r\n"),
        (b"PASS s3cret\r\n", b"332 Need account\r\n"),
        (b"ACCT acc1\r\n", b"230 Logged in\r\n"),
        (b"PWD\r\n", b'257 "/home/bob" is cwd\r\n'),
        (b"CWD d1\r\n", b"250 ok\r\n"),
        (b"CWD d2\r\n", b"250 ok\r\n"),
        *download_pairs(data.port, size=5),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-u", "bob:s3cret", "--ftp-account", "acc1",
                       "-w", "|%{ftp_entry_path}", ftp_url(ctrl, "/d1/d2/f.txt")])
    assert result.returncode == 0, result
    assert result.stdout == b"hello|/home/bob"
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_account_requested_but_none_given(scripted_server, run_plix):
    steps, _ = dialog([
        (b"USER bob\r\n", b"331 Password required\r\n"),
        (b"PASS pw\r\n", b"332 Need account\r\n"),
    ])
    ctrl = scripted_server(steps + [expect_close()])
    result = run_plix(["-sS", "-u", "bob:pw", ftp_url(ctrl, "/f")])
    assert result.returncode == 67, result
    assert b"ACCT requested but none available" in result.stderr


@pytest.mark.parametrize("method, cwds, retr", [
    ("multicwd", [b"CWD d1\r\n", b"CWD d2\r\n"], b"f.txt"),
    ("singlecwd", [b"CWD d1/d2\r\n"], b"f.txt"),
    ("nocwd", [], b"d1/d2/f.txt"),
])
def test_ftp_methods(scripted_server, data_server, run_plix, method, cwds,
                     retr):
    data = data_server(b"abc")
    steps, commands = dialog([
        *ANON_LOGIN,
        *[(cwd, b"250 ok\r\n") for cwd in cwds],
        *download_pairs(data.port, name=retr, size=3),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "--ftp-method", method,
                       ftp_url(ctrl, "/d1/d2/f.txt")])
    assert result.returncode == 0, result
    assert result.stdout == b"abc"
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_absolute_path_and_percent_decoding(scripted_server, data_server,
                                            run_plix):
    data = data_server(b"x")
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"CWD /abs\r\n", b"250 ok\r\n"),
        (b"CWD a b\r\n", b"250 ok\r\n"),
        *download_pairs(data.port, name=b"f x", size=1),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", ftp_url(ctrl, "//abs/a%20b/f%20x")])
    assert result.returncode == 0, result
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_crlf_in_path_is_refused_before_anything_is_sent(scripted_server,
                                                         run_plix):
    steps, _ = dialog(ANON_LOGIN)
    ctrl = scripted_server(steps + [expect_close()])
    result = run_plix(["-sS", ftp_url(ctrl, "/a%0d%0aDELE%20x/f")])
    assert result.returncode == 3, result
    assert b"DELE" not in ctrl.received(0)


@pytest.mark.parametrize("args, path", [
    ([], "/secret%00.txt"),                    # would fetch "secret"
    ([], "/d%00x/f"),
    (["--ftp-method", "singlecwd"], "/d/e%00/f"),
    (["--ftp-method", "nocwd"], "/d/secret%00.txt"),
    (["--ftp-method", "nocwd"], "/d\rDELE x/"),  # the listing's argument
])
def test_zero_byte_or_raw_cr_in_path_is_refused_after_login(
        scripted_server, run_plix, args, path):
    steps, commands = dialog(ANON_LOGIN)
    ctrl = scripted_server(steps + [expect_close()])
    result = run_plix(["-sS", *args, ftp_url(ctrl, path)])
    assert result.returncode == 3, result
    ctrl.assert_ok()
    assert ctrl.received(0) in (commands, commands + b"QUIT\r\n")


@pytest.mark.parametrize("login", ["ad%00min:pw", "user:pw%00x"])
def test_zero_byte_in_url_login_is_refused_before_connecting(
        scripted_server, run_plix, login):
    ctrl = scripted_server([expect_close()])
    result = run_plix(["-sS", f"ftp://{login}@127.0.0.1:{ctrl.port}/f"])
    assert result.returncode == 3, result
    assert b"encoded zero byte" in result.stderr
    time.sleep(0.2)
    assert ctrl.records == []


def test_epsv_refused_then_pasv_uses_the_control_peer(scripted_server,
                                                      data_server, run_plix):
    """The 227 reply names another host: the data connection still goes to
    the control connection's peer, never to the named address."""
    data = data_server(b"payload")
    p1, p2 = divmod(data.port, 256)
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"EPSV\r\n", b"500 EPSV not understood\r\n"),
        (b"PASV\r\n", b"227 Entering Passive Mode (10,1,2,3,%d,%d)\r\n"
         % (p1, p2)),
        (b"TYPE I\r\n", b"200 ok\r\n"),
        (b"SIZE f\r\n", b"213 7\r\n"),
        (b"RETR f\r\n", b"150 go\r\n226 done\r\n"),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-v", ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    assert result.stdout == b"payload"
    assert b"disabling EPSV usage" in result.stderr
    assert (b"Skips 10.1.2.3 for data connection, uses 127.0.0.1 instead"
            in result.stderr)
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


@pytest.mark.parametrize("args, pairs, code, message", [
    ([], [(b"EPSV\r\n", b"229 Extended (|||1234/)\r\n")], 13,
     b"Weirdly formatted EPSV reply"),
    ([], [(b"EPSV\r\n", b"229 Extended (|!|1234|)\r\n")], 13,
     b"Weirdly formatted EPSV reply"),
    ([], [(b"EPSV\r\n", b"229 Extended (|||99999|)\r\n")], 13,
     b"Weirdly formatted EPSV reply"),
    (["--disable-epsv"], [(b"PASV\r\n", b"227 Passive (1,2,3)\r\n")], 14,
     b"Couldn't interpret the 227-response"),
    (["--disable-epsv"], [(b"PASV\r\n", b"227 (300,0,0,1,4,1)\r\n")], 14,
     b"Couldn't interpret the 227-response"),
    (["--disable-epsv"], [(b"PASV\r\n", b"502 no passive\r\n")], 13,
     b"Bad PASV/EPSV response: 502"),
])
def test_malformed_passive_replies(scripted_server, run_plix, args, pairs,
                                   code, message):
    # After a bad PASV/EPSV reply the control connection stays usable and
    # QUIT ends it; an unreadable 227 reply closes it.
    usable = code == 13
    steps, commands = dialog([*ANON_LOGIN, *pairs, *([QUIT] if usable else [])])
    ctrl = scripted_server(steps + ([] if usable else [expect_close()]))
    result = run_plix(["-sS", *args, ftp_url(ctrl, "/f")])
    assert result.returncode == code, result
    assert message in result.stderr
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_line_with_code_and_blank_ends_a_multiline_reply(scripted_server,
                                                        run_plix):
    greeting = (b"220-Welcome\r\n220-second line\r\n"
                b"123 looks like an end, and is one\r\n220 ready\r\n")
    ctrl = scripted_server([send_split(greeting, at=[2, 5, 14, 40]),
                            expect_close()])
    result = run_plix(["-sS", ftp_url(ctrl, "/f")])
    assert result.returncode == 8, result
    assert (b"Got a 123 ftp-server response when 220 was expected"
            in result.stderr)


def test_multiline_greeting_split_at_every_point(scripted_server, data_server,
                                                 run_plix):
    data = data_server(b"ok")
    greeting = b"220-Welcome\r\n220-more text\r\n220 ready\r\n"
    steps, commands = dialog([
        (b"USER anonymous\r\n", [send_split(b"331 pw\r\n", at=[1, 3, 4, 7])]),
        (b"PASS ftp@example.com\r\n",
         [send(b"230-Hello\r\n  continuation\r\n230 done\r\n")]),
        (b"PWD\r\n", [send_split(b'257 "/" is cwd\r\n', at=[2, 14])]),
        *download_pairs(data.port, name=b"f", size=2),
        QUIT,
    ], greeting=b"")
    steps[0] = send_split(greeting, at=[2, 12, 13, 20, 31])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-D", "-", "-o", "body", ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    ctrl.assert_ok()
    assert ctrl.received(0) == commands
    # Every reply line is delivered as a header line, in order.
    headers = result.stdout
    assert headers.startswith(greeting + b"331 pw\r\n230-Hello\r\n")


@pytest.mark.parametrize("greeting, code, message", [
    (b"120 try later\r\n", 8,
     b"Got a 120 ftp-server response when 220 was expected"),
    (b"421 Too many users\r\n", 8,
     b"Got a 421 ftp-server response when 220 was expected"),
])
def test_odd_greetings(scripted_server, run_plix, greeting, code, message):
    ctrl = scripted_server([send(greeting), expect_close()])
    result = run_plix(["-sS", ftp_url(ctrl, "/f")])
    assert result.returncode == code, result
    assert message in result.stderr
    assert ctrl.received(0) == b""   # no QUIT on a broken session


def test_421_and_close_during_login(scripted_server, run_plix):
    steps, _ = dialog([(b"USER anonymous\r\n",
                        [send(b"421 Timeout.\r\n"), close()])])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", ftp_url(ctrl, "/f")])
    assert result.returncode == 67, result
    assert b"Access denied: 421" in result.stderr


def test_server_closing_while_reply_awaited(scripted_server, run_plix):
    steps, _ = dialog([(b"USER anonymous\r\n", [close()])])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", ftp_url(ctrl, "/f")])
    assert result.returncode == 56, result
    assert b"FTP response reading failed" in result.stderr


def test_silent_server_times_out(scripted_server, run_plix):
    steps, _ = dialog([(b"USER anonymous\r\n", [sleep(4)])])
    ctrl = scripted_server(steps)
    started = time.monotonic()
    result = run_plix(["-sS", "-m", "1", ftp_url(ctrl, "/f")])
    assert result.returncode == 28, result
    assert b"FTP response timeout" in result.stderr
    assert time.monotonic() - started < 3.5


def test_endless_multiline_reply_ends_in_an_error(scripted_server, run_plix):
    line = b"220-" + b"x" * 200 + b"\r\n"
    ctrl = scripted_server([send(line * 8000), expect_close(timeout=10)])
    started = time.monotonic()
    result = run_plix(["-sS", ftp_url(ctrl, "/f")], timeout=30)
    assert result.returncode == 56, result
    assert b"FTP response too large" in result.stderr
    assert time.monotonic() - started < 20


def test_overlong_line_is_stripped_and_login_goes_on(scripted_server,
                                                     data_server, run_plix):
    data = data_server(b"z")
    steps, commands = dialog([
        *ANON_LOGIN, *download_pairs(data.port, name=b"f", size=1), QUIT,
    ], greeting=b"")
    # One read of more than 8 KiB without a line end.
    steps[0:1] = [send(b"220" + b"y" * 12000), sleep(0.3),
                  send(b"\r\n220 ok\r\n")]
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-v", ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    assert result.stdout == b"z"
    assert b"Excessive FTP response line length received" in result.stderr
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_quote_prequote_postquote_order(scripted_server, data_server,
                                        run_plix):
    data = data_server(b"q")
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"NOOP\r\n", b"200 ok\r\n"),
        (b"CWD d\r\n", b"250 ok\r\n"),
        (b"EPSV\r\n", epsv(data.port)),
        (b"TYPE I\r\n", b"200 ok\r\n"),
        (b"SITE PRE\r\n", b"200 ok\r\n"),
        (b"SIZE f\r\n", b"213 1\r\n"),
        (b"RETR f\r\n", b"150 go\r\n226 done\r\n"),
        (b"SITE POST\r\n", b"500 refused but optional\r\n"),
        (b"SITE POST2\r\n", b"200 ok\r\n"),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-Q", "NOOP", "-Q", "+SITE PRE",
                       "-Q", "-*SITE POST", "-Q", "-SITE POST2",
                       ftp_url(ctrl, "/d/f")])
    assert result.returncode == 0, result
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_refused_quote(scripted_server, run_plix):
    steps, commands = dialog([*ANON_LOGIN, (b"BOGUS\r\n", b"500 what\r\n"),
                              QUIT])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-Q", "BOGUS", ftp_url(ctrl, "/f")])
    assert result.returncode == 21, result
    assert b"QUOT command failed with 500" in result.stderr


def test_create_missing_dirs_on_upload(scripted_server, data_server,
                                       run_plix, tmp_path):
    data = data_server(None)
    source = tmp_path / "up.bin"
    source.write_bytes(b"U" * 3000)
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"CWD a\r\n", b"550 no such dir\r\n"),
        (b"MKD a\r\n", b'257 "a" created\r\n'),
        (b"CWD a\r\n", b"250 ok\r\n"),
        (b"CWD b\r\n", b"250 ok\r\n"),
        (b"EPSV\r\n", epsv(data.port)),
        (b"TYPE I\r\n", b"200 ok\r\n"),
        (b"STOR up.bin\r\n", b"150 send it\r\n226 stored\r\n"),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "--ftp-create-dirs", "-T", str(source),
                       ftp_url(ctrl, "/a/b/")])
    assert result.returncode == 0, result
    data.assert_ok()
    assert data.received(0) == b"U" * 3000
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_cwd_refused(scripted_server, run_plix):
    steps, commands = dialog([*ANON_LOGIN,
                              (b"CWD nope\r\n", b"550 Failed\r\n"), QUIT])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", ftp_url(ctrl, "/nope/f")])
    assert result.returncode == 9, result
    assert b"Server denied you to change to the given directory" in result.stderr


@dataclass(frozen=True)
class ConnectBack:
    """Connects to the address of the PORT/EPRT command just read and sends
    payload there (only loopback addresses are accepted)."""
    payload: bytes
    done: threading.Event

    def run(self, conn):
        line = conn.record.matched[-1].decode().strip()
        if line.startswith("EPRT"):
            _, _, host, port, _ = line[5:].split("|")
        else:
            parts = line[5:].split(",")
            host = ".".join(parts[:4])
            port = int(parts[4]) * 256 + int(parts[5])
        if host not in ("127.0.0.1", "::1"):
            raise ScriptError(f"data address {host} is not loopback")

        def go():
            try:
                with socket.create_connection((host, int(port)), 5) as s:
                    s.sendall(self.payload)
            finally:
                self.done.set()
        threading.Thread(target=go, daemon=True).start()
        conn.send_all(b"200 PORT command successful\r\n")


def test_active_mode_eprt_refused_then_port(scripted_server, run_plix):
    done = threading.Event()
    steps = [send(b"220 hi\r\n")]
    pairs = [*ANON_LOGIN]
    for command, reply in pairs:
        steps += [expect(until=b"\r\n"), send(reply)]
    steps += [expect(until=b"\r\n"), send(b"500 EPRT unknown\r\n"),
              expect(until=b"\r\n"), ConnectBack(b"active data", done)]
    for reply in (b"200 ok\r\n", b"213 11\r\n",
                  b"150 opening\r\n226 done\r\n", QUIT[1]):
        steps += [expect(until=b"\r\n"), send(reply)]
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-P", "127.0.0.1", ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    assert result.stdout == b"active data"
    ctrl.assert_ok()
    sent = ctrl.received(0)
    assert re.search(rb"EPRT \|1\|127\.0\.0\.1\|\d+\|\r\n"
                     rb"PORT 127,0,0,1,\d+,\d+\r\nTYPE I\r\nSIZE f\r\n"
                     rb"RETR f\r\nQUIT\r\n$", sent), sent


@pytest.mark.parametrize("args, size, rest, body", [
    (["-C", "100"], 100, None, b""),        # already complete: no RETR
    (["-C", "40"], 100, b"REST 40\r\n", b"t" * 60),
    (["-r", "-10"], 100, b"REST 90\r\n", b"last ten b"),
])
def test_resumed_downloads(scripted_server, data_server, run_plix, args, size,
                           rest, body):
    data = data_server(body)
    pairs = [*ANON_LOGIN, (b"EPSV\r\n", epsv(data.port)),
             (b"TYPE I\r\n", b"200 ok\r\n"), (b"SIZE f\r\n", b"213 %d\r\n" % size)]
    if rest:
        pairs += [(rest, b"350 Restarting\r\n"),
                  (b"RETR f\r\n", b"150 go\r\n226 done\r\n")]
    pairs.append(QUIT)
    steps, commands = dialog(pairs)
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-v", *args, ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    assert result.stdout == body
    if not rest:
        assert b"File already completely downloaded" in result.stderr
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_resume_beyond_the_end(scripted_server, data_server, run_plix):
    data = data_server(b"")
    steps, commands = dialog([
        *ANON_LOGIN, (b"EPSV\r\n", epsv(data.port)),
        (b"TYPE I\r\n", b"200 ok\r\n"), (b"SIZE f\r\n", b"213 10\r\n"), QUIT])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-C", "20", ftp_url(ctrl, "/f")])
    assert result.returncode == 36, result
    assert b"Offset (20) was beyond file size (10)" in result.stderr


@pytest.mark.parametrize("retr_reply, final, code, message", [
    (b"150 go\r\n", b"451 aborted\r\n", 18,
     b"server did not report OK, got 451"),
    (b"550 No such file\r\n", None, 78, b"RETR response: 550"),
    (b"425 no data connection\r\n", None, 19, b"RETR response: 425"),
])
def test_transfer_failures(scripted_server, data_server, run_plix, retr_reply,
                           final, code, message):
    data = data_server(b"12345")
    replies = [retr_reply] if final is None else [retr_reply, final]
    steps, commands = dialog([
        *ANON_LOGIN, *download_pairs(data.port, name=b"f", size=5)[:3],
        (b"RETR f\r\n", [send(r) for r in replies]), QUIT])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", ftp_url(ctrl, "/f")])
    assert result.returncode == code, result
    assert message in result.stderr


def test_missing_file_keeps_the_connection_for_the_next_url(
        scripted_server, data_server, run_plix):
    first, data = data_server(b""), data_server(b"second")
    steps, commands = dialog([
        *ANON_LOGIN,
        *download_pairs(first.port, name=b"nope", size=None)[:3],
        (b"RETR nope\r\n", b"550 No such file\r\n"),
        # Same directory, TYPE I still in force: neither CWD nor TYPE.
        (b"EPSV\r\n", epsv(data.port)),
        (b"SIZE f\r\n", b"213 6\r\n"),
        (b"RETR f\r\n", b"150 go\r\n226 done\r\n"),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", ftp_url(ctrl, "/nope"), ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result   # the last URL's result
    assert result.stdout == b"second"
    ctrl.assert_ok(connections=1)
    assert ctrl.received(0) == commands


def second_download(data_port, name=b"g", cwds=(), type_i=False):
    pairs = [(cwd, b"250 ok\r\n") for cwd in cwds]
    pairs.append((b"EPSV\r\n", epsv(data_port)))
    if type_i:
        pairs.append((b"TYPE I\r\n", b"200 ok\r\n"))
    return pairs + [(b"SIZE " + name + b"\r\n", b"213 2\r\n"),
                    (b"RETR " + name + b"\r\n", b"150 go\r\n226 done\r\n")]


@pytest.mark.parametrize("args, first_url, first, code, second_url, second", [
    # A refused TYPE leaves the server's type: the next request sets it.
    ([], "/f", lambda port: [(b"EPSV\r\n", epsv(port)),
                             (b"TYPE I\r\n", b"504 no\r\n")], 17,
     "/g", lambda port: second_download(port, type_i=True)),
    # A refused MKD leaves the server in the parent directory: the next
    # request in that directory changes there again from the entry path.
    (["--ftp-create-dirs"], "/a/b/",
     lambda port: [(b"CWD a\r\n", b"250 ok\r\n"), (b"CWD b\r\n", b"550 no\r\n"),
                   (b"MKD b\r\n", b"550 denied\r\n")], 9,
     "/a/b/g", lambda port: second_download(
         port, cwds=[b"CWD /\r\n", b"CWD a\r\n", b"CWD b\r\n"], type_i=True)),
    # A failure after the directory change: the directory is right and the
    # next file there needs no CWD.
    ([], "/a/f", lambda port: [(b"CWD a\r\n", b"250 ok\r\n"),
                               (b"EPSV\r\n", b"229 Extended (|||1/)\r\n")], 13,
     "/a/g", lambda port: second_download(port, type_i=True)),
])
def test_directory_and_type_after_a_failed_request(
        scripted_server, data_server, run_plix, args, first_url, first, code,
        second_url, second):
    unused, data = data_server(b""), data_server(b"ok")
    steps, commands = dialog([*ANON_LOGIN, *first(unused.port),
                              *second(data.port), QUIT])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", *args, ftp_url(ctrl, first_url),
                       ftp_url(ctrl, second_url)])
    assert result.returncode == 0, result
    assert result.stderr.startswith(b"plix: (%d) " % code), result.stderr
    assert result.stdout == b"ok"
    ctrl.assert_ok(connections=1)
    assert ctrl.received(0) == commands


@pytest.mark.parametrize("first_dir, reused", [(b"a", False), (None, True)])
def test_without_entry_path_relative_dirs_need_the_login_directory(
        scripted_server, data_server, run_plix, first_dir, reused):
    """PWD gave no directory: a cached connection that the previous request
    moved elsewhere cannot serve relative directories, one still in the
    login directory can."""
    first_data, second_data = data_server(b"1"), data_server(b"2")
    login = [*ANON_LOGIN[:2], (b"PWD\r\n", b"500 unknown\r\n")]
    first = [(b"CWD " + first_dir + b"\r\n", b"250 ok\r\n")] if first_dir else []
    first += download_pairs(first_data.port, name=b"f", size=1)
    second = [(b"CWD b\r\n", b"250 ok\r\n"),
              *download_pairs(second_data.port, name=b"g", size=1)]
    if reused:
        del second[2]     # TYPE I is in force already
        steps, commands = dialog([*login, *first, *second, QUIT])
        scripts = [steps]
    else:
        steps, commands = dialog([*login, *first])
        fresh, fresh_commands = dialog([*login, *second, QUIT])
        scripts = [steps + [expect_close()], fresh]
    ctrl = scripted_server(*scripts)
    path = b"/%s/f" % first_dir if first_dir else b"/f"
    result = run_plix(["-sS", ftp_url(ctrl, path.decode()),
                       ftp_url(ctrl, "/b/g")])
    assert result.returncode == 0, result
    assert result.stdout == b"12"
    ctrl.assert_ok()
    assert ctrl.received(0) == commands
    if not reused:
        assert ctrl.received(1) == fresh_commands


def test_data_connection_that_never_came_closes_the_control_connection(
        scripted_server, run_plix):
    """After the 150 the final reply is still due: a control connection
    whose data connection was not accepted is not used again."""
    def active_login(tail):
        steps = [send(b"220 hi\r\n")]
        for _, reply in ANON_LOGIN:
            steps += [expect(until=b"\r\n"), send(reply)]
        for reply in tail:
            steps += [expect(until=b"\r\n"), send(reply)]
        return steps
    first = active_login([b"200 PORT ok\r\n", b"200 ok\r\n", b"213 3\r\n",
                          b"150 connecting to you\r\n"])
    second = active_login([b"500 no EPRT\r\n", b"500 no PORT\r\n", QUIT[1]])
    ctrl = scripted_server(first + [expect_close()], second)
    result = run_plix(["-sS", "-P", "127.0.0.1", "--connect-timeout", "1",
                       ftp_url(ctrl, "/f"), ftp_url(ctrl, "/g")])
    assert result.returncode == 30, result
    assert b"Timeout while waiting for server connect" in result.stderr
    assert b"Failed to do PORT" in result.stderr
    ctrl.assert_ok()
    assert ctrl.received(0).endswith(b"RETR f\r\n")


def test_time_condition_not_met_skips_the_transfer(scripted_server, run_plix):
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"MDTM f\r\n", b"213 20200102030405\r\n"),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-v", "-z", "Fri, 01 Jan 2021 00:00:00 GMT",
                       ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    assert result.stdout == b""
    assert b"The requested document is not new enough" in result.stderr
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_head_request_reports_date_size_and_ranges(scripted_server, run_plix):
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"MDTM f\r\n", b"213 20200102030405\r\n"),
        (b"TYPE I\r\n", b"200 ok\r\n"),
        (b"SIZE f\r\n", b"213 4242\r\n"),
        (b"REST 0\r\n", b"350 Restart position accepted\r\n"),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-I", ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    assert result.stdout == (b"Last-Modified: Thu, 02 Jan 2020 03:04:05 GMT\r\n"
                             b"Content-Length: 4242\r\n"
                             b"Accept-ranges: bytes\r\n")
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


@pytest.mark.parametrize("args, path, command, list_reply, output", [
    ([], "/dir/", b"LIST", b"150 listing\r\n226 done\r\n", b"l1\r\nl2\r\n"),
    (["-l"], "/dir/", b"NLST", b"150 listing\r\n226 done\r\n", b"l1\r\nl2\r\n"),
    ([], "/dir/;type=d", b"NLST", b"150 listing\r\n226 done\r\n",
     b"l1\r\nl2\r\n"),
    ([], "/dir/", b"LIST", b"450 no files\r\n", b""),
])
def test_listings(scripted_server, data_server, run_plix, args, path, command,
                  list_reply, output):
    data = data_server(output)
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"CWD dir\r\n", b"250 ok\r\n"),
        (b"EPSV\r\n", epsv(data.port)),
        (b"TYPE A\r\n", b"200 ASCII\r\n"),
        (command + b"\r\n", list_reply),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", *args, ftp_url(ctrl, path)])
    assert result.returncode == 0, result
    # ASCII mode: CR LF line ends arrive as LF.
    assert result.stdout == output.replace(b"\r\n", b"\n")
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_ascii_download_with_type_suffix(scripted_server, data_server,
                                         run_plix):
    data = data_server(b"a\r\nb\r\n")
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"EPSV\r\n", epsv(data.port)),
        (b"TYPE A\r\n", b"200 ASCII\r\n"),
        (b"SIZE f.txt\r\n", b"213 6\r\n"),
        (b"RETR f.txt\r\n", b"150 go\r\n226 done\r\n"),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", ftp_url(ctrl, "/f.txt;type=a")])
    assert result.returncode == 0, result
    assert result.stdout == b"a\nb\n"
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_auth_tls_refused_with_tls_required(scripted_server, run_plix):
    steps, commands = dialog([(b"AUTH SSL\r\n", b"500 no\r\n"),
                              (b"AUTH TLS\r\n", b"500 no\r\n")])
    ctrl = scripted_server(steps + [expect_close()])
    result = run_plix(["-sS", "--ftp-ssl-reqd", ftp_url(ctrl, "/f")])
    assert result.returncode == 64, result
    assert ctrl.received(0) == commands


def test_auth_refused_with_tls_tried_goes_on_in_clear(scripted_server,
                                                      data_server, run_plix):
    data = data_server(b"clear")
    steps, commands = dialog([
        (b"AUTH SSL\r\n", b"500 no\r\n"), (b"AUTH TLS\r\n", b"502 no\r\n"),
        *ANON_LOGIN, *download_pairs(data.port, name=b"f", size=5), QUIT])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "--ftp-ssl", ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    assert result.stdout == b"clear"
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_entry_path_with_doubled_quote(scripted_server, data_server,
                                       run_plix):
    data = data_server(b"1")
    steps, _ = dialog([
        ANON_LOGIN[0], ANON_LOGIN[1],
        (b"PWD\r\n", b'257 "/a""b" is current\r\n'),
        *download_pairs(data.port, name=b"f", size=1), QUIT])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-v", ftp_url(ctrl, "/f")])
    assert result.returncode == 0, result
    assert b"Entry path is '/a\"b'" in result.stderr


@pytest.mark.parametrize("args, pairs, code, message", [
    # Logged in by USER alone.
    ([], [(b"USER anonymous\r\n", b"230 no password needed\r\n")], 0, None),
    # A 331 answer to PASS is a refusal, not a request for another PASS.
    (["-u", "u:p"], [(b"USER u\r\n", b"331 pw\r\n"),
                     (b"PASS p\r\n", b"331 again?\r\n")], 67,
     b"Access denied: 331"),
    (["-u", "u:p", "--ftp-alternative-to-user", "SITE AUTH u"],
     [(b"USER u\r\n", b"530 not like that\r\n"),
      (b"SITE AUTH u\r\n", b"230 fine\r\n")], 0, None),
    (["-u", "u:p", "--ftp-alternative-to-user", "SITE AUTH u"],
     [(b"USER u\r\n", b"530 no\r\n"), (b"SITE AUTH u\r\n", b"530 no\r\n")],
     67, b"Access denied: 530"),
    (["-u", "u:p", "--ftp-account", "acct"],
     [(b"USER u\r\n", b"331 pw\r\n"), (b"PASS p\r\n", b"332 acct\r\n"),
      (b"ACCT acct\r\n", b"530 bad account\r\n")], 11,
     b"ACCT rejected by server: 530"),
])
def test_login_variants(scripted_server, data_server, run_plix, args, pairs,
                        code, message):
    data = data_server(b"in")
    tail = []
    if code == 0:
        tail = [(b"PWD\r\n", b'257 "/"\r\n'),
                *download_pairs(data.port, name=b"f", size=2), QUIT]
    steps, commands = dialog([*pairs, *tail])
    ctrl = scripted_server(steps + ([] if code == 0 else [expect_close()]))
    result = run_plix(["-sS", *args, ftp_url(ctrl, "/f")])
    assert result.returncode == code, result
    if message:
        assert message in result.stderr
    else:
        assert result.stdout == b"in"
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_upload_resumed_from_the_server_size(scripted_server, data_server,
                                             run_plix, tmp_path):
    data = data_server(None)
    source = tmp_path / "up.bin"
    content = bytes(range(256)) * 4
    source.write_bytes(content)
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"EPSV\r\n", epsv(data.port)),
        (b"TYPE I\r\n", b"200 ok\r\n"),
        (b"SIZE up.bin\r\n", b"213 500\r\n"),
        (b"APPE up.bin\r\n", b"150 go on\r\n226 appended\r\n"),
        QUIT,
    ])
    ctrl = scripted_server(steps)
    result = run_plix(["-sS", "-C", "-", "-T", str(source),
                       ftp_url(ctrl, "/up.bin")])
    assert result.returncode == 0, result
    data.assert_ok()
    assert data.received(0) == content[500:]
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_partial_download(scripted_server, data_server, run_plix):
    data = data_server(b"12345")
    steps, _ = dialog([*ANON_LOGIN,
                       *download_pairs(data.port, name=b"f", size=10)])
    ctrl = scripted_server(steps + [expect_close()])
    result = run_plix(["-sS", ftp_url(ctrl, "/f")])
    assert result.returncode == 18, result
    assert result.stdout == b"12345"


CONNECTED = b"HTTP/1.1 200 Connection established\r\n\r\n"


def test_through_an_http_proxy_tunnel(scripted_server, run_plix):
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"EPSV\r\n", epsv(4242)),
        (b"TYPE I\r\n", b"200 ok\r\n"),
        (b"SIZE f\r\n", b"213 8\r\n"),
        (b"RETR f\r\n", b"150 go\r\n226 done\r\n"),
        QUIT,
    ])
    control = [expect(until=b"\r\n\r\n"), send(CONNECTED), *steps]
    data = [expect(until=b"\r\n\r\n"), send(CONNECTED), send(b"tunneled"),
            close()]
    proxy = scripted_server(control, data)
    result = run_plix(["-sS", "-p", "-x", f"127.0.0.1:{proxy.port}",
                       "ftp://127.0.0.1:2121/f"])
    assert result.returncode == 0, result
    assert result.stdout == b"tunneled"
    proxy.assert_ok()
    assert proxy.received(0).startswith(b"CONNECT 127.0.0.1:2121 HTTP/1.")
    assert proxy.received(0).endswith(commands)
    assert proxy.received(1).startswith(b"CONNECT 127.0.0.1:4242 HTTP/1.")


def test_tunnelled_session_serves_only_its_own_login(scripted_server,
                                                     run_plix):
    def login(user, password, payload_size):
        steps, _ = dialog([
            (b"USER %s\r\n" % user, b"331 pw\r\n"),
            (b"PASS %s\r\n" % password, b"230 in\r\n"),
            (b"PWD\r\n", b'257 "/"\r\n'),
            (b"EPSV\r\n", epsv(4242)),
            (b"TYPE I\r\n", b"200 ok\r\n"),
            (b"SIZE f\r\n", b"213 %d\r\n" % payload_size),
            (b"RETR f\r\n", b"150 go\r\n226 done\r\n"),
        ])
        return [expect(until=b"\r\n\r\n"), send(CONNECTED), *steps]

    def data(payload):
        return [expect(until=b"\r\n\r\n"), send(CONNECTED), send(payload),
                close()]

    proxy = scripted_server(
        login(b"alice", b"one", 1) + [expect(until=b"\r\n"), send(QUIT[1])],
        data(b"A"),
        login(b"bob", b"two", 1) + [expect(until=b"\r\n"), send(QUIT[1])],
        data(b"B"))
    result = run_plix(["-sS", "-v", "-p", "-x", f"127.0.0.1:{proxy.port}",
                       "ftp://alice:one@127.0.0.1:2121/f",
                       "ftp://bob:two@127.0.0.1:2121/f"])
    assert result.returncode == 0, result
    assert result.stdout == b"AB"
    # The connection cache already keeps bob off alice's session.
    proxy.assert_ok()
    assert b"USER bob\r\n" not in proxy.received(0)


SOCKS5_GRANTED = b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"


def socks5_handshake():
    return [expect(), send(b"\x05\x00"), expect(), send(SOCKS5_GRANTED)]


@pytest.mark.parametrize("option", ["--socks5", "--socks5-hostname"])
def test_through_a_socks5_proxy(scripted_server, run_plix, option):
    steps, commands = dialog([
        *ANON_LOGIN,
        (b"EPSV\r\n", epsv(4242)),
        (b"TYPE I\r\n", b"200 ok\r\n"),
        (b"SIZE f\r\n", b"213 5\r\n"),
        (b"RETR f\r\n", b"150 go\r\n226 done\r\n"),
        QUIT,
    ])
    proxy = scripted_server([*socks5_handshake(), *steps],
                            [*socks5_handshake(), send(b"socks"), close()])
    result = run_plix(["-sS", option, f"127.0.0.1:{proxy.port}",
                       "ftp://127.0.0.1:2121/f"])
    assert result.returncode == 0, result
    assert result.stdout == b"socks"
    proxy.assert_ok()
    assert proxy.received(0).endswith(commands)
    # Both connections asked the proxy for the server: control port, then
    # the passive port the server named.
    assert proxy.received(0)[:-len(commands)].endswith(b"\x08\x49")
    assert proxy.received(1).endswith(b"\x10\x92")


def test_through_an_http_proxy_without_tunnel(scripted_server, run_plix):
    proxy = scripted_server([
        expect(until=b"\r\n\r\n"),
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied")])
    result = run_plix(["-sS", "-x", f"127.0.0.1:{proxy.port}",
                       "ftp://127.0.0.1:2121/dir/f.txt"])
    assert result.returncode == 0, result
    assert result.stdout == b"proxied"
    proxy.assert_ok()
    assert proxy.received(0).startswith(
        b"GET ftp://127.0.0.1:2121/dir/f.txt HTTP/1.1\r\n")


@pytest.mark.skipif(not ipv6_available(), reason="no IPv6 loopback")
def test_ipv6_uses_epsv_and_eprt(scripted_server, run_plix):
    done = threading.Event()
    steps = [send(b"220 hi\r\n")]
    for _, reply in ANON_LOGIN:
        steps += [expect(until=b"\r\n"), send(reply)]
    steps += [expect(until=b"\r\n"), ConnectBack(b"six", done)]
    for reply in (b"200 ok\r\n", b"213 3\r\n", b"150 go\r\n226 done\r\n",
                  QUIT[1]):
        steps += [expect(until=b"\r\n"), send(reply)]
    ctrl = scripted_server(steps, host="::1")
    result = run_plix(["-sS", "-g", "--disable-eprt", "-P", "-",
                       f"ftp://[::1]:{ctrl.port}/f"])
    assert result.returncode == 0, result
    assert result.stdout == b"six"
    ctrl.assert_ok()
    # IPv6 needs EPRT, whatever the option says; PORT cannot name it.
    assert re.search(rb"\r\nEPRT \|2\|::1\|\d+\|\r\nTYPE I\r\n",
                     ctrl.received(0)), ctrl.received(0)


@dataclass(frozen=True)
class EndTls:
    """Takes the control connection back to clear text (after CCC)."""

    def run(self, conn):
        conn.sock.settimeout(5)
        try:
            conn.sock = conn.sock.unwrap()
        except (OSError, ValueError) as err:
            raise ScriptError(f"TLS shutdown failed: {err}") from err
        conn.tls = False


@dataclass(frozen=True)
class StartTls:
    """Takes the control connection into TLS as the server (after AUTH)."""
    context: object

    def run(self, conn):
        if conn.pending:
            raise ScriptError(f"unread before TLS: {bytes(conn.pending)!r}")
        conn.sock.settimeout(5)
        try:
            conn.sock = self.context.wrap_socket(conn.sock, server_side=True)
        except (OSError, ValueError) as err:
            raise ScriptError(f"TLS handshake failed: {err}") from err
        conn.tls = True


def test_clear_text_behind_the_auth_reply_is_never_a_reply(
        scripted_server, tls_server_context, tls_certs, run_plix):
    """A 230 sent in the clear in one piece with the 234 must not pass as
    the answer to the login that follows inside TLS."""
    steps, commands = dialog([
        (b"AUTH SSL\r\n", [send(b"234 go ahead\r\n230 injected\r\n"),
                           StartTls(tls_server_context())]),
        (b"USER anonymous\r\n", b"530 not you\r\n"),
    ])
    ctrl = scripted_server(steps + [expect_close()])
    result = run_plix(["-sS", "--ftp-ssl-reqd", "--cacert",
                       str(tls_certs.ca_pem), ftp_url(ctrl, "/f")])
    assert result.returncode == 67, result
    assert b"Access denied: 530" in result.stderr
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_implicit_ftps_with_clear_command_channel(scripted_server,
                                                  tls_server_context,
                                                  tls_certs, run_plix):
    data = scripted_server([send(b"private data"), close()],
                           tls_context=tls_server_context())
    steps, commands = dialog([
        (b"USER anonymous\r\n", b"331 pw\r\n"),
        (b"PASS ftp@example.com\r\n", b"230 ok\r\n"),
        (b"PBSZ 0\r\n", b"200 PBSZ=0\r\n"),
        (b"PROT P\r\n", b"200 Protection set to Private\r\n"),
        (b"CCC\r\n", [send(b"200 CCC ok\r\n"), EndTls()]),
        (b"PWD\r\n", b'257 "/"\r\n'),
        *download_pairs(data.port, name=b"f", size=12),
        QUIT,
    ])
    ctrl = scripted_server(steps, tls_context=tls_server_context())
    result = run_plix(["-sS", "--cacert", str(tls_certs.ca_pem),
                       "--ftp-ssl-ccc", "--ftp-ssl-ccc-mode", "active",
                       f"ftps://127.0.0.1:{ctrl.port}/f"])
    assert result.returncode == 0, result
    assert result.stdout == b"private data"
    ctrl.assert_ok()
    assert ctrl.received(0) == commands


def test_implicit_ftps_partial_private_download(scripted_server,
                                                tls_server_context, tls_certs,
                                                run_plix):
    data = scripted_server([send(b"half"), close()],
                           tls_context=tls_server_context())
    steps, _ = dialog([
        (b"USER anonymous\r\n", b"230 ok\r\n"),
        (b"PBSZ 0\r\n", b"200 PBSZ=0\r\n"),
        (b"PROT P\r\n", b"200 Private\r\n"),
        (b"PWD\r\n", b'257 "/"\r\n'),
        *download_pairs(data.port, name=b"f", size=8),
    ])
    ctrl = scripted_server(steps + [expect_close()],
                           tls_context=tls_server_context())
    result = run_plix(["-sS", "--cacert", str(tls_certs.ca_pem),
                       f"ftps://127.0.0.1:{ctrl.port}/f"])
    assert result.returncode == 18, result
    assert result.stdout == b"half"
    ctrl.assert_ok()


# -- vsftpd ------------------------------------------------------------------------

@pytest.fixture
def ftpd(vsftpd_factory):
    return vsftpd_factory()


@pytest.mark.parametrize("size", [0, 1, 16 * 1024 + 1, 2 * 1024 * 1024 + 3])
def test_vsftpd_download_is_byte_identical(ftpd, run_plix, tmp_path, size):
    content = os.urandom(size)
    ftpd.put("pub/file.bin", content)
    out = tmp_path / "out.bin"
    result = run_plix(["-sS", "-o", str(out), ftpd.url("/pub/file.bin")])
    assert result.returncode == 0, result
    # An empty download writes nothing, so no file is made for it.
    assert (out.read_bytes() if size else b"") == content


@pytest.mark.parametrize("mode", [["--ftp-pasv"], ["-P", "127.0.0.1"],
                                  ["-P", "-"], ["--disable-epsv"]])
def test_vsftpd_data_connection_modes(ftpd, run_plix, mode):
    content = os.urandom(50000)
    ftpd.put("f.bin", content)
    result = run_plix(["-sS", *mode, ftpd.url("/f.bin")])
    assert result.returncode == 0, result
    assert result.stdout == content


def test_vsftpd_upload_and_append_resume(ftpd, run_plix, tmp_path):
    content = os.urandom(100000)
    source = tmp_path / "src.bin"
    source.write_bytes(content)
    result = run_plix(["-sS", "-T", str(source), ftpd.url("/upload/new.bin")])
    assert result.returncode == 0, result
    assert (ftpd.upload / "new.bin").read_bytes() == content

    part = ftpd.upload / "part.bin"
    part.write_bytes(content[:30000])
    ftp_user = pwd.getpwnam("ftp")
    os.chown(part, ftp_user.pw_uid, ftp_user.pw_gid)
    result = run_plix(["-sS", "-C", "-", "-T", str(source),
                       ftpd.url("/upload/part.bin")])
    assert result.returncode == 0, result
    assert (ftpd.upload / "part.bin").read_bytes() == content


def test_vsftpd_upload_creates_missing_dirs(ftpd, run_plix, tmp_path):
    source = tmp_path / "src.txt"
    source.write_bytes(b"deep\n")
    url = ftpd.url("/upload/x/y/z.txt")
    result = run_plix(["-sS", "-T", str(source), url])
    assert result.returncode == 9, result
    result = run_plix(["-sS", "--ftp-create-dirs", "-T", str(source), url])
    assert result.returncode == 0, result
    assert (ftpd.upload / "x" / "y" / "z.txt").read_bytes() == b"deep\n"


def test_vsftpd_listings(ftpd, run_plix):
    ftpd.put("pub/one.txt", b"1")
    ftpd.put("pub/two.txt", b"22")
    result = run_plix(["-sS", "-l", ftpd.url("/pub/")])
    assert result.returncode == 0, result
    assert sorted(result.stdout.split()) == [b"one.txt", b"two.txt"]
    result = run_plix(["-sS", ftpd.url("/pub/")])
    assert result.returncode == 0, result
    lines = result.stdout.decode().splitlines()
    assert len(lines) == 2 and lines[0].endswith("one.txt")
    assert lines[1].split()[4] == "2"     # the size column


def test_vsftpd_resumed_download(ftpd, run_plix, tmp_path):
    content = os.urandom(70000)
    ftpd.put("r.bin", content)
    out = tmp_path / "r.bin"
    out.write_bytes(content[:12345])
    result = run_plix(["-sS", "-C", "-", "-o", str(out), ftpd.url("/r.bin")])
    assert result.returncode == 0, result
    assert out.read_bytes() == content


def test_vsftpd_head_and_time_condition(ftpd, run_plix):
    path = ftpd.put("t.txt", b"timed")
    stamp = 1600000000  # 2020-09-13 12:26:40 UTC
    os.utime(path, (stamp, stamp))
    result = run_plix(["-sS", "-I", ftpd.url("/t.txt")])
    assert result.returncode == 0, result
    assert b"Last-Modified: Sun, 13 Sep 2020 12:26:40 GMT\r\n" in result.stdout
    assert b"Content-Length: 5\r\n" in result.stdout

    newer = run_plix(["-sS", "-z", "Fri, 01 Jan 2021 00:00:00 GMT",
                      ftpd.url("/t.txt")])
    assert newer.returncode == 0 and newer.stdout == b"", newer
    older = run_plix(["-sS", "-z", "Tue, 01 Jan 2019 00:00:00 GMT",
                      ftpd.url("/t.txt")])
    assert older.returncode == 0 and older.stdout == b"timed", older


def test_vsftpd_two_files_over_one_connection(ftpd, run_plix):
    ftpd.put("a/one.txt", b"one")
    ftpd.put("b/two.txt", b"two")
    result = run_plix(["-sS", "-v", ftpd.url("/a/one.txt"),
                       ftpd.url("/b/two.txt"), ftpd.url("/b/two.txt")])
    assert result.returncode == 0, result
    assert result.stdout == b"onetwotwo"
    assert result.stderr.count(b"> USER ") == 1
    assert result.stderr.count(b"Re-using existing connection!") == 2
    # Back to the entry directory before the second path; the third
    # request is in the same directory and changes nothing.
    assert result.stderr.count(b"> CWD /\r\n") == 1
    assert result.stderr.count(b"> CWD b\r\n") == 1


def test_vsftpd_errors(ftpd, run_plix):
    missing = run_plix(["-sS", ftpd.url("/nope.bin")])
    assert missing.returncode == 78, missing
    assert b"RETR response: 550" in missing.stderr
    refused = run_plix(["-sS", "-u", "bob:secret", ftpd.url("/x")])
    assert refused.returncode == 67, refused
    assert b"Access denied: 530" in refused.stderr


def test_vsftpd_tls_required_without_tls(ftpd, run_plix):
    ftpd.put("f.txt", b"plain")
    result = run_plix(["-sS", "--ftp-ssl-reqd", ftpd.url("/f.txt")])
    assert result.returncode == 64, result
    assert result.stdout == b""


@pytest.fixture
def tls_ftpd(vsftpd_factory, tls_certs):
    return vsftpd_factory(tls=VsftpdTls(tls_certs.server_pem,
                                        tls_certs.server_key))


def test_vsftpd_auth_tls_download_and_upload(tls_ftpd, run_plix, tls_certs,
                                             tmp_path):
    content = os.urandom(300000)
    tls_ftpd.put("s.bin", content)
    result = run_plix(["-sS", "-v", "--ftp-ssl", "-k", tls_ftpd.url("/s.bin")])
    assert result.returncode == 0, result.returncode
    assert result.stdout == content
    assert b"> AUTH SSL" in result.stderr and b"> PROT P" in result.stderr
    assert b"Doing the SSL/TLS handshake on the data stream" in result.stderr

    verified = run_plix(["-sS", "--ftp-ssl-reqd", "--cacert",
                         str(tls_certs.ca_pem), tls_ftpd.url("/s.bin")])
    assert verified.returncode == 0, verified.returncode
    assert verified.stdout == content

    source = tmp_path / "up.bin"
    source.write_bytes(content[:77777])
    up = run_plix(["-sS", "--ftp-ssl-reqd", "--cacert", str(tls_certs.ca_pem),
                   "-P", "127.0.0.1", "-T", str(source),
                   tls_ftpd.url("/upload/up.bin")])
    assert up.returncode == 0, up
    assert (tls_ftpd.upload / "up.bin").read_bytes() == content[:77777]


def test_vsftpd_auth_tls_unknown_ca_fails(tls_ftpd, run_plix):
    tls_ftpd.put("s.txt", b"s")
    result = run_plix(["-sS", "--ftp-ssl-reqd", tls_ftpd.url("/s.txt")])
    assert result.returncode in (35, 51, 60), result
    assert result.stdout == b""


def test_vsftpd_tls_control_only(tls_ftpd, run_plix):
    tls_ftpd.put("c.txt", b"control only")
    result = run_plix(["-sS", "-v", "--ftp-ssl-control", "-k",
                       tls_ftpd.url("/c.txt")])
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"control only"
    assert b"> PROT C" in result.stderr


def test_vsftpd_implicit_ftps(vsftpd_factory, tls_certs, run_plix):
    server = vsftpd_factory(tls=VsftpdTls(tls_certs.server_pem,
                                          tls_certs.server_key, implicit=True))
    content = os.urandom(40000)
    server.put("i.bin", content)
    result = run_plix(["-sS", "--cacert", str(tls_certs.ca_pem),
                       server.url("/i.bin", scheme="ftps")])
    assert result.returncode == 0, result.stderr
    assert result.stdout == content


def multi_fetch(*args):
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "multi_fetch")
    done = subprocess.run([client, *args], capture_output=True, timeout=60)
    assert done.returncode == 0, done
    return [tuple(int(x) for x in line.split())
            for line in done.stdout.decode().splitlines()]


@pytest.mark.parametrize("mode", [[], ["--sockets"]])
def test_multi_interface_runs_ftp_and_ftps_side_by_side(
        vsftpd_factory, tls_certs, mode):
    plain = vsftpd_factory()
    implicit = vsftpd_factory(tls=VsftpdTls(tls_certs.server_pem,
                                            tls_certs.server_key,
                                            implicit=True))
    urls = []
    for server, scheme in ((plain, "ftp"), (implicit, "ftps")):
        for size in (0, 1, 16385, 300000):
            server.put(f"f{size}", os.urandom(size))
            urls.append(server.url(f"/f{size}", scheme=scheme))
        urls.append(server.url("/missing", scheme=scheme))
    results = multi_fetch(*mode, "--cacert", str(tls_certs.ca_pem), *urls)
    expected = []
    for _ in range(2):
        expected += [(0, 0), (0, 1), (0, 16385), (0, 300000), (78, 0)]
    assert [(r, n) for _, r, n in results] == expected
