#!/usr/bin/python3
"""Compressed-download benchmark: plix --compressed next to its peers.

nginx (gzip on, level 1, on the fly) serves a 64 MiB text file on a free
127.0.0.1 port. Every round runs, side by side, with the output dropped:

  plix -s --compressed, wget --compression=gzip, wget2 --compression=gzip,
  aria2c --http-accept-gzip=true, and gzip -dc of the same gzip bytes (as
  nginx sent them, fetched once before the rounds).

Then plix alone fetches a bomb, 1 GiB of zeros as one gzip stream of about
1 MiB (served precompressed by gzip_static), to show that its peak RSS
does not grow with the decoded size.

Each run goes through rusage_exec (user+sys CPU, wall time, peak RSS). The
report shows medians over the rounds, and the median of plix's CPU divided
round by round by the best peer's CPU of that round (target: at most 1.00).
Nothing is asserted; the exit status is 0 unless the harness cannot run.

Environment:
  PLIX_BENCH_ROUNDS   rounds (default 5; PLIX_BENCH_QUICK=1 gives 1)
  PLIX_BIN            the plix program (default BUILD_DIR/tool/plix)
Usage: compressed.py [--build-dir DIR]
"""

import argparse
import gzip
import os
import shutil
import sys
import tempfile
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench  # noqa: E402  (the HTTP benchmark's helpers)

SIZE = 64 << 20
TIMEOUT = 120.0
CPU_TARGET = 1.00     # plix CPU / the best peer's CPU, per round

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
        text/plain txt;
    }
    default_type text/plain;
    client_body_temp_path @BASE@/temp/body;
    proxy_temp_path @BASE@/temp/proxy;
    fastcgi_temp_path @BASE@/temp/fastcgi;
    uwsgi_temp_path @BASE@/temp/uwsgi;
    scgi_temp_path @BASE@/temp/scgi;

    access_log off;
    keepalive_timeout 30s;
    server_tokens off;
    gzip on;
    gzip_types *;
    gzip_min_length 0;
    gzip_proxied any;
    gzip_comp_level 1;

    server {
        listen 127.0.0.1:@PORT@;
        server_name localhost;
        root @DOCROOT@;
        location /static/ { gzip off; gzip_static on; }
    }
}
"""


def text_file(path):
    """64 MiB of log-like lines: compresses about 5:1 at level 1."""
    words = [b"GET", b"POST", b"/index.html", b"/api/v1/items", b"200", b"404",
             b"Mozilla/5.0", b"gzip", b"keep-alive", b"-", b"HTTP/1.1"]
    seed = 12345
    with open(path, "wb") as f:
        written = 0
        block = bytearray()
        while written < SIZE:
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            line = b"10.0.%d.%d - - [%d] " % ((seed >> 8) & 255, seed & 255, seed % 100000)
            line += b" ".join(words[(seed >> s) % len(words)] for s in range(0, 24, 3))
            block += line + b" %d\n" % (seed % 65536)
            if len(block) >= 1 << 20:
                chunk = bytes(block[:SIZE - written])
                f.write(chunk)
                written += len(chunk)
                block.clear()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=str(bench.REPO / "build"))
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    quick = os.environ.get("PLIX_BENCH_QUICK", "") not in ("", "0")
    rounds = bench.env_int("PLIX_BENCH_ROUNDS", 1 if quick else 5)

    rusage_exec = bench.tool_path(build_dir, "rusage_exec")
    plix = Path(os.environ.get("PLIX_BIN") or build_dir / "tool" / "plix")
    if not os.access(plix, os.X_OK):
        raise bench.HarnessError(f"plix is not built at {plix}")
    if not bench.ensure_package("nginx-light", bench.NGINX):
        raise bench.HarnessError("nginx is needed to serve the file")
    peers_wanted = [("wget", "/usr/bin/wget"), ("wget2", "/usr/bin/wget2"),
                    ("aria2", "/usr/bin/aria2c"), ("gzip", "/usr/bin/gzip")]
    have = {name: bench.ensure_package(name, probe) for name, probe in peers_wanted}

    base = Path(tempfile.mkdtemp(prefix="plix-bench-gzip-"))
    server = None
    try:
        docroot = base / "docroot"
        docroot.mkdir()
        home = base / "home"
        home.mkdir()
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (base / "temp" / sub).mkdir(parents=True)
        text_file(docroot / "big.txt")
        (docroot / "static").mkdir()
        (docroot / "static" / "bomb.txt").write_bytes(b"not the bomb\n")
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = bytes(1 << 20)
        with open(docroot / "static" / "bomb.txt.gz", "wb") as f:
            for _ in range(1024):
                f.write(packer.compress(zeros))
            f.write(packer.flush())
        port = bench.free_tcp_port()
        conf = base / "nginx.conf"
        conf.write_text(bench.render_template(NGINX_CONF, BASE=base, PORT=port,
                                              DOCROOT=docroot))
        server = bench.ServerProcess(
            "nginx", [bench.NGINX, "-p", base, "-c", conf, "-e", base / "error.log"],
            workdir=base, ready=bench.http_ready(port, "/big.txt"), start_timeout=10.0)
        server.start()
        url = f"http://127.0.0.1:{port}/big.txt"
        runner = bench.Runner(rusage_exec, base, bench.clean_env(home))

        # The gzip bytes as nginx sends them, for gzip -dc.
        packed = base / "big.txt.gz"
        sample = runner.run([plix, "-s", "-H", "Accept-Encoding: gzip", "-o", packed, url],
                            TIMEOUT)
        if not sample.ok:
            raise bench.HarnessError(f"fetching the gzip bytes failed: {sample.note}")
        with gzip.open(packed, "rb") as f:
            if f.read(64) != (docroot / "big.txt").read_bytes()[:64]:
                raise bench.HarnessError("the fetched gzip bytes do not decode")
        ratio = SIZE / packed.stat().st_size

        aria_dir = base / "aria"
        aria_dir.mkdir()
        clients = [("plix", [plix, "-s", "--compressed", "-o", "/dev/null", url])]
        if have["wget"]:
            clients.append(("wget", ["/usr/bin/wget", "-q", "--compression=gzip",
                                     "-O", "/dev/null", url]))
        if have["wget2"]:
            clients.append(("wget2", ["/usr/bin/wget2", "-q", "--compression=gzip",
                                      "--no-robots", "-O", "/dev/null", url]))
        if have["aria2"]:
            clients.append(("aria2c", ["/usr/bin/aria2c", "-q", "--http-accept-gzip=true",
                                       "--allow-overwrite=true", "--file-allocation=none",
                                       "--auto-file-renaming=false", "-d", aria_dir,
                                       "-o", "out", url]))
        if have["gzip"]:
            clients.append(("gzip -dc", ["/bin/sh", "-c",
                                         f"exec /usr/bin/gzip -dc {packed} > /dev/null"]))

        samples = {name: [] for name, _ in clients}
        for round_index in range(rounds):
            for name, argv in clients:
                samples[name].append(runner.run(argv, TIMEOUT))
            print(f"-- round {round_index + 1}/{rounds} done", flush=True)

        print(f"\n== compressed download: {SIZE >> 20} MiB text, gzip level 1 "
              f"(about {ratio:.1f}:1), {rounds} round(s)")
        print(f"  {'client':<10}{'wall s':>9}{'cpu s':>9}{'rss KiB':>10}{'cpu/plix':>10}")
        plix_cpu = [s.cpu if s.ok else None for s in samples["plix"]]
        for name, _ in clients:
            good = [s for s in samples[name] if s.ok]
            if not good:
                note = samples[name][0].note if samples[name] else "no runs"
                print(f"  {name:<10} failed: {note}")
                continue
            rel = [s.cpu / p for s, p in zip(samples[name], plix_cpu)
                   if s.ok and p]
            print(f"  {name:<10}{bench.median([s.wall for s in good]):9.3f}"
                  f"{bench.median([s.cpu for s in good]):9.3f}"
                  f"{bench.median([s.rss_kib for s in good]):10.0f}"
                  f"{bench.median(rel) if rel else 0:10.2f}")
        per_round = []
        for i in range(rounds):
            own = samples["plix"][i]
            peers = [samples[n][i].cpu for n, _ in clients
                     if n != "plix" and samples[n][i].ok]
            if own.ok and peers and min(peers) > 0:
                per_round.append(own.cpu / min(peers))
        if per_round:
            value = bench.median(per_round)
            print(f"\n  plix CPU / best peer's CPU (median of rounds): {value:.2f} "
                  f"[target <= {CPU_TARGET:.2f}: {'met' if value <= CPU_TARGET else 'MISSED'}]"
                  f"  rounds: {' '.join(f'{r:.2f}' for r in per_round)}")

        bomb_url = f"http://127.0.0.1:{port}/static/bomb.txt"
        bombs = [runner.run([plix, "-s", "--compressed", "-o", "/dev/null", bomb_url], TIMEOUT)
                 for _ in range(max(1, min(rounds, 3)))]
        good = [b for b in bombs if b.ok]
        if good:
            print(f"\n  bomb (1 GiB of zeros from "
                  f"{(docroot / 'static' / 'bomb.txt.gz').stat().st_size >> 10} KiB): plix "
                  f"cpu {bench.median([b.cpu for b in good]):.3f} s, wall "
                  f"{bench.median([b.wall for b in good]):.3f} s, peak RSS "
                  f"{bench.median([b.rss_kib for b in good]):.0f} KiB")
        else:
            print(f"\n  bomb: plix failed: {bombs[0].note}")
    except (bench.HarnessError, bench.ServerStartError) as err:
        print(f"bench/http/compressed: cannot run: {err}", file=sys.stderr)
        sys.exit(2)
    finally:
        if server:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
