#!/usr/bin/python3
"""Per-request cost: many small transfers against nginx on loopback.

nginx (one worker, keepalive_requests high) serves a 1 KiB file on a free
127.0.0.1 port. Every round runs, side by side:

  (1) REQUESTS GETs of 1 KiB over one connection: plix with a URL glob, our
      easy client (perreq_client easy: one handle reused) and limit_client
      (plain sockets; the reference);
  (2) PARALLEL concurrent keep-alive transfers: perreq_client on
      plix_multi_socket_action with epoll, on plix_multi_perform with
      select, and wrk -t1 -cPARALLEL (the reference);
  (3) one transfer at a time: perreq_client's multi modes with one handle,
      beside its easy mode (the reference);
  (4) start-up: plix file:///dev/null beside perreq_client init, which only
      calls plix_global_init (the reference).

Each run goes through rusage_exec (wall, user+sys CPU). Medians over the
rounds and medians of the ratios taken round by round are reported. A
separate check run per client of (1) counts system calls with strace -c -f,
and perreq_client -a counts the library's allocations per request through
plix_global_init_mem. When valgrind is there, instructions per request come
from callgrind (two runs of different length, the difference divided by the
difference in requests, so start-up cancels out); instruction counts do not
depend on the load of the machine. Nothing is asserted: the exit status is
0 unless the harness cannot run (tools not built, nginx missing).

Environment:
  PLIX_BENCH_ROUNDS    rounds (default 5)
  PLIX_BENCH_QUICK=1   smoke run: 1 round, fewer requests
  PLIX_BIN             the plix program (default BUILD_DIR/tool/plix)
Usage: perreq.py [--build-dir DIR]   (default: the repository's build/)
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as common  # noqa: E402  (the download benchmark's machinery)
from run import (Case, Client, HarnessError, Runner, ServerProcess,  # noqa: E402
                 ServerStartError, clean_env, ensure_package, env_int, fmt,
                 free_tcp_port, http_ready, median, ratios, render_template,
                 tool_path, verdict)

WRK = "/usr/bin/wrk"
STRACE = "/usr/bin/strace"
VALGRIND = "/usr/bin/valgrind"
SMALL_SIZE = 1024
STARTUP_RUNS = 20   # start-up runs per round (single runs are short)

# Targets, printed beside the figures.
SERIAL_CPU_TARGET = 1.2      # (1) CPU per request / limit client's
SERIAL_WALL_TARGET = 1.1     # (1) wall / limit client's
SYSCALLS_TARGET = 4.0        # (1) system calls per request, output write aside
ALLOCS_TARGET = 5.0          # (1) allocations per reused request
PARALLEL_RATE_TARGET = 0.95  # (2) rate / wrk's
PARALLEL_CPU_TARGET = 1.25   # (2) CPU per request / wrk's
SINGLE_RATE_TARGET = 0.9     # (3) multi rate / easy rate
STARTUP_CPU_TARGET = 1.5     # (4) plix start-up CPU / bare init

# One worker, connections enough for wrk's and the multi clients' sets.
NGINX_CONF = common.NGINX_CONF.replace("worker_connections 64;",
                                       "worker_connections 1024;")


class WrkRunner(Runner):
    """Runs wrk through rusage_exec and keeps its request count."""

    def run(self, argv, timeout):
        out = self.workdir / "wrk.out"
        sample = super().run(["sh", "-c", 'exec "$0" "$@" > ' + str(out),
                              *map(str, argv)], timeout)
        text = out.read_text("utf-8", "replace") if out.exists() else ""
        found = re.search(r"(\d+) requests in", text)
        sample.requests = int(found.group(1)) if found else 0
        if sample.ok and not sample.requests:
            sample.ok, sample.note = False, "no request count in wrk's output"
        return sample


def rate_of(sample, units):
    count = getattr(sample, "requests", 0) or units
    return count / sample.wall if sample.wall else 0.0


def cpu_per_request(sample, units):
    count = getattr(sample, "requests", 0) or units
    return sample.cpu / count


def per_round(client, ref, units, value):
    """Per-round ratios of value(sample) between client and reference."""
    out = []
    for mine, other in zip(client.samples, ref.samples):
        if mine is not None and other is not None and value(other, units) > 0:
            out.append(value(mine, units) / value(other, units))
    return out


def run_rounds(runner, case, rounds, runs_per_round=1):
    common.warm_up(runner, case)
    for r in range(rounds):
        if runs_per_round == 1:
            common.run_round(runner, case, r)
            continue
        # Short runs: the median of several makes one round's figure.
        for client in case.active():
            got = [runner.run(client.argv, case.timeout)
                   for _ in range(runs_per_round)]
            good = [s for s in got if s.ok]
            if not good:
                client.samples.append(None)
                continue
            good.sort(key=lambda s: s.cpu)
            client.samples.append(good[len(good) // 2])


def print_case(case, show_cpu_unit="us"):
    ref = case.reference()
    print(f"\n{case.title}")
    print(f"  {'client':<26}{'wall s':>9}{'req/s':>10}{'CPU/req us':>12}"
          f"{'rate/ref':>10}{'CPU/ref':>9}{'runs':>6}")
    for client in case.clients:
        if client.dropped is not None:
            print(f"  {client.name:<26}left out: {client.dropped}")
            continue
        good = client.good()
        print(f"  {client.name:<26}"
              f"{fmt(median([s.wall for s in good]), '.3f', 9)}"
              f"{fmt(median([rate_of(s, case.units) for s in good]), '.0f', 10)}"
              f"{fmt(median([cpu_per_request(s, case.units) * 1e6 for s in good]), '.1f', 12)}"
              f"{fmt(median(per_round(client, ref, case.units, rate_of)), '.2f', 10)}"
              f"{fmt(median(per_round(client, ref, case.units, cpu_per_request)), '.2f', 9)}"
              f"{len(good):>6}")


def find(case, name):
    for client in case.clients:
        if client.name == name and client.dropped is None and client.good():
            return client
    return None


def case_ratio(case, name, value):
    client = find(case, name)
    if client is None:
        return None
    return median(per_round(client, case.reference(), case.units, value))


# -- check runs: system calls, allocations, instructions ----------------------

def strace_count(argv, env, workdir):
    """(total calls, calls other than write) of one run under strace -c -f."""
    summary = workdir / "strace.txt"
    proc = subprocess.run([STRACE, "-c", "-f", "-o", str(summary),
                           *map(str, argv)], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=env, cwd=workdir, timeout=300, check=False)
    if proc.returncode != 0 or not summary.exists():
        return None
    total = writes = 0
    for line in summary.read_text().splitlines():
        fields = line.split()
        # "% time seconds usecs/call calls [errors] syscall"
        if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
            total += int(fields[3])
            if fields[-1] == "write":
                writes += int(fields[3])
    summary.unlink()
    return total, total - writes


def callgrind_instructions(argv, env, workdir):
    """Instructions of one run under callgrind, or None."""
    out = workdir / "callgrind.out"
    proc = subprocess.run([VALGRIND, "--tool=callgrind",
                           f"--callgrind-out-file={out}", *map(str, argv)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env, cwd=workdir,
                          timeout=600, check=False)
    found = re.search(rb"Collected : (\d+)", proc.stderr)
    if out.exists():
        out.unlink()
    return int(found.group(1)) if proc.returncode == 0 and found else None


def checks(programs, env, workdir, requests):
    """Per client of case (1): system calls and instructions per request."""
    print(f"\n(1) check runs: per request over {requests} requests "
          "(whole runs, start-up included in the system calls)")
    print(f"  {'client':<26}{'syscalls':>10}{'w/o write':>11}"
          f"{'instructions':>14}")
    figures = {}
    for name, make_argv in programs:
        counted = (strace_count(make_argv(requests), env, workdir)
                   if os.access(STRACE, os.X_OK) else None)
        instr = None
        if os.access(VALGRIND, os.X_OK):
            short, long_ = requests // 10, requests // 5
            a = callgrind_instructions(make_argv(short), env, workdir)
            b = callgrind_instructions(make_argv(long_), env, workdir)
            if a is not None and b is not None:
                instr = (b - a) / (long_ - short)
        calls = counted[0] / requests if counted else None
        other = counted[1] / requests if counted else None
        figures[name] = (calls, other, instr)
        print(f"  {name:<26}{fmt(calls, '.2f', 10)}{fmt(other, '.2f', 11)}"
              f"{fmt(instr, '.0f', 14)}", flush=True)
    return figures


def allocations(perreq, port, requests, workdir, env):
    out = {}
    for mode, extra in (("easy", []), ("epoll", ["100"]), ("select", ["100"])):
        proc = subprocess.run([str(perreq), "-a", mode, str(port),
                               "/small.bin", str(requests), *extra],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, cwd=workdir,
                              timeout=300, check=False)
        found = re.search(rb"allocs/request ([0-9.]+)", proc.stdout)
        out[mode] = float(found.group(1)) if found else None
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=str(common.REPO / "build"))
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()

    quick = os.environ.get("PLIX_BENCH_QUICK", "") not in ("", "0")
    rounds = env_int("PLIX_BENCH_ROUNDS", 1 if quick else 5)
    serial_n = 2000 if quick else 10000
    parallel_n = 4000 if quick else 20000
    parallel = 100
    single_n = 2000

    rusage_exec = tool_path(build_dir, "rusage_exec")
    limit = tool_path(build_dir, "limit_client")
    perreq = tool_path(build_dir, "perreq_client")
    plix = Path(os.environ.get("PLIX_BIN") or build_dir / "tool" / "plix")
    if not os.access(plix, os.X_OK):
        raise HarnessError(f"plix is not built at {plix}")
    if not ensure_package("nginx-light", common.NGINX):
        raise HarnessError("nginx is needed to serve the files")
    have_wrk = ensure_package("wrk", WRK)
    ensure_package("strace", STRACE)

    base = Path(tempfile.mkdtemp(prefix="plix-bench-perreq-"))
    server = None
    try:
        docroot = base / "docroot"
        docroot.mkdir()
        home = base / "home"
        home.mkdir()
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (base / "temp" / sub).mkdir(parents=True)
        (docroot / "small.bin").write_bytes(
            bytes(range(256)) * (SMALL_SIZE // 256))
        port = free_tcp_port()
        conf = base / "nginx.conf"
        conf.write_text(render_template(NGINX_CONF, BASE=base, PORT=port,
                                        DOCROOT=docroot))
        server = ServerProcess(
            "nginx", [common.NGINX, "-p", base, "-c", conf,
                      "-e", base / "error.log"],
            workdir=base, ready=http_ready(port, "/small.bin"),
            start_timeout=10.0)
        server.start()
        url = f"http://127.0.0.1:{port}"

        # The same GET from every client of (1): the path with a query
        # that numbers the request (nginx ignores it for a static file).
        def paths_file(n):
            path = base / f"paths{n}"
            if not path.exists():
                path.write_text("".join(f"/small.bin?{i}\n"
                                        for i in range(1, n + 1)))
            return path

        def limit_argv(n):
            return [limit, "-w", "-l", paths_file(n), port]

        def plix_argv(n):
            return [plix, "-s", "-o", "/dev/null",
                    f"{url}/small.bin?[1-{n}]"]

        def easy_argv(n):
            return [perreq, "easy", port, "/small.bin", n]

        serial = Case(f"(1) {serial_n} GETs of {SMALL_SIZE} B over one "
                      "connection", [
                          Client("limit_client", limit_argv(serial_n), True),
                          Client("plix (URL glob)", plix_argv(serial_n)),
                          Client("easy client", easy_argv(serial_n)),
                      ], timeout=120.0, units=serial_n)
        wrk_clients = []
        multi_clients = [
            Client("multi epoll", [perreq, "epoll", port, "/small.bin",
                                   parallel_n, parallel]),
            Client("multi select", [perreq, "select", port, "/small.bin",
                                    parallel_n, parallel]),
        ]
        if have_wrk:
            wrk_clients = [Client(f"wrk -t1 -c{parallel}",
                                  [WRK, "-t1", f"-c{parallel}", "-d2s",
                                   f"{url}/small.bin"], True)]
        else:
            print("-- wrk is not installed: (2) has no reference, "
                  "multi epoll stands in")
            multi_clients[0].reference = True
        concurrent = Case(f"(2) {parallel} concurrent keep-alive transfers",
                          wrk_clients + multi_clients, timeout=120.0,
                          units=parallel_n)
        single = Case(f"(3) one transfer at a time, {single_n} requests", [
            Client("easy client", easy_argv(single_n), True),
            Client("multi epoll (1)", [perreq, "epoll", port, "/small.bin",
                                       single_n, 1]),
            Client("multi select (1)", [perreq, "select", port, "/small.bin",
                                        single_n, 1]),
        ], timeout=60.0, units=single_n)
        startup = Case(f"(4) start-up, median of {STARTUP_RUNS} runs per "
                       "round", [
                           Client("bare plix_global_init", [perreq, "init"],
                                  True),
                           Client("plix file:///dev/null",
                                  [plix, "-s", "file:///dev/null"]),
                       ], timeout=10.0, units=1)

        env = clean_env(home)
        runner = Runner(rusage_exec, base, env)
        wrk_runner = WrkRunner(rusage_exec, base, env)
        print(f"== per-request benchmark: nginx on 127.0.0.1:{port}, "
              f"{rounds} round(s)", flush=True)
        started = time.monotonic()

        # wrk reports its own request count; every other client is run by
        # the plain runner, whose samples carry none.
        class Dispatch(Runner):
            def run(self, argv, timeout):
                chosen = wrk_runner if argv and str(argv[0]) == WRK else runner
                return chosen.run(argv, timeout)
        dispatch = Dispatch(rusage_exec, base, env)

        run_rounds(dispatch, serial, rounds)
        print(f"-- (1) done ({time.monotonic() - started:.0f} s)", flush=True)
        run_rounds(dispatch, concurrent, rounds)
        print(f"-- (2) done ({time.monotonic() - started:.0f} s)", flush=True)
        run_rounds(dispatch, single, rounds)
        print(f"-- (3) done ({time.monotonic() - started:.0f} s)", flush=True)
        run_rounds(dispatch, startup, rounds, STARTUP_RUNS)

        print_case(serial)
        figures = checks([("limit_client", limit_argv),
                          ("plix (URL glob)", plix_argv),
                          ("easy client", easy_argv)], env, base, serial_n)
        allocs = allocations(perreq, port, serial_n, base, env)
        print("\n  library allocations per reused request (perreq_client -a): "
              + ", ".join(f"{k} {fmt(v, '.2f', 0)}" for k, v in allocs.items()))
        print_case(concurrent)
        print_case(single)
        print_case(startup)
        print("\n  ratios: medians of the per-round ratios to each case's "
              "first client")

        print("\nTargets")
        for name in ("plix (URL glob)", "easy client"):
            cpu = case_ratio(serial, name, cpu_per_request)
            rate = case_ratio(serial, name, rate_of)
            wall = 1.0 / rate if rate else None
            print(f"  (1) {name}: CPU/request / limit <= "
                  f"{SERIAL_CPU_TARGET}: {fmt(cpu, '.2f', 0)} "
                  f"({verdict(cpu, SERIAL_CPU_TARGET)}); wall / limit <= "
                  f"{SERIAL_WALL_TARGET}: {fmt(wall, '.2f', 0)} "
                  f"({verdict(wall, SERIAL_WALL_TARGET)})")
            other = figures.get(name, (None, None, None))[1]
            print(f"      syscalls/request besides write <= {SYSCALLS_TARGET:.0f}: "
                  f"{fmt(other, '.2f', 0)} ({verdict(other, SYSCALLS_TARGET)})")
        easy_allocs = allocs.get("easy")
        print(f"  (1) allocations per reused request <= {ALLOCS_TARGET:.0f}: "
              f"{fmt(easy_allocs, '.2f', 0)} "
              f"({verdict(easy_allocs, ALLOCS_TARGET)})")
        for name in ("multi epoll", "multi select"):
            rate = case_ratio(concurrent, name, rate_of)
            cpu = case_ratio(concurrent, name, cpu_per_request)
            print(f"  (2) {name}: rate / wrk >= {PARALLEL_RATE_TARGET}: "
                  f"{fmt(rate, '.2f', 0)} "
                  f"({verdict(rate, PARALLEL_RATE_TARGET, False)}); "
                  f"CPU/request / wrk <= {PARALLEL_CPU_TARGET}: "
                  f"{fmt(cpu, '.2f', 0)} ({verdict(cpu, PARALLEL_CPU_TARGET)})")
        for name in ("multi epoll (1)", "multi select (1)"):
            rate = case_ratio(single, name, rate_of)
            print(f"  (3) {name}: rate / easy >= {SINGLE_RATE_TARGET}: "
                  f"{fmt(rate, '.2f', 0)} "
                  f"({verdict(rate, SINGLE_RATE_TARGET, False)})")
        cpu = case_ratio(startup, "plix file:///dev/null", cpu_per_request)
        print(f"  (4) start-up CPU / bare init <= {STARTUP_CPU_TARGET}: "
              f"{fmt(cpu, '.2f', 0)} ({verdict(cpu, STARTUP_CPU_TARGET)})")
        return 0
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main())
    except (HarnessError, ServerStartError) as err:
        print(f"bench/http/perreq: cannot run: {err}", file=sys.stderr)
        sys.exit(2)
    except KeyboardInterrupt:
        sys.exit(130)
