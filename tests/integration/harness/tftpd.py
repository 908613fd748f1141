"""TFTP servers for the integration tests, both on a free 127.0.0.1 UDP port.

TftpdServer      the Debian tftpd-hpa server (in.tftpd) in the foreground,
                 serving and accepting files in its own root directory
ScriptedTftpServer
                 an in-process server that runs a script function against
                 the first request it gets, answering from a transfer port
                 of its own (as real servers do) and recording every
                 datagram, for exact-byte cases: option acknowledgements,
                 errors, duplicated, lost and foreign packets, time-outs

Packet helpers (data, ack, error, oack, opcode, block) build and read the
packets of RFC 1350 and RFC 2347.
"""

import os
import pwd
import socket
import struct
import threading
import time
from pathlib import Path

from .ports import free_udp_port
from .server_process import ServerProcess

TFTPD = "/usr/sbin/in.tftpd"

RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6


def data(block, payload=b""):
    return struct.pack("!HH", DATA, block & 0xFFFF) + payload


def ack(block):
    return struct.pack("!HH", ACK, block & 0xFFFF)


def error(code, text=b"", terminate=True):
    return struct.pack("!HH", ERROR, code) + text + (b"\0" if terminate else b"")


def oack(**options):
    return struct.pack("!H", OACK) + b"".join(
        name.encode() + b"\0" + str(value).encode() + b"\0"
        for name, value in options.items())


def opcode(packet):
    return struct.unpack("!H", packet[:2])[0] if len(packet) >= 2 else None


def block(packet):
    return struct.unpack("!H", packet[2:4])[0] if len(packet) >= 4 else None


def parse_request(packet):
    """(opcode, file name, mode, {option: value}) of an RRQ or WRQ."""
    fields = packet[2:].split(b"\0")
    if fields and fields[-1] == b"":
        fields.pop()
    name, mode, rest = fields[0], fields[1], fields[2:]
    options = {rest[i].decode().lower(): rest[i + 1].decode()
               for i in range(0, len(rest) - 1, 2)}
    return opcode(packet), name, mode, options


def _udp_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    return sock


def tftp_ready(port, timeout=0.3):
    """A readiness check: a read request for a file that does not exist
    must be answered (with an ERROR packet)."""
    def check():
        with _udp_socket() as sock:
            sock.settimeout(timeout)
            sock.sendto(struct.pack("!H", RRQ) + b"ready-probe\0octet\0",
                        ("127.0.0.1", port))
            try:
                reply, _ = sock.recvfrom(1024)
            except OSError:
                return False
            return opcode(reply) == ERROR
    return check


class TftpdServer(ServerProcess):
    """in.tftpd in the foreground on 127.0.0.1, confined to `root` (created
    under `base`), allowing uploads of new files. Needs root for its chroot
    (the fixture skips otherwise)."""

    def __init__(self, base, *, max_blocksize=None):
        base = Path(base)
        self.root = base / "root"
        self.root.mkdir(parents=True, exist_ok=True)
        self.port = free_udp_port()
        user = pwd.getpwuid(os.geteuid()).pw_name
        argv = [TFTPD, "-L", "-a", f"127.0.0.1:{self.port}", "-s", self.root,
                "-c", "-p", "-u", user, "-v"]
        if max_blocksize:
            argv += ["-B", str(max_blocksize)]
        super().__init__("tftpd", argv, workdir=base,
                         ready=tftp_ready(self.port))

    def url(self, path):
        return f"tftp://127.0.0.1:{self.port}/{path.lstrip('/')}"


class TftpSession:
    """The server side of one transfer, handed to a script function."""

    def __init__(self, server, request, client):
        self.server = server
        self.request = request
        self.client = client
        self.transfer = _udp_socket()
        self.foreign = _udp_socket()

    def send(self, packet):
        """Sends from the transfer port."""
        self.transfer.sendto(packet, self.client)

    def send_foreign(self, packet):
        """Sends from a port that is no part of the transfer."""
        self.foreign.sendto(packet, self.client)

    def recv(self, timeout=3.0, sock=None):
        """The next datagram to the transfer port (recorded), or None."""
        sock = sock or self.transfer
        sock.settimeout(timeout)
        try:
            packet, _ = sock.recvfrom(70000)
        except OSError:
            return None
        if sock is self.transfer:
            self.server.packets.append(packet)
        return packet

    def recv_foreign(self, timeout=2.0):
        """What the client told the foreign port, or None."""
        return self.recv(timeout, self.foreign)

    def recv_request(self, timeout):
        """A repeat of the request on the listening port, or None."""
        sock = self.server.listener
        sock.settimeout(timeout)
        try:
            packet, _ = sock.recvfrom(70000)
        except OSError:
            return None
        self.server.packets.append(packet)
        return packet

    def serve(self, body, blksize=512, first=1, duplicate=False,
              drop_acks=()):
        """Sends `body` in DATA blocks and waits for each ACK, resending
        only on silence (5 tries; repeated ACKs of earlier blocks are
        skipped, not answered). `duplicate` sends every block twice; the
        blocks in `drop_acks` ignore their first ACK, as if it was lost."""
        number, offset = first, 0
        dropped = set()
        while True:
            chunk = body[offset:offset + blksize]
            packet = data(number, chunk)
            for _ in range(5):
                self.send(packet)
                if duplicate:
                    self.send(packet)
                lose = number in drop_acks and number not in dropped
                dropped.add(number)
                if self._await_ack(number, lose):
                    break
            else:
                return False
            offset += len(chunk)
            number += 1
            if len(chunk) < blksize:
                return True

    def _await_ack(self, number, ignore_first):
        """True once ack(number) arrives, False after 2 s of silence (4 s
        while waiting for the client to repeat an ignored ACK)."""
        ignored = False
        while True:
            reply = self.recv(4.0 if ignored else 2.0)
            if reply is None:
                return False
            if reply == ack(number):
                if ignore_first and not ignored:
                    ignored = True
                    continue
                return True

    def close(self):
        self.transfer.close()
        self.foreign.close()


class ScriptedTftpServer:
    """Runs script(session) on its own thread for the first request that
    arrives (within 10 s). packets holds every datagram received, the
    request first; errors holds exceptions the script raised."""

    def __init__(self, script):
        self.script = script
        self.listener = _udp_socket()
        self.port = self.listener.getsockname()[1]
        self.packets = []
        self.errors = []
        self.session = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def url(self, path):
        return f"tftp://127.0.0.1:{self.port}/{path.lstrip('/')}"

    def _run(self):
        self.listener.settimeout(10.0)
        try:
            request, client = self.listener.recvfrom(70000)
        except OSError:
            return
        self.packets.append(request)
        self.session = TftpSession(self, request, client)
        try:
            self.script(self.session)
        except Exception as exc:  # reported by the test through errors
            self.errors.append(exc)

    def join(self, timeout=30.0):
        """Waits (bounded) for the script to end."""
        deadline = time.monotonic() + timeout
        self.thread.join(max(0.0, deadline - time.monotonic()))
        return not self.thread.is_alive()

    def stop(self):
        self.join(15.0)
        if self.session:
            self.session.close()
        self.listener.close()
