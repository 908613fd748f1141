"""tftp: URLs through the plix program (and, for block sizes, the small
tftp_fetch client) against in.tftpd and against a scripted server for
time-outs, retries, duplicated, lost and foreign packets and error texts."""

import os
import time
from pathlib import Path

import pytest

from harness import run_program
from harness import tftpd as t

SIZES = [0, 511, 512, 513, 1024 * 1024 + 7]


def content(size):
    return bytes((i * 131 + i // 251) & 0xFF for i in range(size))


def fetch_client():
    build = os.environ.get("PLIX_BUILD_DIR")
    if not build:
        pytest.skip("PLIX_BUILD_DIR is not set")
    path = Path(build) / "tests" / "protocols" / "tftp_fetch"
    if not os.access(path, os.X_OK):
        pytest.fail(f"tftp_fetch not built at {path}")
    return path


# -- in.tftpd -------------------------------------------------------------

@pytest.mark.parametrize("size", SIZES)
def test_download_is_byte_identical(run_plix, tftpd, size):
    body = content(size)
    (tftpd.root / "file.bin").write_bytes(body)
    r = run_plix(["-sS", tftpd.url("file.bin")])
    assert r.returncode == 0, r
    assert r.stdout == body


@pytest.mark.parametrize("size", SIZES)
def test_upload_is_byte_identical(run_plix, tftpd, tmp_path, size):
    body = content(size)
    src = tmp_path / "up.bin"
    src.write_bytes(body)
    r = run_plix(["-sS", "-T", src, tftpd.url("stored.bin")])
    assert r.returncode == 0, r
    assert (tftpd.root / "stored.bin").read_bytes() == body


def test_missing_file(run_plix, tftpd):
    r = run_plix(["-sS", "-v", tftpd.url("no-such-file")])
    assert r.returncode == 68, r
    assert b"plix: (68) TFTP: File Not Found\n" in r.stderr
    # The server's own text is shown as information.
    assert b"* File not found\n" in r.stderr
    assert r.stdout == b""


@pytest.mark.parametrize("blksize, size", [(8, 20000), (1468, 1024 * 1024 + 3),
                                           (65464, 300000)])
def test_block_size_option(tftpd, tmp_path, blksize, size):
    client = fetch_client()
    body = content(size)
    (tftpd.root / "file.bin").write_bytes(body)
    out = tmp_path / "out.bin"
    r = run_program([client, "get", tftpd.url("file.bin"), blksize, out])
    assert r.returncode == 0, r
    assert f"blksize parsed from OACK ({blksize})".encode() in r.stderr
    assert out.read_bytes() == body

    src = tmp_path / "up.bin"
    src.write_bytes(body[::-1])
    r = run_program([client, "put", tftpd.url("back.bin"), blksize, src])
    assert r.returncode == 0, r
    assert (tftpd.root / "back.bin").read_bytes() == body[::-1]


# -- scripted server ------------------------------------------------------

def test_request_on_the_wire(run_plix, scripted_tftp):
    server = scripted_tftp(lambda s: s.serve(b"hello"))
    r = run_plix(["-sS", server.url("dir/a%20b.txt")])
    assert r.returncode == 0, r
    assert r.stdout == b"hello"
    server.join()
    op, name, mode, options = t.parse_request(server.packets[0])
    assert (op, name, mode) == (t.RRQ, b"dir/a b.txt", b"octet")
    assert options["tsize"] == "0" and options["blksize"] == "512"
    assert server.packets[1:] == [t.ack(1)]


def test_upload_announces_its_size(run_plix, scripted_tftp, tmp_path):
    body = content(1500)
    src = tmp_path / "up.bin"
    src.write_bytes(body)
    got = []

    def script(s):
        s.send(t.ack(0))
        expected = 1
        while True:
            packet = s.recv()
            if packet is None:
                return
            if t.opcode(packet) == t.DATA and t.block(packet) == expected:
                got.append(packet[4:])
                s.send(t.ack(expected))
                expected += 1
                if len(packet) - 4 < 512:
                    return
    server = scripted_tftp(script)
    r = run_plix(["-sS", "-T", src, server.url("in/")])
    assert r.returncode == 0, r
    server.join()
    op, name, _, options = t.parse_request(server.packets[0])
    assert (op, name, options["tsize"]) == (t.WRQ, b"in/up.bin", "1500")
    assert b"".join(got) == body


def test_unanswered_request_fails_in_bounded_time(run_plix, scripted_tftp):
    def script(s):
        while s.recv_request(4.0):
            pass
    server = scripted_tftp(script)
    begin = time.monotonic()
    r = run_plix(["-sS", "--connect-timeout", "3", server.url("f")],
                 timeout=20)
    elapsed = time.monotonic() - begin
    assert r.returncode == 7, r
    assert b"plix: (7) Couldn't connect to server" in r.stderr
    assert elapsed < 8
    server.join()
    assert len(server.packets) == 3
    assert len(set(server.packets)) == 1


def test_silent_server_times_out(run_plix, scripted_tftp):
    def script(s):
        s.send(t.data(1, content(512)))
        while s.recv(3.0):
            pass
    server = scripted_tftp(script)
    begin = time.monotonic()
    r = run_plix(["-sS", "-m", "5", "-o", "/dev/null", server.url("f")],
                 timeout=20)
    assert r.returncode == 28, r
    assert time.monotonic() - begin < 9
    server.join()
    # The ACK of block 1, then three retries a second apart.
    assert server.packets[1:] == [t.ack(1)] * 4


def test_duplicated_packets_are_not_delivered_twice(run_plix, scripted_tftp):
    body = content(3000)
    server = scripted_tftp(lambda s: s.serve(body, duplicate=True))
    r = run_plix(["-sS", server.url("f")])
    assert r.returncode == 0, r
    assert r.stdout == body


def test_lost_packets_are_recovered(run_plix, scripted_tftp):
    body = content(2000)
    server = scripted_tftp(lambda s: s.serve(body, drop_acks=(1, 3)))
    begin = time.monotonic()
    r = run_plix(["-sS", "-m", "10", server.url("f")], timeout=30)
    assert r.returncode == 0, r
    assert r.stdout == body
    assert time.monotonic() - begin < 8
    server.join()
    acks = [t.block(p) for p in server.packets[1:]]
    assert acks == [1, 1, 2, 3, 3, 4]


def test_foreign_port_never_corrupts_the_transfer(run_plix, scripted_tftp):
    first, second = content(512), b"end of file"
    told = []

    def script(s):
        s.send(t.data(1, first))
        s.recv()
        s.send_foreign(t.data(2, b"INJECTED DATA"))
        s.send_foreign(t.error(1, b"injected error"))
        told.append(s.recv_foreign())
        told.append(s.recv_foreign())
        s.send(t.data(2, second))
        s.recv()
    server = scripted_tftp(script)
    r = run_plix(["-sS", server.url("f")])
    assert r.returncode == 0, r
    assert r.stdout == first + second
    server.join()
    assert told == [t.error(5, b"Unknown transfer ID")] * 2
    assert server.packets[1:] == [t.ack(1), t.ack(2)]


def test_error_text_stays_within_its_packet(run_plix, scripted_tftp):
    # No terminating zero, and terminal control bytes in the text.
    server = scripted_tftp(
        lambda s: s.send(t.error(2, b"denied\x1b]0;title\x07here",
                                 terminate=False)))
    r = run_plix(["-sS", "-v", server.url("f")])
    assert r.returncode == 69, r
    assert b"* denied?]0;title?here\n" in r.stderr
    assert b"\x1b" not in r.stderr
    assert b"plix: (69) TFTP: Access Violation" in r.stderr


def test_oversized_block_size_answer_is_rejected(run_plix, scripted_tftp):
    server = scripted_tftp(lambda s: s.send(t.oack(blksize=1024)))
    r = run_plix(["-sS", server.url("f")])
    assert r.returncode == 71, r
    assert (b"plix: (71) server requested blksize larger than allocated "
            b"(1024)") in r.stderr


@pytest.mark.parametrize("blksize, payload", [(None, 513), (None, 65000),
                                              (100, 101)])
def test_data_longer_than_the_block_size_fails(run_plix, scripted_tftp,
                                               blksize, payload):
    def script(s):
        if blksize:
            s.send(t.oack(blksize=blksize))
            s.recv()
        s.send(t.data(1, content(payload)))
        s.recv()
    server = scripted_tftp(script)
    r = run_plix(["-sS", server.url("f")])
    assert r.returncode == 71, r
    assert (b"plix: (71) Received a DATA packet longer than the block size "
            b"%d allows" % (blksize or 512)) in r.stderr
    assert r.stdout == b""
    server.join()
    # The server is told, instead of getting an ACK for a cut block.
    assert server.packets[-1] == t.error(4, b"Illegal TFTP operation")
