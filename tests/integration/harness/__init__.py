"""Fixture library of the integration tests.

The tests drive the built `plix` program (and small client programs) against
servers they start themselves on loopback:

  ports          free loopback TCP/UDP ports
  debian         makes sure a Debian package is installed (or skips the test)
  server_process a real server from a Debian package, run in the foreground
                 from a generated config and always stopped again
  nginx          nginx with a generated config, docroot and a JSON access log,
                 plain HTTP or TLS
  scripted       an in-process TCP server that follows a script of steps and
                 records exactly what it received, for byte-level cases
  run            runs plix or another program with a timeout
  tls            test CA, server and client certificates made with openssl
  dictd          the Debian dictd with a tiny database made by dictfmt

conftest.py turns these into pytest fixtures.
"""

from .debian import ensure_package
from .nginx import AccessLogEntry, NginxServer, NginxTls
from .ports import free_port, free_tcp_port, free_udp_port, ipv6_available
from .run import RunResult, plix_binary, run_plix, run_program
from .scripted import (ConnectionRecord, ScriptedServer, close, expect,
                       expect_close, send, send_split, shutdown_write, sleep)
from .server_process import (ServerProcess, ServerStartError, render_template,
                             tcp_ready)
from .tls import CertificateSet, make_certificates

__all__ = [
    "AccessLogEntry", "CertificateSet", "ConnectionRecord", "NginxServer",
    "NginxTls", "RunResult", "ScriptedServer", "ServerProcess",
    "ServerStartError", "close", "ensure_package", "expect", "expect_close",
    "free_port", "free_tcp_port", "free_udp_port", "ipv6_available",
    "make_certificates", "plix_binary", "render_template", "run_plix",
    "run_program", "send", "send_split", "shutdown_write", "sleep",
    "tcp_ready",
]
