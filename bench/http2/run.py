#!/usr/bin/python3
"""HTTP/2 benchmark: plix and our multi-interface client next to h2load.

nginx (Debian's nginx-light) serves HTTP/2 over TLS (TLS 1.3, one cipher
suite for every client) with a self-signed certificate made at run time
with the openssl program, on free 127.0.0.1 ports, from a temporary
directory holding a large sparse file and a 1 KiB file. Every round runs,
side by side:

  (1) the large file over one stream: h2load -c1 -m1 -n1 (the reference of
      the ratios), plix --http2 and plix --http1.1, both -k -o /dev/null;
  (2) REQUESTS GETs of 1 KiB over one connection with 100 streams at once:
      h2load -c1 -m100 -nREQUESTS (the reference) and h2_client
      (bench/http2/h2_client.c, on the multi interface).

Every run goes through rusage_exec (bench/http), which reports wall time,
user+sys CPU and peak RSS. Each run's output proves it did the work: the
bytes received in (1), the requests that succeeded in (2); a run that falls
short counts as failed. The warm-up run of each client goes to a second
server block of the same nginx that logs every request with its connection
number: the report shows how many connections each client used there. The
report gives medians over the rounds and the medians of the ratios taken
round by round, with the targets. Nothing is asserted: the exit status is 0
unless the harness cannot run (tools not built, nginx, h2load or openssl
missing, nginx not starting).

Environment:
  PLIX_BENCH_ROUNDS    rounds (default 5)
  PLIX_BENCH_QUICK=1   smoke run: 1 round, 256 MiB, 2,000 requests
  PLIX_BENCH_SIZE_MIB  size of the large file in MiB (default 1024)
  PLIX_BIN             the plix program (default BUILD_DIR/tool/plix)
Usage: run.py [--build-dir DIR]   (default: the repository's build/)
"""

import argparse
import importlib.util
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True
# The HTTP benchmark's runner and statistics, loaded under a name of their
# own (the integration harness has a module "run" too).
_spec = importlib.util.spec_from_file_location(
    "http_bench", REPO / "bench" / "http" / "run.py")
http_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(http_bench)
from ports import free_tcp_port  # noqa: E402  (path set by http_bench)
from server_process import (ServerProcess, ServerStartError,  # noqa: E402
                            render_template)

HarnessError, Runner = http_bench.HarnessError, http_bench.Runner
clean_env, ensure_package, env_int = (http_bench.clean_env,
                                      http_bench.ensure_package,
                                      http_bench.env_int)
fmt, median, ratios, verdict = (http_bench.fmt, http_bench.median,
                                http_bench.ratios, http_bench.verdict)

H2LOAD = "/usr/bin/h2load"
OPENSSL = "/usr/bin/openssl"
SMALL_SIZE = 1024
STREAMS = 100

# Targets, printed beside the figures.
BULK_TARGET = 1.10         # (1) plix over h2: wall and CPU / h2load's
RATE_TARGET = 0.80         # (2) h2_client's request rate / h2load's
CPU_PER_REQ_TARGET = 1.50  # (2) h2_client's CPU per request / h2load's

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid @BASE@/nginx.pid;
error_log @BASE@/error.log warn;

events {
    worker_connections 64;
}

http {
    types {
        application/octet-stream bin;
    }
    default_type application/octet-stream;
    client_body_temp_path @BASE@/temp/body;
    proxy_temp_path @BASE@/temp/proxy;
    fastcgi_temp_path @BASE@/temp/fastcgi;
    uwsgi_temp_path @BASE@/temp/uwsgi;
    scgi_temp_path @BASE@/temp/scgi;

    access_log off;
    log_format connection '$connection $status';
    sendfile on;
    keepalive_timeout 30s;
    # Also the number of requests one HTTP/2 connection may carry.
    keepalive_requests 1000000;
    http2_max_concurrent_streams 128;
    server_tokens off;

    ssl_certificate @BASE@/cert.pem;
    ssl_certificate_key @BASE@/key.pem;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    ssl_session_tickets off;

    server {
        listen 127.0.0.1:@PORT@ ssl http2;
        server_name localhost;
        root @DOCROOT@;
    }

    # The warm-up runs: every request logged with its connection number.
    server {
        listen 127.0.0.1:@CHECK_PORT@ ssl http2;
        server_name localhost;
        root @DOCROOT@;
        access_log @BASE@/check.log connection;
    }
}
"""


# -- measuring ----------------------------------------------------------------

class Client:
    """One program in one case: argv for a port, and a check of its output
    that gives None when the run did the whole work, else why not."""

    def __init__(self, name, make_argv, check, reference=False):
        self.name = name
        self.make_argv = make_argv
        self.check = check
        self.reference = reference
        self.samples = []    # one per round, None when the round failed
        self.dropped = None  # why the client left the case
        self.connections = None  # distinct connections in the warm-up run

    def good(self):
        return [s for s in self.samples if s is not None]


class Case:
    def __init__(self, title, clients, timeout, units):
        self.title = title
        self.clients = clients
        self.timeout = timeout
        self.units = units   # bytes in (1), requests in (2)

    def reference(self):
        return next(c for c in self.clients if c.reference)

    def active(self):
        return [c for c in self.clients if c.dropped is None]


class OutputRunner:
    """Runs a client through rusage_exec with its standard output kept in a
    file (rusage_exec's own output file takes only the figures)."""

    def __init__(self, runner, workdir):
        self.runner = runner
        self.out = workdir / "client.out"

    def run(self, client, port, timeout):
        argv = client.make_argv(port)
        self.out.unlink(missing_ok=True)
        sample = self.runner.run(
            ["sh", "-c", 'exec "$0" "$@" > ' + str(self.out),
             *map(str, argv)], timeout)
        text = (self.out.read_text("utf-8", "replace")
                if self.out.exists() else "")
        if sample.ok:
            why = client.check(text)
            if why is not None:
                sample.ok, sample.note = False, why
        return sample


def count_connections(log, start):
    """Distinct connection numbers in the check log past offset `start`."""
    with open(log, "rb") as f:
        f.seek(start)
        lines = f.read().decode("ascii", "replace").splitlines()
    return len({line.split()[0] for line in lines if line.strip()})


def warm_up(runner, case, check_port, log):
    """Runs each client once against the logging server block: drops those
    that fail, keeps how many connections the others used."""
    for client in case.clients:
        start = log.stat().st_size if log.exists() else 0
        sample = runner.run(client, check_port, case.timeout)
        if not sample.ok:
            client.dropped = sample.note
            print(f"-- {case.title}: {client.name} FAILED in the warm-up run, "
                  f"left out: {sample.note}", flush=True)
            continue
        time.sleep(0.05)  # nginx logs a request as it finishes it
        client.connections = count_connections(log, start) if log.exists() \
            else None
    if case.reference().dropped is not None:
        raise HarnessError(f"the reference client failed: "
                           f"{case.reference().dropped}")


def run_round(runner, case, port, round_index):
    clients = case.active()
    shift = round_index % len(clients)
    for client in clients[shift:] + clients[:shift]:
        sample = runner.run(client, port, case.timeout)
        client.samples.append(sample if sample.ok else None)
        if not sample.ok:
            print(f"-- {case.title}, round {round_index + 1}: {client.name} "
                  f"FAILED: {sample.note}", flush=True)


# -- output checks ------------------------------------------------------------

def h2load_check(requests, data_bytes):
    """h2load's summary: every request succeeded with a 2xx and the DATA
    came to data_bytes."""
    def check(text):
        done = re.search(r"requests: (\d+) total, \d+ started, \d+ done, "
                         r"(\d+) succeeded", text)
        codes = re.search(r"status codes: (\d+) 2xx", text)
        data = re.search(r"traffic: .*, \S+ \((\d+)\) data", text)
        if not (done and codes and data):
            return "no summary in h2load's output"
        if int(done.group(2)) != requests or int(codes.group(1)) != requests:
            return (f"{done.group(2)} of {requests} requests succeeded, "
                    f"{codes.group(1)} with 2xx")
        if int(data.group(1)) != data_bytes:
            return f"{data.group(1)} bytes of data, not {data_bytes}"
        return None
    return check


def plix_check(size, version):
    """plix's -w line: the body size and the HTTP version it spoke."""
    def check(text):
        found = re.search(r"^(\d+) (\S+)$", text.strip())
        if not found:
            return f"unexpected output: {text.strip()[-200:]!r}"
        if int(found.group(1)) != size:
            return f"{found.group(1)} bytes received, not {size}"
        if found.group(2) != version:
            return f"spoke HTTP/{found.group(2)}, not HTTP/{version}"
        return None
    return check


def h2_client_check(requests):
    def check(text):
        found = re.search(r"requests (\d+) bytes (\d+) connections (\d+)", text)
        if not found:
            return f"unexpected output: {text.strip()[-200:]!r}"
        if int(found.group(1)) != requests:
            return f"{found.group(1)} of {requests} requests"
        if int(found.group(2)) != requests * SMALL_SIZE:
            return f"{found.group(2)} bytes, not {requests * SMALL_SIZE}"
        if int(found.group(3)) != 1:
            return f"{found.group(3)} connections made, not 1"
        return None
    return check


# -- report -------------------------------------------------------------------

def connections_note(client):
    return "-" if client.connections is None else str(client.connections)


def print_bulk(case, size_mib):
    ref = case.reference()
    print(f"\n{case.title}")
    print(f"  {'client':<24}{'wall s':>9}{'CPU s':>9}{'RSS KiB':>10}"
          f"{'MiB/s':>9}{'wall/ref':>10}{'CPU/ref':>9}{'conns':>7}"
          f"{'runs':>6}")
    for client in case.clients:
        if client.dropped is not None:
            print(f"  {client.name:<24}left out: {client.dropped}")
            continue
        good = client.good()
        wall = median([s.wall for s in good])
        print(f"  {client.name:<24}{fmt(wall, '.3f', 9)}"
              f"{fmt(median([s.cpu for s in good]), '.3f', 9)}"
              f"{fmt(median([s.rss_kib for s in good]), '.0f', 10)}"
              f"{fmt(size_mib / wall if wall else None, '.0f', 9)}"
              f"{fmt(median(ratios(client, ref, 'wall')), '.2f', 10)}"
              f"{fmt(median(ratios(client, ref, 'cpu')), '.2f', 9)}"
              f"{connections_note(client):>7}{len(good):>6}")


def print_requests(case):
    ref = case.reference()
    print(f"\n{case.title}")
    print(f"  {'client':<24}{'wall s':>9}{'CPU s':>9}{'RSS KiB':>10}"
          f"{'req/s':>9}{'CPU/req us':>11}{'rate/ref':>10}{'CPU/ref':>9}"
          f"{'conns':>7}{'runs':>6}")
    for client in case.clients:
        if client.dropped is not None:
            print(f"  {client.name:<24}left out: {client.dropped}")
            continue
        good = client.good()
        wall = median([s.wall for s in good])
        cpu = median([s.cpu for s in good])
        # Both sides make the same number of requests: the rate ratio is
        # the inverse of the wall ratio, the CPU-per-request ratio the CPU
        # ratio, round by round.
        rate = [1.0 / r for r in ratios(client, ref, "wall") if r > 0]
        print(f"  {client.name:<24}{fmt(wall, '.3f', 9)}{fmt(cpu, '.3f', 9)}"
              f"{fmt(median([s.rss_kib for s in good]), '.0f', 10)}"
              f"{fmt(case.units / wall if wall else None, '.0f', 9)}"
              f"{fmt(cpu * 1e6 / case.units if cpu else None, '.1f', 11)}"
              f"{fmt(median(rate), '.2f', 10)}"
              f"{fmt(median(ratios(client, ref, 'cpu')), '.2f', 9)}"
              f"{connections_note(client):>7}{len(good):>6}")


def find(case, name):
    for client in case.clients:
        if client.name == name and client.dropped is None and client.good():
            return client
    return None


def print_targets(bulk, many):
    print("\nTargets")
    ref = bulk.reference()
    h2 = find(bulk, "plix --http2")
    wall = median(ratios(h2, ref, "wall")) if h2 else None
    cpu = median(ratios(h2, ref, "cpu")) if h2 else None
    print(f"  (1) plix over h2, wall / h2load  <= {BULK_TARGET:.2f}: "
          f"{fmt(wall, '.2f', 0)} ({verdict(wall, BULK_TARGET)})")
    print(f"  (1) plix over h2, CPU / h2load   <= {BULK_TARGET:.2f}: "
          f"{fmt(cpu, '.2f', 0)} ({verdict(cpu, BULK_TARGET)})")
    h1 = find(bulk, "plix --http1.1")
    if h1:
        # For scale: what the HTTP/2 framing costs h2load over a plain
        # HTTP/1.1 download by the same server.
        over = median([1.0 / r for r in ratios(h1, ref, "cpu") if r > 0])
        print(f"      (h2load CPU / plix over HTTP/1.1 CPU: "
              f"{fmt(over, '.2f', 0)})")
    mref = many.reference()
    ours = find(many, "h2_client")
    rate = (median([1.0 / r for r in ratios(ours, mref, "wall") if r > 0])
            if ours else None)
    cpu = median(ratios(ours, mref, "cpu")) if ours else None
    print(f"  (2) h2_client rate / h2load      >= {RATE_TARGET:.2f}: "
          f"{fmt(rate, '.2f', 0)} ({verdict(rate, RATE_TARGET, False)})")
    print(f"  (2) h2_client CPU/req / h2load   <= {CPU_PER_REQ_TARGET:.2f}: "
          f"{fmt(cpu, '.2f', 0)} ({verdict(cpu, CPU_PER_REQ_TARGET)})")
    conns = ours.connections if ours else None
    print(f"  (2) h2_client over one connection: "
          f"{'-' if conns is None else conns} connection(s) in nginx's log "
          f"({'met' if conns == 1 else 'NOT met' if conns else 'no figure'})")


# -- set-up -------------------------------------------------------------------

def tls_ready(port):
    """A readiness check: the TLS handshake completes and settles on h2."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])

    def check():
        try:
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=1.0) as sock:
                with context.wrap_socket(sock) as tls:
                    return tls.selected_alpn_protocol() == "h2"
        except (OSError, ssl.SSLError):
            return False
    return check


def make_certificate(base):
    proc = subprocess.run(
        [OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
         "-keyout", base / "key.pem", "-out", base / "cert.pem",
         "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, timeout=60, check=False)
    if proc.returncode != 0:
        raise HarnessError("openssl could not make the certificate: "
                           + proc.stdout.decode("utf-8", "replace")[-300:])


def two_ports():
    first = free_tcp_port()
    for _ in range(20):
        second = free_tcp_port()
        if second != first:
            return first, second
    raise HarnessError("no second free port")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()

    quick = os.environ.get("PLIX_BENCH_QUICK", "") not in ("", "0")
    rounds = env_int("PLIX_BENCH_ROUNDS", 1 if quick else 5)
    size_mib = env_int("PLIX_BENCH_SIZE_MIB", 256 if quick else 1024)
    requests = 2000 if quick else 10000

    rusage_exec = http_bench.tool_path(build_dir, "rusage_exec")
    h2_client = build_dir / "bench" / "http2" / "h2_client"
    if not os.access(h2_client, os.X_OK):
        raise HarnessError(f"{h2_client} is not built")
    plix = Path(os.environ.get("PLIX_BIN") or build_dir / "tool" / "plix")
    if not os.access(plix, os.X_OK):
        raise HarnessError(f"plix is not built at {plix}")
    if not ensure_package("nginx-light", http_bench.NGINX):
        raise HarnessError("nginx is needed to serve the files")
    if not ensure_package("nghttp2-client", H2LOAD):
        raise HarnessError("h2load (nghttp2-client) is the reference")
    if not ensure_package("openssl", OPENSSL):
        raise HarnessError("openssl makes the server's certificate")

    base = Path(tempfile.mkdtemp(prefix="plix-bench-http2-"))
    server = None
    try:
        docroot = base / "docroot"
        docroot.mkdir()
        home = base / "home"
        home.mkdir()
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (base / "temp" / sub).mkdir(parents=True)
        with open(docroot / "big.bin", "wb") as f:
            f.truncate(size_mib << 20)  # sparse: served from the page cache
        (docroot / "small.bin").write_bytes(
            bytes(range(256)) * (SMALL_SIZE // 256))
        make_certificate(base)

        port, check_port = two_ports()
        conf = base / "nginx.conf"
        conf.write_text(render_template(NGINX_CONF, BASE=base, PORT=port,
                                        CHECK_PORT=check_port,
                                        DOCROOT=docroot))
        server = ServerProcess(
            "nginx", [http_bench.NGINX, "-p", base, "-c", conf,
                      "-e", base / "error.log"],
            workdir=base, ready=tls_ready(port), start_timeout=10.0)
        server.start()
        log = base / "check.log"

        def url(p, path):
            return f"https://127.0.0.1:{p}{path}"

        size = size_mib << 20
        bulk_clients = [
            Client("h2load -c1 -m1 -n1",
                   lambda p: [H2LOAD, "-c1", "-m1", "-n1", url(p, "/big.bin")],
                   h2load_check(1, size), reference=True),
        ]
        for flag, version in (("--http2", "2"), ("--http1.1", "1.1")):
            bulk_clients.append(Client(
                f"plix {flag}",
                lambda p, flag=flag: [plix, "-sSk", flag, "-o", "/dev/null",
                                      "-w", "%{size_download} "
                                      "%{http_version}\\n",
                                      url(p, "/big.bin")],
                plix_check(size, version)))
        many_clients = [
            Client(f"h2load -c1 -m{STREAMS}",
                   lambda p: [H2LOAD, "-c1", f"-m{STREAMS}", f"-n{requests}",
                              url(p, "/small.bin")],
                   h2load_check(requests, requests * SMALL_SIZE),
                   reference=True),
            Client("h2_client",
                   lambda p: [h2_client, url(p, "/small.bin"), requests,
                              STREAMS],
                   h2_client_check(requests)),
        ]
        # A client slower than 20 MiB/s is cut off, so that a full run
        # stays within minutes whatever plix does.
        bulk = Case(f"(1) {size_mib} MiB over one stream, to /dev/null",
                    bulk_clients, timeout=max(20.0, size_mib / 20),
                    units=size)
        many = Case(f"(2) {requests} GETs of {SMALL_SIZE} B, {STREAMS} "
                    "streams at once over one connection", many_clients,
                    timeout=60.0, units=requests)

        runner = OutputRunner(Runner(rusage_exec, base, clean_env(home)),
                              base)
        print(f"== HTTP/2 benchmark: nginx on 127.0.0.1:{port} (h2 over TLS "
              f"1.3, TLS_AES_128_GCM_SHA256), {rounds} round(s)", flush=True)
        started = time.monotonic()
        cases = (bulk, many)
        for case in cases:
            warm_up(runner, case, check_port, log)
        for r in range(rounds):
            for case in cases:
                run_round(runner, case, port, r)
            print(f"-- round {r + 1}/{rounds} done "
                  f"({time.monotonic() - started:.0f} s)", flush=True)

        print_bulk(bulk, size_mib)
        print_requests(many)
        print("\n  ratios: medians of the per-round ratios to each case's "
              "first client (h2load); conns: connections of the warm-up run "
              "in nginx's log")
        print_targets(bulk, many)
        return 0
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    # SIGTERM unwinds like an exception, so that nginx is still stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main())
    except (HarnessError, ServerStartError) as err:
        print(f"bench/http2: cannot run: {err}", file=sys.stderr)
        sys.exit(2)
    except KeyboardInterrupt:
        sys.exit(130)
