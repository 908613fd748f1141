"""Transfers through proxies: tinyproxy tunnelling with CONNECT (with and
without its Basic proxy login), and danted for SOCKS4 and SOCKS5, all
fetching from nginx on loopback; SOCKS4a and SOCKS5 with a user name and
password go through a scripted SOCKS server, which danted cannot replace
(it refuses SOCKS4a and checks system accounts for user names).
"""

import re

import pytest

from harness import close, expect, free_tcp_port, send

BODY = b"through the proxy\n"
HTTP_OK = (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
           b"\r\nok")


@pytest.fixture
def origin(nginx):
    nginx.write_file("/file.txt", BODY)
    return nginx


def assert_ok(result, body=BODY):
    assert result.returncode == 0, result
    assert result.stdout == body, result


# -- HTTP proxy tunnel ------------------------------------------------------

def test_tunnel_to_plain_http(run_plix, tinyproxy_factory, origin):
    proxy = tinyproxy_factory()
    result = run_plix(["-s", "-v", "-p", "-x", proxy.address,
                       origin.url("/file.txt")])
    assert_ok(result)
    assert b"Establish HTTP proxy tunnel to 127.0.0.1:" in result.stderr
    assert b"Proxy replied OK to CONNECT request" in result.stderr
    assert f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1" in proxy.log()
    # The target saw the request for its path, sent through the tunnel.
    entries = origin.access_log(min_entries=1)
    assert [e.request for e in entries] == ["GET /file.txt HTTP/1.1"]


@pytest.mark.parametrize("auth_args", [[], ["--proxy-anyauth"]],
                         ids=["basic", "anyauth"])
def test_tunnel_with_proxy_login(run_plix, tinyproxy_factory, origin, auth_args):
    # With any method allowed the first CONNECT carries no credentials: the
    # proxy answers 407 and closes, and the next round takes a new
    # connection with Basic.
    proxy = tinyproxy_factory(basic_auth=("tunnel", "s3cret"))
    result = run_plix(["-s", "-v", "-p", "-x", proxy.address,
                       "-U", "tunnel:s3cret", *auth_args,
                       origin.url("/file.txt")])
    assert_ok(result)
    assert b"Proxy auth using Basic with user 'tunnel'" in result.stderr
    if auth_args:
        assert b"< HTTP/1.0 407" in result.stderr
    entries = origin.access_log(min_entries=1)
    assert len(entries) == 1


def test_tunnel_with_refused_login(run_plix, tinyproxy_factory, origin):
    proxy = tinyproxy_factory(basic_auth=("tunnel", "s3cret"))
    result = run_plix(["-s", "-S", "-p", "-x", proxy.address,
                       "-U", "tunnel:wrong", origin.url("/file.txt")])
    # tinyproxy answers refused credentials with 401.
    assert result.returncode == 56, result
    assert b"Received HTTP code 401 from proxy after CONNECT" in result.stderr
    assert result.stdout == b""


def test_tunnel_to_https(run_plix, tinyproxy_factory, tls_certs,
                         https_nginx_factory):
    server = https_nginx_factory()
    server.write_file("/file.txt", BODY)
    proxy = tinyproxy_factory()
    # An https URL through an HTTP proxy always tunnels; TLS then runs
    # through the tunnel with the target.
    result = run_plix(["-s", "-x", proxy.address, "--cacert", tls_certs.ca_pem,
                       server.url("/file.txt", host="localhost")])
    assert_ok(result)
    assert f"CONNECT localhost:{server.port} HTTP/1.1" in proxy.log()
    entries = server.access_log(min_entries=1)
    assert entries[0].ssl_protocol.startswith("TLS")


# -- SOCKS through danted ---------------------------------------------------

@pytest.mark.parametrize("option,host,granted", [
    ("--socks4", "127.0.0.1", b"SOCKS4 request granted."),
    ("--socks5", "127.0.0.1", None),
    ("--socks5", "localhost", None),
    ("--socks5-hostname", "localhost", None),
])
def test_socks_through_dante(run_plix, dante, origin, option, host, granted):
    result = run_plix(["-s", "-v", option, dante.address,
                       origin.url("/file.txt", host=host)])
    assert_ok(result)
    if granted:
        assert granted in result.stderr
    assert len(origin.access_log(min_entries=1)) == 1


def test_socks5_proxy_written_as_url(run_plix, dante, origin):
    result = run_plix(["-s", "--socks5", f"socks5://{dante.address}",
                       origin.url("/file.txt")])
    assert_ok(result)


@pytest.mark.parametrize("option,message", [
    ("--socks4", rb"Can't complete SOCKS4 connection to [0-9.]+:\d+\. \(91\), "
                 rb"request rejected or failed\."),
    ("--socks5", rb"Can't complete SOCKS5 connection to [0-9.]+:\d+\. \(5\)"),
])
def test_socks_target_refused_by_dante(run_plix, dante, option, message):
    # Nobody listens on the port: danted reports that it cannot connect.
    result = run_plix(["-s", "-S", option, dante.address,
                       f"http://127.0.0.1:{free_tcp_port()}/"])
    assert result.returncode == 7, result
    assert re.search(b"plix: \\(7\\) " + message, result.stderr), result


# -- SOCKS through a scripted server ----------------------------------------

def test_socks4a_sends_the_host_name(run_plix, scripted_server):
    srv = scripted_server([
        expect(count=9 + 10),
        send(bytes([0, 90, 0, 0, 0, 0, 0, 0])),
        expect(until=b"\r\n\r\n"),
        send(HTTP_OK),
        close(),
    ])
    result = run_plix(["-s", "--socks4a", f"127.0.0.1:{srv.port}",
                       "http://localhost:8080/x"])
    assert_ok(result, b"ok")
    srv.assert_ok(connections=1)
    assert srv.records[0].matched[0] == (bytes([4, 1, 0x1f, 0x90, 0, 0, 0, 1, 0])
                                           + b"localhost\0")


@pytest.mark.parametrize("proxy_args", [
    ["--socks5", "socks5://alice:open%20sesame@127.0.0.1:{port}"],
    ["--socks5", "127.0.0.1:{port}", "-U", "alice:open sesame"],
], ids=["in-url", "proxy-user"])
def test_socks5_user_and_password(run_plix, scripted_server, proxy_args):
    login = bytes([1, 5]) + b"alice" + bytes([11]) + b"open sesame"
    srv = scripted_server([
        expect(count=4),
        send(bytes([5, 2])),
        expect(count=len(login)),
        send(bytes([1, 0])),
        expect(count=10),
        send(bytes([5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90])),
        expect(until=b"\r\n\r\n"),
        send(HTTP_OK),
        close(),
    ])
    args = [a.format(port=srv.port) for a in proxy_args]
    result = run_plix(["-s", *args, "http://127.0.0.1:8080/x"])
    assert_ok(result, b"ok")
    srv.assert_ok(connections=1)
    matched = srv.records[0].matched
    assert matched[0] == bytes([5, 2, 0, 2])
    assert matched[1] == login
    assert matched[2] == bytes([5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90])


def test_socks5_user_refused(run_plix, scripted_server):
    srv = scripted_server([
        expect(count=4),
        send(bytes([5, 2])),
        expect(count=1 + 1 + 5 + 1 + 5),
        send(bytes([1, 1])),
        close(),
    ])
    result = run_plix(["-s", "-S", "--socks5", f"127.0.0.1:{srv.port}",
                       "-U", "alice:wrong", "http://127.0.0.1:8080/x"])
    assert result.returncode == 7, result
    assert b"User was rejected by the SOCKS5 server (1 1)." in result.stderr
