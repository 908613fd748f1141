#!/usr/bin/python3
"""Parallel download benchmark: plix -Z next to aria2c, wget2 and our own
client on the multi interface.

nginx (Debian's nginx-light, sendfile on) serves, on a free 127.0.0.1 port,
1,000 files of 64 KiB from a temporary directory. Every round fetches all of
them, 16 at a time, into a fresh directory with each of:

  multi_client LIST DIR 16            (the reference: bench/parallel/multi_client.c)
  plix -Z --parallel-max 16 -s -o "DIR/f#1.bin" "URL/f[1-1000].bin"
  aria2c -j16 -i LIST -d DIR
  wget2 --max-threads=16 -i LIST -P DIR

LIST is one file of the 1,000 URLs, written to the temporary directory. Each
run goes through rusage_exec (bench/http), which reports wall time and
user+sys CPU; the first run of each client is a warm-up whose files are
checked. The report shows the medians over the rounds and the medians of the
ratios taken round by round, with the targets: plix faster in wall time than
aria2c and wget2, and within 1.2 times the reference in wall time and CPU.
Nothing is asserted: the exit status is 0 unless the harness cannot run.

Environment: PLIX_BENCH_ROUNDS (default 7), PLIX_BENCH_QUICK=1 (3 rounds),
PLIX_BIN (default BUILD_DIR/tool/plix).
Usage: run.py [--build-dir DIR]   (default: the repository's build/)
"""

import argparse
import importlib.util
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True
# The HTTP benchmark's runner, statistics and nginx settings, loaded under
# a name of its own (the integration harness has a module "run" too).
_spec = importlib.util.spec_from_file_location(
    "http_bench", REPO / "bench" / "http" / "run.py")
http_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(http_bench)
from ports import free_tcp_port  # noqa: E402  (path set by http_bench)
from server_process import (ServerProcess, ServerStartError,  # noqa: E402
                            render_template)

Client, HarnessError, Runner = (http_bench.Client, http_bench.HarnessError,
                                http_bench.Runner)
clean_env, ensure_package, env_int = (http_bench.clean_env,
                                      http_bench.ensure_package,
                                      http_bench.env_int)
fmt, http_ready, median = (http_bench.fmt, http_bench.http_ready,
                           http_bench.median)
ratios, verdict = http_bench.ratios, http_bench.verdict

FILES = 1000
SIZE = 64 << 10
AT_ONCE = 16
ARIA2C = "/usr/bin/aria2c"
WGET2 = "/usr/bin/wget2"
REFERENCE_TARGET = 1.2   # plix / multi_client, wall and CPU
PEER_TARGET = 1.0        # plix / each peer, wall

NGINX_CONF = http_bench.NGINX_CONF.replace(
    "worker_connections 64;", "worker_connections 1024;")


def make_files(docroot):
    files = docroot / "files"
    files.mkdir(parents=True)
    for i in range(1, FILES + 1):
        block = bytes((j * 7 + i) & 0xFF for j in range(256))
        (files / f"f{i}.bin").write_bytes(block * (SIZE // 256))


def check_output(directory):
    """None when DIR holds the 1,000 files with their sizes, else why not."""
    names = {p.name: p.stat().st_size for p in directory.iterdir()}
    wanted = {f"f{i}.bin" for i in range(1, FILES + 1)}
    if set(names) != wanted:
        return f"{len(set(names) & wanted)} of {FILES} files"
    bad = [n for n, size in names.items() if size != SIZE]
    return f"{len(bad)} files of the wrong size" if bad else None


def fresh(directory):
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    quick = os.environ.get("PLIX_BENCH_QUICK", "") not in ("", "0")
    rounds = env_int("PLIX_BENCH_ROUNDS", 3 if quick else 7)

    rusage_exec = http_bench.tool_path(build_dir, "rusage_exec")
    reference = build_dir / "bench" / "parallel" / "multi_client"
    if not os.access(reference, os.X_OK):
        raise HarnessError(f"{reference} is not built")
    plix = Path(os.environ.get("PLIX_BIN") or build_dir / "tool" / "plix")
    if not os.access(plix, os.X_OK):
        raise HarnessError(f"plix is not built at {plix}")
    if not ensure_package("nginx-light", http_bench.NGINX):
        raise HarnessError("nginx is needed to serve the files")
    have_aria2 = ensure_package("aria2", ARIA2C)
    have_wget2 = ensure_package("wget2", WGET2)

    base = Path(tempfile.mkdtemp(prefix="plix-bench-parallel-"))
    server = None
    try:
        docroot = base / "docroot"
        home = base / "home"
        home.mkdir()
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (base / "temp" / sub).mkdir(parents=True)
        make_files(docroot)
        port = free_tcp_port()
        conf = base / "nginx.conf"
        conf.write_text(render_template(NGINX_CONF, BASE=base, PORT=port,
                                        DOCROOT=docroot))
        server = ServerProcess(
            "nginx", [http_bench.NGINX, "-p", base, "-c", conf, "-e",
                      base / "error.log"],
            workdir=base, ready=http_ready(port, "/files/f1.bin"),
            start_timeout=10.0)
        server.start()

        url = f"http://127.0.0.1:{port}/files"
        listing = base / "urls.txt"
        listing.write_text("".join(f"{url}/f{i}.bin\n"
                                   for i in range(1, FILES + 1)))
        out = base / "out"
        clients = [
            Client("multi_client", [reference, listing, out, AT_ONCE], True),
            Client("plix -Z", [plix, "-Z", "--parallel-max", AT_ONCE, "-s",
                               "-o", f"{out}/f#1.bin",
                               f"{url}/f[1-{FILES}].bin"],
                   diagnose=[plix, "-Z", "--parallel-max", AT_ONCE, "-sS",
                             "-o", f"{out}/f#1.bin",
                             f"{url}/f[1-{FILES}].bin"]),
        ]
        if have_aria2:
            clients.append(Client("aria2c -j16", [
                ARIA2C, "-q", f"-j{AT_ONCE}", "-i", listing, "-d", out,
                "--allow-overwrite=true", "--auto-file-renaming=false",
                "--file-allocation=none", "--summary-interval=0"]))
        if have_wget2:
            clients.append(Client("wget2 --max-threads=16", [
                WGET2, "-q", f"--max-threads={AT_ONCE}", "-i", listing,
                "-P", out, "--no-robots"]))

        runner = Runner(rusage_exec, base, clean_env(home))
        print(f"== parallel download benchmark: nginx on 127.0.0.1:{port}, "
              f"{FILES} files of {SIZE >> 10} KiB, {AT_ONCE} at a time, "
              f"{rounds} round(s)", flush=True)
        for client in clients:
            fresh(out)
            sample = runner.run(client.argv, 60.0)
            problem = None if sample.ok else sample.note
            if problem is None:
                problem = check_output(out)
            if problem:
                client.dropped = problem
                print(f"-- {client.name} FAILED in the warm-up run, left "
                      f"out: {problem}", flush=True)
        if clients[0].dropped:
            raise HarnessError(f"the reference failed: {clients[0].dropped}")
        started = time.monotonic()
        for r in range(rounds):
            active = [c for c in clients if c.dropped is None]
            shift = r % len(active)
            for client in active[shift:] + active[:shift]:
                fresh(out)
                sample = runner.run(client.argv, 60.0)
                client.samples.append(sample if sample.ok else None)
                if not sample.ok:
                    print(f"-- round {r + 1}: {client.name} FAILED: "
                          f"{sample.note}", flush=True)
            print(f"-- round {r + 1}/{rounds} done "
                  f"({time.monotonic() - started:.0f} s)", flush=True)
        report(clients)
        return 0
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


def report(clients):
    ref = clients[0]
    print(f"\n  {'client':<24}{'wall s':>9}{'CPU s':>9}{'files/s':>9}"
          f"{'wall/ref':>10}{'CPU/ref':>9}{'runs':>6}")
    for client in clients:
        if client.dropped is not None:
            print(f"  {client.name:<24}left out: {client.dropped}")
            continue
        good = client.good()
        wall = median([s.wall for s in good])
        print(f"  {client.name:<24}{fmt(wall, '.3f', 9)}"
              f"{fmt(median([s.cpu for s in good]), '.3f', 9)}"
              f"{fmt(FILES / wall if wall else None, '.0f', 9)}"
              f"{fmt(median(ratios(client, ref, 'wall')), '.2f', 10)}"
              f"{fmt(median(ratios(client, ref, 'cpu')), '.2f', 9)}"
              f"{len(good):>6}")
    print("\n  ratios: medians of the per-round ratios to multi_client")

    plix = clients[1]
    print("\nTargets (plix -Z)")
    if plix.dropped is not None:
        print("  no figures: plix failed")
        return
    wall = median(ratios(plix, ref, "wall"))
    cpu = median(ratios(plix, ref, "cpu"))
    print(f"  wall / multi_client               <= {REFERENCE_TARGET:.2f}: "
          f"{fmt(wall, '.2f', 0)} ({verdict(wall, REFERENCE_TARGET)})")
    print(f"  CPU / multi_client                <= {REFERENCE_TARGET:.2f}: "
          f"{fmt(cpu, '.2f', 0)} ({verdict(cpu, REFERENCE_TARGET)})")
    for peer in clients[2:]:
        if peer.dropped is not None:
            print(f"  wall / {peer.name}: no figure ({peer.dropped})")
            continue
        ratio = median(ratios(plix, peer, "wall"))
        print(f"  wall / {peer.name:<26} < {PEER_TARGET:.2f}: "
              f"{fmt(ratio, '.2f', 0)} "
              f"({'met' if ratio is not None and ratio < PEER_TARGET else 'NOT met'})")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (HarnessError, ServerStartError) as err:
        print(f"bench/parallel: cannot run: {err}", file=sys.stderr)
        sys.exit(2)
    except KeyboardInterrupt:
        sys.exit(130)
