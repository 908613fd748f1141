#!/usr/bin/python3
"""HTTP download benchmark: plix next to wget and our limit client.

nginx (Debian's nginx-light, sendfile on) serves, on a free 127.0.0.1 port,
a large sparse file and 1,000 files of 1 KiB from a temporary directory.
Every round runs, side by side:

  (1) the large file to /dev/null: plix -s -o /dev/null, wget -q -O
      /dev/null, limit_client dropping the body, limit_client writing it to
      /dev/null (the reference of the ratios);
  (2) the 1,000 small files over one connection: plix with a URL range,
      wget -i LIST, limit_client's keep-alive mode (the reference);
  (3) memory references: plix on a 1 MiB file (to see whether peak RSS
      grows with the file size) and openssl_baseline.

Each run goes through rusage_exec, which reports wall time, user+sys CPU
and peak RSS of the child. The report shows medians over the rounds and
the medians of the ratios taken round by round, with the targets beside
them. Nothing is asserted: the exit status is 0 unless the harness itself
cannot run (tools not built, nginx missing or not starting).

Environment:
  PLIX_BENCH_ROUNDS    rounds (default 5)
  PLIX_BENCH_QUICK=1   smoke run: 1 round, 256 MiB
  PLIX_BENCH_SIZE_MIB  size of the large file in MiB (default 1024)
  PLIX_BIN             the plix program (default BUILD_DIR/tool/plix)
Usage: run.py [--build-dir DIR]   (default: the repository's build/)
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True   # leave no __pycache__ in the source tree
# Reuse the integration harness's server runner and port finder. They are
# imported as plain modules: the harness package itself pulls in pytest.
sys.path.insert(0, str(REPO / "tests" / "integration" / "harness"))
from ports import free_tcp_port  # noqa: E402
from server_process import (ServerProcess, ServerStartError,  # noqa: E402
                            render_template)

NGINX = "/usr/sbin/nginx"
WGET = "/usr/bin/wget"
SMALL_FILES = 1000
SMALL_SIZE = 1024
MID_SIZE = 1 << 20
READ_SIZE_KIB = 16

# Targets, printed beside the figures.
BULK_RATIO_TARGET = 1.10        # plix wall and CPU / limit writing /dev/null
RSS_OVER_BASELINE_KIB = 1024    # plix peak RSS - OpenSSL baseline
RSS_FLAT_KIB = 128              # growth from the 1 MiB to the large file
SMALL_RATE_TARGET = 0.6         # plix request rate / limit client's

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
    sendfile on;
    tcp_nopush off;
    keepalive_timeout 30s;
    keepalive_requests 100000;
    server_tokens off;

    server {
        listen 127.0.0.1:@PORT@;
        server_name localhost;
        root @DOCROOT@;
    }
}
"""

_CLEARED_ENV = ("http_proxy", "https_proxy", "ftp_proxy", "all_proxy",
                "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY",
                "ALL_PROXY", "NO_PROXY", "PLIX_HOME", "PLIX_CA_BUNDLE",
                "SSL_CERT_DIR", "SSL_CERT_FILE", "WGETRC")


class HarnessError(RuntimeError):
    """The benchmark cannot run at all."""


def env_int(name, default):
    value = os.environ.get(name, "").strip()
    if not value:
        return default
    try:
        number = int(value)
    except ValueError:
        raise HarnessError(f"{name}={value!r} is not a number") from None
    if number < 1:
        raise HarnessError(f"{name} must be at least 1")
    return number


# -- packages -----------------------------------------------------------------

def ensure_package(package, probe):
    """Installs a Debian package when `probe` is missing; True when usable."""
    if os.path.exists(probe):
        return True
    script = REPO / ".ci" / "ensure-packages"
    print(f"-- installing Debian package {package} ...", flush=True)
    try:
        proc = subprocess.run(["bash", str(script), package],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=900,
                              check=False)
        output = proc.stdout.decode("utf-8", "replace").strip()
    except (OSError, subprocess.TimeoutExpired) as err:
        output = str(err)
    if os.path.exists(probe):
        return True
    tail = " | ".join(output.splitlines()[-3:])
    print(f"-- {package} is not installed and could not be installed: {tail}")
    return False


# -- measuring ----------------------------------------------------------------

class Sample:
    """One measured run."""

    def __init__(self, ok, wall=0.0, cpu=0.0, rss_kib=0, note=""):
        self.ok = ok
        self.wall = wall
        self.cpu = cpu
        self.rss_kib = rss_kib
        self.note = note


class Runner:
    def __init__(self, rusage_exec, workdir, env):
        self.rusage_exec = rusage_exec
        self.workdir = workdir
        self.env = env
        self.count = 0

    def run(self, argv, timeout):
        """Runs argv through rusage_exec; a Sample, ok or with a note."""
        self.count += 1
        result = self.workdir / f"run{self.count}.rusage"
        out_path = self.workdir / f"run{self.count}.out"
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(
                [str(self.rusage_exec), str(result), *map(str, argv)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                env=self.env, cwd=self.workdir, start_new_session=True)
            timed_out = False
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
            finally:
                # Overran, or the runner is being stopped: end the group.
                if proc.poll() is None:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    proc.wait()
        if timed_out:
            out_path.unlink()
            return Sample(False, note=f"timed out after {timeout:.0f} s")
        output = out_path.read_text("utf-8", "replace").strip()
        out_path.unlink()
        if proc.returncode != 0:
            raise HarnessError(f"rusage_exec failed ({proc.returncode}): "
                               f"{output[-500:]}")
        fields = result.read_text().split()
        result.unlink()
        status = int(fields[0])
        wall, user, system = (float(f) for f in fields[1:4])
        rss = int(fields[4])
        if status != 0:
            what = (f"killed by signal {-status}" if status < 0
                    else f"exit status {status}")
            tail = " | ".join(output.splitlines()[-3:])
            return Sample(False, wall, user + system, rss,
                          what + (f": {tail}" if tail else ""))
        return Sample(True, wall, user + system, rss)


class Client:
    """One program in one case, with its samples over the rounds."""

    def __init__(self, name, argv, reference=False, diagnose=None):
        self.name = name
        self.argv = argv
        self.reference = reference
        self.diagnose = diagnose  # argv that shows the error of a failure
        self.samples = []        # one per round, None when the round failed
        self.dropped = None      # why the client left the case

    def good(self):
        return [s for s in self.samples if s is not None]


class Case:
    def __init__(self, title, clients, timeout, units):
        self.title = title
        self.clients = clients
        self.timeout = timeout
        self.units = units       # bytes (bulk) or requests (small files)

    def reference(self):
        return next(c for c in self.clients if c.reference)

    def active(self):
        return [c for c in self.clients if c.dropped is None]


def failure_note(runner, client, sample, timeout):
    """What went wrong, with the client's own message when it has a way to
    show it (its diagnose command line)."""
    if client.diagnose is None or "timed out" in sample.note:
        return sample.note
    again = runner.run(client.diagnose, timeout)
    return again.note if not again.ok and again.note else sample.note


def warm_up(runner, case):
    """Runs each client once unmeasured; drops those that fail."""
    for client in case.clients:
        sample = runner.run(client.argv, case.timeout)
        if not sample.ok:
            client.dropped = failure_note(runner, client, sample, case.timeout)
            print(f"-- {case.title}: {client.name} FAILED in the warm-up run, "
                  f"left out: {client.dropped}", flush=True)
    if case.reference().dropped is not None:
        raise HarnessError(f"the reference client failed: "
                           f"{case.reference().dropped}")


def run_round(runner, case, round_index):
    clients = case.active()
    shift = round_index % len(clients)
    for client in clients[shift:] + clients[:shift]:
        sample = runner.run(client.argv, case.timeout)
        if sample.ok:
            client.samples.append(sample)
        else:
            client.samples.append(None)
            note = failure_note(runner, client, sample, case.timeout)
            print(f"-- {case.title}, round {round_index + 1}: {client.name} "
                  f"FAILED: {note}", flush=True)


# -- statistics and report ----------------------------------------------------

def median(values):
    return statistics.median(values) if values else None


def ratios(client, reference, attr):
    """Per-round client/reference ratios of `attr`, rounds where both ran."""
    out = []
    for mine, ref in zip(client.samples, reference.samples):
        if mine is not None and ref is not None and getattr(ref, attr) > 0:
            out.append(getattr(mine, attr) / getattr(ref, attr))
    return out


def fmt(value, form, width):
    return format("-" if value is None else format(value, form), f">{width}")


def verdict(value, limit, at_most=True):
    if value is None:
        return "no figure"
    good = value <= limit if at_most else value >= limit
    return "met" if good else "NOT met"


def print_bulk(case, size_mib):
    ref = case.reference()
    print(f"\n{case.title}")
    print(f"  {'client':<22}{'wall s':>9}{'CPU s':>9}{'RSS KiB':>10}"
          f"{'MiB/s':>9}{'wall/lim':>10}{'CPU/lim':>9}{'runs':>6}")
    for client in case.clients:
        good = client.good()
        if client.dropped is not None:
            print(f"  {client.name:<22}left out: {client.dropped}")
            continue
        wall = median([s.wall for s in good])
        speed = size_mib / wall if wall else None
        print(f"  {client.name:<22}{fmt(wall, '.3f', 9)}"
              f"{fmt(median([s.cpu for s in good]), '.3f', 9)}"
              f"{fmt(median([s.rss_kib for s in good]), '.0f', 10)}"
              f"{fmt(speed, '.0f', 9)}"
              f"{fmt(median(ratios(client, ref, 'wall')), '.2f', 10)}"
              f"{fmt(median(ratios(client, ref, 'cpu')), '.2f', 9)}"
              f"{len(good):>6}")


def print_small(case):
    ref = case.reference()
    print(f"\n{case.title}")
    print(f"  {'client':<22}{'wall s':>9}{'CPU s':>9}{'RSS KiB':>10}"
          f"{'req/s':>9}{'rate/lim':>10}{'CPU/lim':>9}{'runs':>6}")
    for client in case.clients:
        good = client.good()
        if client.dropped is not None:
            print(f"  {client.name:<22}left out: {client.dropped}")
            continue
        wall = median([s.wall for s in good])
        rate = case.units / wall if wall else None
        # The rate ratio is the inverse of the wall ratio, round by round.
        rel = [1.0 / r for r in ratios(client, ref, "wall") if r > 0]
        print(f"  {client.name:<22}{fmt(wall, '.3f', 9)}"
              f"{fmt(median([s.cpu for s in good]), '.3f', 9)}"
              f"{fmt(median([s.rss_kib for s in good]), '.0f', 10)}"
              f"{fmt(rate, '.0f', 9)}{fmt(median(rel), '.2f', 10)}"
              f"{fmt(median(ratios(client, ref, 'cpu')), '.2f', 9)}"
              f"{len(good):>6}")


def find(case, name):
    for client in case.clients:
        if client.name == name and client.dropped is None and client.good():
            return client
    return None


def print_targets(bulk, small, mid, baseline, size_mib):
    print("\nTargets (plix)")
    ref = bulk.reference()
    plix = find(bulk, "plix")
    wall = median(ratios(plix, ref, "wall")) if plix else None
    cpu = median(ratios(plix, ref, "cpu")) if plix else None
    print(f"  bulk wall / limit (/dev/null)     <= {BULK_RATIO_TARGET:.2f}: "
          f"{fmt(wall, '.2f', 0)} ({verdict(wall, BULK_RATIO_TARGET)})")
    print(f"  bulk CPU / limit (/dev/null)      <= {BULK_RATIO_TARGET:.2f}: "
          f"{fmt(cpu, '.2f', 0)} ({verdict(cpu, BULK_RATIO_TARGET)})")

    base = median([s.rss_kib for s in baseline.good()])
    big_rss = median([s.rss_kib for s in plix.good()]) if plix else None
    over = big_rss - base if big_rss is not None and base else None
    print(f"  peak RSS - OpenSSL baseline       <= {RSS_OVER_BASELINE_KIB} "
          f"KiB: {fmt(over, '+.0f', 0)} KiB (plix {fmt(big_rss, '.0f', 0)}, "
          f"baseline {fmt(base, '.0f', 0)}; {verdict(over, RSS_OVER_BASELINE_KIB)})")
    mid_plix = find(mid, "plix")
    mid_rss = median([s.rss_kib for s in mid_plix.good()]) if mid_plix else None
    growth = (big_rss - mid_rss
              if big_rss is not None and mid_rss is not None else None)
    print(f"  peak RSS flat in size, {size_mib} MiB vs 1 MiB <= "
          f"{RSS_FLAT_KIB} KiB: {fmt(growth, '+.0f', 0)} KiB "
          f"({verdict(growth, RSS_FLAT_KIB)})")

    sref = small.reference()
    splix = find(small, "plix")
    rel = (median([1.0 / r for r in ratios(splix, sref, "wall") if r > 0])
           if splix else None)
    print(f"  small files rate / limit          >= {SMALL_RATE_TARGET:.2f}: "
          f"{fmt(rel, '.2f', 0)} ({verdict(rel, SMALL_RATE_TARGET, False)})")


# -- set-up -------------------------------------------------------------------

def http_ready(port, path):
    """A readiness check: GET `path` answers 200."""
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Connection: close\r\n\r\n").encode()

    def check():
        try:
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=1.0) as sock:
                sock.sendall(request)
                return sock.recv(64).startswith(b"HTTP/1.1 200")
        except OSError:
            return False
    return check


def make_files(docroot, size_mib):
    docroot.mkdir(parents=True)
    # Sparse: instant to create, and nginx sends it from the page cache.
    with open(docroot / "big.bin", "wb") as f:
        f.truncate(size_mib << 20)
    (docroot / "mid.bin").write_bytes(bytes(range(256)) * (MID_SIZE // 256))
    small = docroot / "small"
    small.mkdir()
    block = bytes(range(256)) * (SMALL_SIZE // 256)
    for i in range(1, SMALL_FILES + 1):
        (small / f"f{i}.bin").write_bytes(block)


def tool_path(build_dir, name):
    path = build_dir / "bench" / "http" / name
    if not os.access(path, os.X_OK):
        raise HarnessError(f"{path} is not built (`make bench` builds it)")
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()

    quick = os.environ.get("PLIX_BENCH_QUICK", "") not in ("", "0")
    rounds = env_int("PLIX_BENCH_ROUNDS", 1 if quick else 5)
    size_mib = env_int("PLIX_BENCH_SIZE_MIB", 256 if quick else 1024)

    rusage_exec = tool_path(build_dir, "rusage_exec")
    limit = tool_path(build_dir, "limit_client")
    baseline_bin = tool_path(build_dir, "openssl_baseline")
    plix = Path(os.environ.get("PLIX_BIN") or build_dir / "tool" / "plix")
    have_plix = os.access(plix, os.X_OK)
    if not have_plix:
        print(f"-- plix is not built at {plix}: plix is left out")

    if not ensure_package("nginx-light", NGINX):
        raise HarnessError("nginx is needed to serve the files")
    have_wget = ensure_package("wget", WGET)
    if not have_wget:
        print("-- wget is left out")

    base = Path(tempfile.mkdtemp(prefix="plix-bench-http-"))
    server = None
    try:
        docroot = base / "docroot"
        home = base / "home"
        home.mkdir()
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (base / "temp" / sub).mkdir(parents=True)
        make_files(docroot, size_mib)

        port = free_tcp_port()
        conf = base / "nginx.conf"
        conf.write_text(render_template(NGINX_CONF, BASE=base, PORT=port,
                                        DOCROOT=docroot))
        server = ServerProcess(
            "nginx", [NGINX, "-p", base, "-c", conf, "-e", base / "error.log"],
            workdir=base, ready=http_ready(port, "/small/f1.bin"),
            start_timeout=10.0)
        server.start()

        url = f"http://127.0.0.1:{port}"
        paths = [f"/small/f{i}.bin" for i in range(1, SMALL_FILES + 1)]
        (base / "small.paths").write_text("\n".join(paths) + "\n")
        (base / "small.urls").write_text(
            "\n".join(url + p for p in paths) + "\n")

        bulk_clients = [
            Client("limit (/dev/null)", [limit, "-w", port, "/big.bin"], True),
            Client("limit (discard)", [limit, port, "/big.bin"]),
        ]
        small_clients = [
            Client("limit (keep-alive)",
                   [limit, "-w", "-l", base / "small.paths", port], True),
        ]
        mid_clients = [Client("limit (/dev/null)",
                              [limit, "-w", port, "/mid.bin"], True)]
        if have_plix:
            for clients, target in (
                    (bulk_clients, f"{url}/big.bin"),
                    (small_clients, f"{url}/small/f[1-{SMALL_FILES}].bin"),
                    (mid_clients, f"{url}/mid.bin")):
                # A failed run is repeated with -S to show plix's message.
                clients.append(Client(
                    "plix", [plix, "-s", "-o", "/dev/null", target],
                    diagnose=[plix, "-s", "-S", "-o", "/dev/null", target]))
        if have_wget:
            bulk_clients.append(Client(
                "wget", [WGET, "-q", "-O", "/dev/null", f"{url}/big.bin"]))
            small_clients.append(Client(
                "wget", [WGET, "-q", "-O", "/dev/null", "-i",
                         base / "small.urls"]))

        # A client slower than 20 MiB/s (or 50 requests/s) is cut off, so
        # that a full run stays within minutes whatever plix does.
        bulk = Case(f"(1) {size_mib} MiB to /dev/null", bulk_clients,
                    timeout=max(10.0, size_mib / 20), units=size_mib << 20)
        small = Case(f"(2) {SMALL_FILES} files of {SMALL_SIZE} B over one "
                     "connection", small_clients, timeout=20.0,
                     units=SMALL_FILES)
        mid = Case("(3) 1 MiB file, for the peak RSS growth", mid_clients,
                   timeout=10.0, units=MID_SIZE)
        baseline = Client("openssl_baseline", [baseline_bin], True)
        refs = Case("OpenSSL baseline", [baseline], timeout=10.0, units=0)

        runner = Runner(rusage_exec, base, clean_env(home))
        print(f"== HTTP download benchmark: nginx on 127.0.0.1:{port} "
              f"(sendfile), {rounds} round(s), limit client reads "
              f"{READ_SIZE_KIB} KiB", flush=True)
        started = time.monotonic()
        cases = (bulk, small, mid, refs)
        for case in cases:
            warm_up(runner, case)
        for r in range(rounds):
            for case in cases:
                run_round(runner, case, r)
            print(f"-- round {r + 1}/{rounds} done "
                  f"({time.monotonic() - started:.0f} s)", flush=True)

        print_bulk(bulk, size_mib)
        print_small(small)
        print_bulk(mid, 1)
        print(f"\n  openssl_baseline peak RSS: "
              f"{fmt(median([s.rss_kib for s in baseline.good()]), '.0f', 0)}"
              " KiB (median)")
        print("\n  ratios: medians of the per-round ratios to the reference "
              "(limit writing to /dev/null; for the small files its keep-alive "
              "mode, also writing to /dev/null)")
        print_targets(bulk, small, mid, baseline, size_mib)
        return 0
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


def clean_env(home):
    env = {k: v for k, v in os.environ.items() if k not in _CLEARED_ENV}
    env["HOME"] = str(home)
    return env


if __name__ == "__main__":
    # SIGTERM unwinds like an exception, so that nginx is still stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main())
    except (HarnessError, ServerStartError) as err:
        print(f"bench/http: cannot run: {err}", file=sys.stderr)
        sys.exit(2)
    except KeyboardInterrupt:
        sys.exit(130)
