"""Name resolution against DNS servers of our own on loopback: dnsmasq
answering a few names (NXDOMAIN for the rest) and a UDP socket that never
answers. Every lookup of a name outside /etc/hosts names one of them with
--dns-servers, so the system's DNS servers are never asked. Covers
--dns-servers, --resolve, sub-second lookup time-outs and, through the
multi_fetch client, transfers that go on while another one's lookup hangs.
"""

import os
import subprocess
import time

import pytest


def plix_features(run_plix):
    done = run_plix(["-V"])
    for line in done.stdout.decode().splitlines():
        if line.startswith("Features:"):
            return line.split()[1:]
    return []


@pytest.fixture
def asynch_dns(run_plix):
    if "AsynchDNS" not in plix_features(run_plix):
        pytest.skip("built with the synchronous resolver")


def multi_fetch(*args):
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "multi_fetch")
    done = subprocess.run([client, *args], capture_output=True, timeout=60)
    assert done.returncode == 0, done
    return [tuple(int(x) for x in line.split())
            for line in done.stdout.decode().splitlines()]


def test_version_reports_the_asynchronous_resolver(run_plix, asynch_dns):
    assert "AsynchDNS" in plix_features(run_plix)


def test_names_are_looked_up_on_the_given_server(run_plix, nginx, dnsmasq_factory,
                                                 asynch_dns):
    nginx.write_file("hello", b"hello from nginx\n")
    dns = dnsmasq_factory(["www.example.test"])
    url = f"http://www.example.test:{nginx.port}/hello"
    done = run_plix(["-sS", "--dns-servers", dns.servers, url])
    assert done.returncode == 0, done
    assert done.stdout == b"hello from nginx\n"
    assert "www.example.test" in dns.queries()


@pytest.mark.parametrize("proxy", [False, True])
def test_an_unknown_name_fails_with_the_usual_text(run_plix, dnsmasq_factory,
                                                   asynch_dns, proxy):
    # dnsmasq answers NXDOMAIN for every name it was not given.
    dns = dnsmasq_factory(["known.test"])
    args = ["-sS", "--dns-servers", dns.servers]
    if proxy:
        args += ["-x", "http://nosuch-proxy.test:3128", "http://127.0.0.1:1/"]
        want = (5, "plix: (5) Couldn't resolve proxy 'nosuch-proxy.test'\n")
    else:
        args += ["http://nosuch.test/"]
        want = (6, "plix: (6) Couldn't resolve host 'nosuch.test'\n")
    done = run_plix(args)
    assert (done.returncode, done.stderr.decode()) == want


def test_a_bad_server_list_is_refused(run_plix, asynch_dns):
    done = run_plix(["-sS", "--dns-servers", "not an address", "http://x.test/"])
    assert done.returncode == 43, done
    assert "Bad DNS server list 'not an address'" in done.stderr.decode()


def test_resolve_entries_replace_the_lookup(run_plix, nginx, dnsmasq_factory):
    nginx.write_file("f", b"resolved\n")
    # The server would send the name elsewhere; the entry wins and nothing
    # is asked. The synchronous build has no --dns-servers: there the name
    # must never reach a lookup at all.
    args = ["-sS", "--resolve", f"pinned.test:{nginx.port}:127.0.0.1"]
    if "AsynchDNS" in plix_features(run_plix):
        dns = dnsmasq_factory(["pinned.test"], address="127.0.0.2")
        args += ["--dns-servers", dns.servers]
    # Entries for other ports do not apply.
    args += ["--resolve", "pinned.test:1:127.0.0.3"]
    url = f"http://pinned.test:{nginx.port}/f"
    done = run_plix(args + [url, url])
    assert done.returncode == 0, done
    assert done.stdout == b"resolved\nresolved\n"
    if "AsynchDNS" in plix_features(run_plix):
        assert dns.queries() == []


def test_a_removed_resolve_entry_is_looked_up_again(run_plix, nginx, dnsmasq_factory,
                                                    asynch_dns):
    nginx.write_file("f", b"via dns\n")
    dns = dnsmasq_factory(["moved.test"])
    url = f"http://moved.test:{nginx.port}/f"
    done = run_plix(["-sS", "--dns-servers", dns.servers,
                     "--resolve", f"moved.test:{nginx.port}:127.0.0.9",
                     "--resolve", f"-moved.test:{nginx.port}", url])
    assert done.returncode == 0, done
    assert done.stdout == b"via dns\n"
    assert set(dns.queries()) == {"moved.test"}


@pytest.mark.parametrize("entry", ["nocolon", "host:80", "host:port:127.0.0.1",
                                   "host:80:not-an-address", "host:99999:127.0.0.1",
                                   "-host"])
def test_a_malformed_resolve_entry_is_refused(run_plix, entry):
    done = run_plix(["-sS", "--resolve", entry, "http://127.0.0.1:1/"])
    assert done.returncode == 43, done
    assert f"Couldn't parse PLIXOPT_RESOLVE entry '{entry}'" in done.stderr.decode()


@pytest.mark.parametrize("option", ["--connect-timeout", "-m"])
def test_a_sub_second_lookup_limit_is_kept(run_plix, silent_dns, asynch_dns, option):
    start = time.monotonic()
    done = run_plix(["-sS", "--dns-servers", silent_dns.servers, option, "0.3",
                     "http://hangs.test/"])
    took = time.monotonic() - start
    assert done.returncode == 28, done
    assert "name lookup timed out" in done.stderr.decode()
    assert silent_dns.received() >= 1
    assert 0.25 <= took < 2.0, took


@pytest.mark.parametrize("mode", [[], ["--sockets"]])
def test_a_hanging_lookup_does_not_hold_up_other_transfers(nginx, silent_dns,
                                                           asynch_dns, mode):
    nginx.write_file("f", bytes(1000))
    others = [nginx.url("/f", host="127.0.0.1" if i % 2 else "localhost")
              for i in range(10)]
    lines = multi_fetch(*mode, "--done-ms",
                        "--dns-servers", silent_dns.servers,
                        "--connect-timeout-ms", "3000", "http://hangs.test/",
                        "--dns-servers", "", "--connect-timeout-ms", "0", *others)
    hung, rest = lines[0], lines[1:]
    assert hung[1] == 28 and hung[3] >= 2900, lines
    assert [line[:3] for line in rest] == [(i + 1, 0, 1000) for i in range(10)]
    assert max(line[3] for line in rest) < 1500, lines


@pytest.mark.parametrize("mode", [[], ["--sockets"]])
def test_multi_lookups_through_dnsmasq_and_resolve(nginx, dnsmasq_factory,
                                                   silent_dns, asynch_dns, mode):
    nginx.write_file("f", bytes(10))
    dns = dnsmasq_factory([f"n{i}.test" for i in range(5)])
    urls = [f"http://n{i}.test:{nginx.port}/f" for i in range(5)]
    lines = multi_fetch(*mode, "--dns-servers", dns.servers,
                        "--connect-timeout-ms", "5000", *urls,
                        "--dns-servers", silent_dns.servers,
                        "--resolve", f"pinned.test:{nginx.port}:127.0.0.1",
                        f"http://pinned.test:{nginx.port}/f",
                        "--dns-servers", dns.servers, "--connect-timeout-ms", "300",
                        f"http://unknown.test:{nginx.port}/f")
    assert lines[:6] == [(i, 0, 10) for i in range(6)]
    assert lines[6][1] == 6
    assert sorted(set(dns.queries()) - {"unknown.test"}) == [f"n{i}.test" for i in range(5)]


def test_multi_lookup_time_out_is_sub_second(silent_dns, asynch_dns):
    start = time.monotonic()
    lines = multi_fetch("--sockets", "--done-ms", "--dns-servers", silent_dns.servers,
                        "--connect-timeout-ms", "300", "http://hangs.test/")
    took = time.monotonic() - start
    assert lines[0][1] == 28, lines
    assert 250 <= lines[0][3] < 2000 and took < 2.0, (lines, took)


@pytest.mark.parametrize("option", ["--socks4", "--socks5"])
def test_socks_resolves_the_target_through_the_given_server(run_plix, nginx, dante,
                                                            dnsmasq_factory,
                                                            asynch_dns, option):
    # SOCKS4 and SOCKS5 resolve the target themselves, after the connect to
    # the proxy: that lookup waits for the server too.
    nginx.write_file("f", b"via socks\n")
    dns = dnsmasq_factory(["behind.test"])
    done = run_plix(["-sS", "--dns-servers", dns.servers, option, dante.address,
                     f"http://behind.test:{nginx.port}/f"])
    assert done.returncode == 0, done
    assert done.stdout == b"via socks\n"
    assert "behind.test" in dns.queries()
