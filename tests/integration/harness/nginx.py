"""nginx from Debian's nginx-light package, configured for one test.

NginxServer writes nginx.conf from templates/nginx.conf.in into its base
directory (a pytest tmp_path), with the pid file, logs, temp paths and the
docroot all inside it, and runs nginx as a single foreground process on a
free loopback port. The access log holds one JSON object per request,
including nginx's connection serial number, so tests can tell whether two
requests came over the same TCP connection, and the TLS facts of the
request (protocol, session reuse, client-certificate verification).

With tls=NginxTls(...) the server block speaks TLS (https) instead of
plain HTTP on the same port.
"""

import json
import time
from dataclasses import dataclass
from pathlib import Path

from .debian import ensure_package
from .ports import free_tcp_port, host_for_url
from .server_process import ServerProcess, tcp_ready

NGINX_PACKAGE = "nginx-light"
NGINX_BINARY = "/usr/sbin/nginx"

_INT_FIELDS = ("connection", "connection_requests", "remote_port", "status",
               "body_bytes_sent", "request_length")


@dataclass(frozen=True)
class NginxTls:
    """The TLS settings of an NginxServer.

    cert, key       the server's certificate (chain) and key, PEM files
    client_ca       CA file for client certificates; None asks for none
    verify_client   "on" (required) or "optional", used with client_ca
    session_cache   shared session cache (session-ID resumption)
    session_tickets RFC 5077 tickets; off by default so that resumption
                    goes through the cache
    protocols       value of ssl_protocols, None for nginx's default
    """
    cert: Path
    key: Path
    client_ca: Path = None
    verify_client: str = "on"
    session_cache: bool = True
    session_tickets: bool = False
    protocols: str = None

    def directives(self):
        lines = [f"ssl_certificate {self.cert};",
                 f"ssl_certificate_key {self.key};"]
        if self.protocols:
            lines.append(f"ssl_protocols {self.protocols};")
        if self.session_cache:
            lines += ["ssl_session_cache shared:plixtest:1m;",
                      "ssl_session_timeout 5m;"]
        else:
            lines.append("ssl_session_cache off;")
        lines.append(
            f"ssl_session_tickets {'on' if self.session_tickets else 'off'};")
        if self.client_ca:
            if self.verify_client not in ("on", "optional"):
                raise ValueError(f"verify_client {self.verify_client!r}")
            lines += [f"ssl_client_certificate {self.client_ca};",
                      f"ssl_verify_client {self.verify_client};"]
        return "\n".join(f"        {line}" for line in lines)


@dataclass(frozen=True)
class AccessLogEntry:
    connection: int           # nginx's serial number of the TCP connection
    connection_requests: int  # 1 for the first request on a connection
    remote_addr: str
    remote_port: int
    request: str              # the request line as received
    method: str
    uri: str
    protocol: str
    status: int
    body_bytes_sent: int
    request_length: int       # request line, headers and body
    host: str
    user_agent: str
    ssl_protocol: str = ""       # "TLSv1.3"...; empty without TLS
    ssl_session_reused: str = ""  # "r" for a resumed TLS session, else "."
    ssl_client_verify: str = ""  # "SUCCESS", "NONE", "FAILED:..."

    @classmethod
    def parse(cls, line):
        fields = json.loads(line)
        for name in _INT_FIELDS:
            fields[name] = int(fields[name] or 0)
        return cls(**fields)


class NginxServer(ServerProcess):
    """nginx serving base/docroot on 127.0.0.1 (and ::1 when ipv6=True).

    server_config  directives added inside the server block (locations...)
    http_config    directives or server blocks added inside the http block
    main_config    directives added at the top level (e.g. load_module)
    tls            NginxTls: serve https instead of http
    http2          with tls: offer h2 through ALPN as well
    """

    def __init__(self, base_dir, *, port=None, ipv6=False, server_config="",
                 http_config="", main_config="", tls=None, http2=False,
                 **kwargs):
        ensure_package(NGINX_PACKAGE, NGINX_BINARY)
        self.base = Path(base_dir)
        self.docroot = self.base / "docroot"
        self.port = port or free_tcp_port()
        self.ipv6 = ipv6
        self.config_path = self.base / "nginx.conf"
        self.access_log_path = self.base / "logs" / "access.log"
        self.error_log_path = self.base / "logs" / "error.log"
        super().__init__(
            "nginx",
            [NGINX_BINARY, "-p", self.base, "-c", self.config_path,
             "-e", self.error_log_path],
            workdir=self.base, ready=tcp_ready("127.0.0.1", self.port),
            **kwargs)
        for sub in ("logs", "temp", "docroot"):
            (self.base / sub).mkdir(parents=True, exist_ok=True)
        self.tls = tls
        ssl = (" ssl http2" if http2 else " ssl") if tls else ""
        ipv6_listen = (f"        listen [::1]:{self.port}{ssl};" if ipv6
                       else "")
        self.write_config(
            self.config_path.name, "nginx.conf.in", BASE=self.base,
            PORT=self.port, LISTEN_SSL=ssl, DOCROOT=self.docroot,
            IPV6_LISTEN=ipv6_listen,
            TLS_CONFIG=tls.directives() if tls else "",
            SERVER_CONFIG=server_config, HTTP_CONFIG=http_config,
            MAIN_CONFIG=main_config)

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    def url(self, path="/", host="127.0.0.1"):
        return f"{self.scheme}://{host_for_url(host)}:{self.port}{path}"

    def write_file(self, relpath, data):
        """Puts a file into the docroot; returns its path."""
        path = self.docroot / relpath.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def access_log(self, min_entries=0, timeout=5.0):
        """The access log's entries, waiting (bounded) for `min_entries`.

        nginx writes an entry after it has sent the response, so a client
        can see the response before the entry exists.
        """
        deadline = time.monotonic() + timeout
        while True:
            entries = self._read_access_log()
            if len(entries) >= min_entries or time.monotonic() > deadline:
                return entries
            time.sleep(0.02)

    def _read_access_log(self):
        try:
            text = self.access_log_path.read_text("utf-8")
        except FileNotFoundError:
            return []
        # A line still being written has no newline yet; leave it out.
        lines = text.split("\n")[:-1]
        return [AccessLogEntry.parse(line) for line in lines if line]

    def error_log(self):
        try:
            return self.error_log_path.read_text("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=20):
        tail = "\n".join(self.error_log().splitlines()[-lines:])
        return "\n".join(t for t in (super().log_tail(lines), tail) if t)
