#!/usr/bin/python3
"""Name-lookup benchmark: 100 transfers under the multi interface, each
needing a lookup from dnsmasq, against the same transfers with --resolve
entries (no lookup at all).

dnsmasq (Debian's) answers name0..name99 with 127.0.0.1 on a free loopback
port; nginx serves a 1 KiB file on another. names_client starts all 100
transfers at once and reports the wall time of the whole run; each round
runs both modes, alternating which goes first. The report shows the median
transfers per second of each mode and the median of the per-round ratio
(lookups / --resolve) beside the target, for the default address family
(an A and an AAAA query per name) and for IPv4 only (one A query per
name). Beside them, the time the same lookups take on a bare c-ares
channel of lookup_loop with nothing else going on: what dnsmasq and
c-ares alone need, the part of a run that transfers can overlap at best.
Nothing is asserted: the exit status is 0 unless the harness itself
cannot run.

Environment:
  PLIX_BENCH_ROUNDS    rounds (default 15)
  PLIX_BENCH_QUICK=1   smoke run: 3 rounds
Usage: run.py [--build-dir DIR]   (default: the repository's build/)
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True
sys.path.insert(0, str(REPO / "tests" / "integration" / "harness"))
sys.path.insert(0, str(REPO / "bench" / "http"))
from ports import free_tcp_port  # noqa: E402
from server_process import ServerProcess, render_template  # noqa: E402

NGINX = "/usr/sbin/nginx"
DNSMASQ = "/usr/sbin/dnsmasq"
TRANSFERS = 100
RATIO_TARGET = 0.8

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid @BASE@/nginx.pid;
error_log @BASE@/error.log warn;
events { worker_connections 512; }
http {
    default_type application/octet-stream;
    client_body_temp_path @BASE@/temp/body;
    proxy_temp_path @BASE@/temp/proxy;
    fastcgi_temp_path @BASE@/temp/fastcgi;
    uwsgi_temp_path @BASE@/temp/uwsgi;
    scgi_temp_path @BASE@/temp/scgi;
    access_log off;
    server {
        listen 127.0.0.1:@PORT@;
        root @DOCROOT@;
    }
}
"""


def udp_and_tcp_port():
    import socket
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind(("127.0.0.1", port))
                except OSError:
                    continue
        return port
    raise RuntimeError("no port free for UDP and TCP")


def dns_ready(port):
    import socket
    import struct
    query = (struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
             + b"\x05name0\x00" + struct.pack(">HH", 1, 1))

    def check():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(0.2)
            try:
                sock.sendto(query, ("127.0.0.1", port))
                return sock.recvfrom(512)[0][:2] == b"\x42\x42"
            except OSError:
                return False
    return check


def http_ready(port):
    import socket

    def check():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1.0) as sock:
                sock.sendall(b"GET /f HTTP/1.0\r\n\r\n")
                return sock.recv(64).startswith(b"HTTP/1.1 200")
        except OSError:
            return False
    return check


def run_client(client, args):
    done = subprocess.run([str(client), *args], capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"names_client failed: {done}")
    seconds, failures = done.stdout.split()
    if int(failures):
        raise RuntimeError(f"{failures.decode()} transfers failed: {done}")
    return TRANSFERS / float(seconds)


def run_lookup_loop(loop, servers, family):
    done = subprocess.run([str(loop), servers, family, str(TRANSFERS)],
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"lookup_loop failed: {done}")
    seconds, failures = done.stdout.split()
    if int(failures):
        raise RuntimeError(f"{failures.decode()} lookups failed: {done}")
    return float(seconds) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    quick = os.environ.get("PLIX_BENCH_QUICK", "") not in ("", "0")
    rounds = int(os.environ.get("PLIX_BENCH_ROUNDS", "3" if quick else "15"))
    client = build_dir / "bench" / "resolver" / "names_client"
    loop = build_dir / "bench" / "resolver" / "lookup_loop"
    for path in (client, NGINX, DNSMASQ):
        if not os.access(path, os.X_OK):
            print(f"resolver bench: {path} is missing", file=sys.stderr)
            return 1
    version = subprocess.run([str(build_dir / "tool" / "plix"), "-V"],
                             capture_output=True).stdout.decode()
    if "AsynchDNS" not in version:
        print("resolver bench: skipped, built with the synchronous resolver")
        return 0
    if not os.access(loop, os.X_OK):
        print(f"resolver bench: {loop} is missing", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory(prefix="plix-bench-dns-") as tmp:
        base = Path(tmp)
        docroot = base / "docroot"
        docroot.mkdir()
        (docroot / "f").write_bytes(b"x" * 1024)
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (base / "temp" / sub).mkdir(parents=True)
        http_port = free_tcp_port()
        conf = base / "nginx.conf"
        conf.write_text(render_template(NGINX_CONF, BASE=base, PORT=http_port,
                                        DOCROOT=docroot))
        nginx = ServerProcess("nginx", [NGINX, "-p", base, "-c", conf,
                                        "-e", base / "error.log"],
                              workdir=base, ready=http_ready(http_port),
                              start_timeout=10.0)
        dns_port = udp_and_tcp_port()
        argv = [DNSMASQ, "--no-daemon", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", f"--port={dns_port}",
                "--listen-address=127.0.0.1", "--bind-interfaces",
                f"--pid-file={base / 'dnsmasq.pid'}"]
        if os.geteuid() == 0:
            argv.append("--user=root")
        argv += [f"--address=/name{i}/127.0.0.1" for i in range(TRANSFERS)]
        dnsmasq = ServerProcess("dnsmasq", argv, workdir=base,
                                ready=dns_ready(dns_port), start_timeout=10.0)
        nginx.start()
        try:
            dnsmasq.start()
            try:
                common = ["--dns-servers", f"127.0.0.1:{dns_port}",
                          str(http_port), "f", str(TRANSFERS)]
                results = {}
                bounds = {}
                for family, extra in (("any family", []), ("IPv4 only", ["--ipv4"])):
                    lookup_args = extra + common
                    # --resolve runs keep the DNS server set: a missing
                    # entry would show as failures, never as a lookup
                    # elsewhere.
                    resolve_args = ["--resolve"] + lookup_args
                    lookups, pinned, ratios = [], [], []
                    for n in range(rounds):
                        if n % 2:
                            b = run_client(client, resolve_args)
                            a = run_client(client, lookup_args)
                        else:
                            a = run_client(client, lookup_args)
                            b = run_client(client, resolve_args)
                        lookups.append(a)
                        pinned.append(b)
                        ratios.append(a / b)
                    results[family] = (lookups, pinned, ratios)
                    bounds[family] = statistics.median(
                        run_lookup_loop(loop, f"127.0.0.1:{dns_port}",
                                        "ipv4" if extra else "any")
                        for _ in range(rounds))
            finally:
                dnsmasq.stop()
        finally:
            nginx.stop()

    print(f"resolver: {TRANSFERS} transfers under multi, {rounds} rounds (medians)")
    for family, (lookups, pinned, ratios) in results.items():
        ratio = statistics.median(ratios)
        verdict = "ok" if ratio >= RATIO_TARGET else "BELOW TARGET"
        print(f"  {family}:")
        print(f"    lookups from dnsmasq   {statistics.median(lookups):10.0f} transfers/s")
        print(f"    --resolve entries      {statistics.median(pinned):10.0f} transfers/s")
        print(f"    ratio lookups/resolve  {ratio:10.2f}   "
              f"(target >= {RATIO_TARGET}: {verdict})")
        print(f"    run with lookups       {1000 * TRANSFERS / statistics.median(lookups):10.2f} ms,"
              f" with --resolve {1000 * TRANSFERS / statistics.median(pinned):.2f} ms")
        print(f"    bare c-ares lookups    {bounds[family]:10.2f} ms   "
              "(dnsmasq and c-ares alone, nothing else going on)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
