"""Phase times of a transfer (name lookup, connect, TLS handshake,
pre-transfer, start of the response, total): through the program's -w
report, through the easy interface (tls_fetch) and through the multi
interface (multi_fetch). Each phase ends after the one before it; a reused
connection reports its already finished phases at the moment it was taken
from the cache."""

import os
import subprocess

import pytest

from harness import scripted as sc

END = b"\r\n\r\n"
PHASES = ("namelookup", "connect", "appconnect", "pretransfer",
          "starttransfer", "total")
WRITE_OUT = " ".join(f"%{{time_{p}}}" for p in PHASES) + "\\n"


def client(name):
    return os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                        "clients", name)


def response(body):
    return sc.send(b"HTTP/1.1 200 OK\r\nContent-Length: " +
                   str(len(body)).encode() + b"\r\n\r\n" + body)


def check_order(times, tls):
    """Every phase ends no earlier than the one before it; without TLS the
    handshake time of a fresh connection is 0 and is left out."""
    t = dict(zip(PHASES, times))
    order = [p for p in PHASES if tls or p != "appconnect"]
    for before, after in zip(order, order[1:]):
        assert t[before] <= t[after], (before, after, t)
    if not tls:
        assert t["appconnect"] == 0, t
    return t


def tls_fetch_times(url, *args):
    done = subprocess.run([client("tls_fetch"), url, "--times", *args],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done
    return [[float(x) for x in line[len("times="):].split()]
            for line in done.stdout.decode().splitlines()
            if line.startswith("times=")]


def socks4_then_http(delay):
    # A SOCKS4 proxy that takes `delay` seconds to grant the connection,
    # then serves the request itself: the connect phase includes the wait.
    return [sc.expect(count=9), sc.sleep(delay),
            sc.send(b"\x00\x5a" + bytes(6)),
            sc.expect(until=END), response(b"hello")]


def test_write_out_reports_each_phase_in_order(run_plix, scripted_server):
    server = scripted_server(socks4_then_http(0.3))
    r = run_plix(["-s", "-o", "/dev/null", "-w", WRITE_OUT,
                  "--socks4", f"127.0.0.1:{server.port}",
                  "http://127.0.0.1:9/x"])
    assert r.returncode == 0, r
    t = check_order([float(x) for x in r.stdout.split()], tls=False)
    assert t["connect"] >= 0.3, t
    server.assert_ok()


def test_write_out_over_tls_and_on_a_reused_connection(run_plix, https_nginx_factory,
                                                        tls_certs):
    server = https_nginx_factory()
    server.write_file("f", b"x" * 1000)
    r = run_plix(["-s", "--cacert", tls_certs.ca_pem, "-o", "/dev/null",
                  "-o", "/dev/null", "-w", WRITE_OUT,
                  server.url("/f").replace("127.0.0.1", "localhost"),
                  server.url("/f").replace("127.0.0.1", "localhost")])
    assert r.returncode == 0, r
    first, second = ([float(x) for x in line.split()]
                     for line in r.stdout.splitlines())
    t = check_order(first, tls=True)
    assert t["appconnect"] > 0, t
    # The second transfer reuses the connection: its phases were over when
    # it began, and it reports them as finished right away.
    t = check_order(second, tls=True)
    assert t["appconnect"] < first[PHASES.index("appconnect")], (first, second)


def test_easy_interface_times_a_fresh_and_a_reused_connection(nginx):
    nginx.write_file("f", b"y" * 1000)
    url = nginx.url("/f").replace("127.0.0.1", "localhost")
    first, second = tls_fetch_times(url, "--then")
    t = check_order(first, tls=False)
    # A real lookup of "localhost" and a real connect took place.
    assert 0 < t["namelookup"] < t["connect"], t
    # Reused: no lookup and no connect, but the phases are marked as done
    # (the handshake with them), before the request goes out.
    t2 = dict(zip(PHASES, second))
    assert 0 < t2["namelookup"] <= t2["connect"] <= t2["appconnect"] \
        <= t2["pretransfer"] <= t2["starttransfer"] <= t2["total"], t2


def test_easy_interface_after_tls_does_not_keep_the_handshake_time(
        nginx, https_nginx_factory, tls_certs):
    https = https_nginx_factory()
    https.write_file("f", b"z")
    nginx.write_file("f", b"z")
    # One handle: an HTTPS transfer, then a plain one to another server.
    first, second = tls_fetch_times(https.url("/f"), "--cacert", tls_certs.ca_pem,
                                    "--then", "--url", nginx.url("/f"))
    check_order(first, tls=True)
    check_order(second, tls=False)


@pytest.mark.parametrize("mode", [[], ["--sockets"]])
def test_multi_interface_times_each_transfer(nginx, https_nginx_factory, tls_certs,
                                             mode):
    https = https_nginx_factory()
    for server in (nginx, https):
        server.write_file("f", b"w" * 5000)
    urls = [nginx.url("/f").replace("127.0.0.1", "localhost"),
            https.url("/f").replace("127.0.0.1", "localhost")]
    done = subprocess.run([client("multi_fetch"), *mode, "--times", "--cacert",
                           tls_certs.ca_pem, *urls], capture_output=True, timeout=60)
    assert done.returncode == 0, done
    lines = [line.split() for line in done.stdout.decode().splitlines()]
    assert [line[:3] for line in lines] == [["0", "0", "5000"], ["1", "0", "5000"]]
    for line, tls in zip(lines, (False, True)):
        t = check_order([float(x) for x in line[3:]], tls=tls)
        assert 0 < t["namelookup"] < t["connect"], t
        if tls:
            assert t["connect"] < t["appconnect"], t
