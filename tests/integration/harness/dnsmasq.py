"""DNS servers on loopback for the name-resolution tests.

DnsmasqServer runs Debian's dnsmasq in the foreground on a free 127.0.0.1
UDP port, with no upstream servers, no hosts file and no other
configuration: it answers the names it is given (each an --address entry,
so the name and its subdomains) and NXDOMAIN for every other name.

SilentDnsServer is a bound UDP socket that never answers, for lookups that
must hang until their time limit.

Both give `servers`, the text for --dns-servers / PLIXOPT_DNS_SERVERS.
"""

import os
import socket
import struct
from pathlib import Path

from .debian import ensure_package
from .ports import free_udp_port
from .server_process import ServerProcess

DNSMASQ_PACKAGE = "dnsmasq"
DNSMASQ_BINARY = "/usr/sbin/dnsmasq"
# Asked while waiting for the server to start; left out of queries().
PROBE_NAME = "ready.probe"


def udp_and_tcp_port():
    """A port free for UDP and for TCP on 127.0.0.1 (dnsmasq takes both)."""
    for _ in range(50):
        port = free_udp_port()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            try:
                sock.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no port free for both UDP and TCP")


def dns_query(name, qtype=1, query_id=0x4242):
    """A minimal DNS query message (recursion desired) for `name`."""
    header = struct.pack(">HHHHHH", query_id, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(part)]) + part.encode()
                      for part in name.split(".") if part)
    return header + labels + b"\0" + struct.pack(">HH", qtype, 1)


def udp_dns_ready(port, name):
    def check():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(0.2)
            try:
                sock.sendto(dns_query(name), ("127.0.0.1", port))
                reply, _ = sock.recvfrom(512)
            except OSError:
                return False
            return reply[:2] == b"\x42\x42"
    return check


class DnsmasqServer(ServerProcess):
    def __init__(self, base_dir, names, address="127.0.0.1", **kwargs):
        ensure_package(DNSMASQ_PACKAGE, DNSMASQ_BINARY)
        self.base = Path(base_dir)
        self.base.mkdir(parents=True, exist_ok=True)
        self.port = udp_and_tcp_port()
        self.names = list(names)
        argv = [DNSMASQ_BINARY, "--no-daemon", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", f"--port={self.port}",
                "--listen-address=127.0.0.1", "--bind-interfaces",
                f"--pid-file={self.base / 'dnsmasq.pid'}", "--log-queries"]
        if os.geteuid() == 0:
            argv.append("--user=root")
        argv += [f"--address=/{name}/{address}" for name in self.names]
        super().__init__("dnsmasq", argv, workdir=self.base,
                         ready=udp_dns_ready(self.port, PROBE_NAME),
                         **kwargs)

    @property
    def servers(self):
        return f"127.0.0.1:{self.port}"

    def queries(self):
        """The names dnsmasq logged queries for, in order."""
        names = []
        for line in self.log_path.read_text("utf-8", "replace").splitlines():
            words = line.split()
            if (len(words) >= 4 and words[1].startswith("query[")
                    and words[2] != PROBE_NAME):
                names.append(words[2])
        return names


class SilentDnsServer:
    """A UDP socket on 127.0.0.1 that takes queries and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    @property
    def servers(self):
        return f"127.0.0.1:{self.port}"

    def received(self):
        """How many queries have arrived so far (they are consumed)."""
        self.sock.setblocking(False)
        count = 0
        while True:
            try:
                self.sock.recv(512)
            except BlockingIOError:
                return count
            count += 1

    def close(self):
        self.sock.close()
