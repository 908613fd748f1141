"""pytest fixtures of the integration tests, built on the harness package.

  plix_bin         path of the plix program under test ($PLIX_BIN)
  run_plix         run_plix(args, stdin=..., env=..., timeout=...) with HOME
                   set to a fresh directory of the test
  scripted_server  scripted_server(*scripts, repeat=..., host=...) starts a
                   ScriptedServer that is stopped when the test ends
  nginx            a started NginxServer serving its docroot
  nginx_factory    nginx_factory(server_config=..., ...) for a custom one
  tls_certs        the session's test certificates (harness/tls.py)
  https_nginx_factory
                   https_nginx_factory(cert="server", client_ca=False, ...):
                   nginx serving TLS with tls_certs' <cert>.pem/.key; further
                   NginxTls fields and NginxServer arguments by keyword
  tls_server_context
                   tls_server_context(cert="server"): an ssl.SSLContext for a
                   TLS ScriptedServer
  vsftpd_factory   vsftpd_factory(tls=None, extra=()) starts a VsftpdServer
                   (harness/vsftpd.py), stopped when the test ends
  tftpd            a started TftpdServer (harness/tftpd.py): in.tftpd serving
                   and accepting files in its root directory
  scripted_tftp    scripted_tftp(script) starts a ScriptedTftpServer that is
                   stopped when the test ends
  tinyproxy_factory
                   tinyproxy_factory(basic_auth=None): a started
                   TinyproxyServer (harness/tinyproxy.py), HTTP proxy with
                   CONNECT, optionally with a Basic proxy login
  dante            a started DanteServer (harness/dante.py): danted taking
                   SOCKS4 and SOCKS5 for loopback targets
  dnsmasq_factory  dnsmasq_factory(names, address="127.0.0.1"): a started
                   DnsmasqServer (harness/dnsmasq.py) answering those names
  silent_dns       a SilentDnsServer: a loopback UDP socket never answering
  nghttpd_factory  nghttpd_factory(**kwargs): a started NghttpdServer
                   (harness/h2server.py), h2c or h2 over TLS
  h2_scripted      h2_scripted(handler, **kwargs): a started H2ScriptedServer
                   running handler for each request (or batch of requests)
"""

import dataclasses
import os
import ssl

import pytest

from harness import (NginxServer, NginxTls, ScriptedServer, make_certificates,
                     plix_binary)
from harness import run_plix as _run_plix
from harness.vsftpd import VsftpdServer
from harness.debian import ensure_package
from harness.tftpd import ScriptedTftpServer, TftpdServer
from harness.tinyproxy import TinyproxyServer
from harness.dante import DanteServer
from harness.dnsmasq import DnsmasqServer, SilentDnsServer
from harness.h2server import H2ScriptedServer, NghttpdServer


@pytest.fixture(scope="session")
def plix_bin():
    path = plix_binary()
    if not os.access(path, os.X_OK):
        pytest.fail(f"plix program not found at {path}")
    return path


@pytest.fixture
def run_plix(plix_bin, tmp_path):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)

    def run(args, **kwargs):
        kwargs.setdefault("home", home)
        kwargs.setdefault("cwd", tmp_path)
        return _run_plix(args, **kwargs)
    return run


@pytest.fixture
def scripted_server():
    servers = []

    def start(*scripts, **kwargs):
        server = ScriptedServer(*scripts, **kwargs).start()
        servers.append(server)
        return server
    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def nginx_factory(tmp_path):
    servers = []

    def start(**kwargs):
        base = tmp_path / f"nginx{len(servers)}"
        server = NginxServer(base, **kwargs)
        servers.append(server)
        return server.start()
    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def nginx(nginx_factory):
    return nginx_factory()


@pytest.fixture(scope="session")
def tls_certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def https_nginx_factory(nginx_factory, tls_certs):
    tls_fields = {f.name for f in dataclasses.fields(NginxTls)}

    def start(cert="server", client_ca=False, **kwargs):
        tls_args = {k: kwargs.pop(k) for k in list(kwargs) if k in tls_fields}
        tls = NginxTls(
            cert=getattr(tls_certs, f"{cert}_pem"),
            key=getattr(tls_certs, f"{cert}_key"),
            client_ca=tls_certs.client_ca_pem if client_ca else None,
            **tls_args)
        return nginx_factory(tls=tls, **kwargs)
    return start


@pytest.fixture
def tls_server_context(tls_certs):
    def make(cert="server"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(getattr(tls_certs, f"{cert}_pem"),
                            getattr(tls_certs, f"{cert}_key"))
        return ctx
    return make


def _servers_in_dirs(tmp_path, server_class, prefix):
    """Yields a start function for servers of server_class, each in a
    directory of its own below tmp_path; stops them all at the end."""
    servers = []

    def start(*args, **kwargs):
        server = server_class(tmp_path / f"{prefix}{len(servers)}", *args, **kwargs)
        servers.append(server)
        return server.start()
    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def vsftpd_factory(tmp_path):
    yield from _servers_in_dirs(tmp_path, VsftpdServer, "vsftpd")


@pytest.fixture
def nghttpd_factory(tmp_path):
    yield from _servers_in_dirs(tmp_path, NghttpdServer, "nghttpd")


@pytest.fixture
def h2_scripted():
    servers = []

    def start(handler, **kwargs):
        server = H2ScriptedServer(handler, **kwargs).start()
        servers.append(server)
        return server
    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def tftpd(tmp_path):
    ensure_package("tftpd-hpa")
    if os.geteuid() != 0:
        pytest.skip("in.tftpd needs root for its chroot directory")
    server = TftpdServer(tmp_path / "tftpd")
    with server:
        yield server


@pytest.fixture
def scripted_tftp():
    servers = []

    def start(script):
        server = ScriptedTftpServer(script).start()
        servers.append(server)
        return server
    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def tinyproxy_factory(tmp_path):
    yield from _servers_in_dirs(tmp_path, TinyproxyServer, "tinyproxy")


@pytest.fixture
def dante(tmp_path):
    server = DanteServer(tmp_path / "dante")
    with server:
        yield server


@pytest.fixture
def dnsmasq_factory(tmp_path):
    yield from _servers_in_dirs(tmp_path, DnsmasqServer, "dnsmasq")


@pytest.fixture
def silent_dns():
    server = SilentDnsServer()
    yield server
    server.close()
