"""tinyproxy from Debian's tinyproxy package, configured for one test.

TinyproxyServer writes tinyproxy.conf into its base directory (a pytest
tmp_path) and runs tinyproxy in the foreground on a free 127.0.0.1 port,
accepting clients from 127.0.0.1 only, with its log file in the base
directory. It forwards plain requests and tunnels CONNECT requests to any
port. With basic_auth=(user, password) every request needs that proxy
login (407 with a Basic challenge otherwise; tinyproxy closes the
connection after it).
"""

from pathlib import Path

from .debian import ensure_package
from .ports import free_tcp_port
from .server_process import ServerProcess, tcp_ready

TINYPROXY_PACKAGE = "tinyproxy"
TINYPROXY_BINARY = "/usr/bin/tinyproxy"


class TinyproxyServer(ServerProcess):
    def __init__(self, base_dir, *, basic_auth=None, **kwargs):
        ensure_package(TINYPROXY_PACKAGE, TINYPROXY_BINARY)
        self.base = Path(base_dir)
        self.base.mkdir(parents=True, exist_ok=True)
        self.port = free_tcp_port()
        self.config_path = self.base / "tinyproxy.conf"
        self.log_file = self.base / "tinyproxy.log"
        lines = [
            f"Port {self.port}",
            "Listen 127.0.0.1",
            "Timeout 30",
            f'LogFile "{self.log_file}"',
            "LogLevel Info",
            "MaxClients 20",
            "Allow 127.0.0.1",
            "DisableViaHeader Yes",
        ]
        if basic_auth:
            user, password = basic_auth
            lines.append(f"BasicAuth {user} {password}")
        self.config_path.write_text("\n".join(lines) + "\n")
        super().__init__(
            "tinyproxy", [TINYPROXY_BINARY, "-d", "-c", self.config_path],
            workdir=self.base, ready=tcp_ready("127.0.0.1", self.port), **kwargs)

    @property
    def address(self):
        """host:port for plix's --proxy option."""
        return f"127.0.0.1:{self.port}"

    def log(self):
        try:
            return self.log_file.read_text("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=20):
        tail = "\n".join(self.log().splitlines()[-lines:])
        return "\n".join(t for t in (super().log_tail(lines), tail) if t)
