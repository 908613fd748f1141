"""Dante's SOCKS server (danted, Debian's dante-server package) for one test.

DanteServer writes danted.conf into its base directory (a pytest tmp_path)
and runs danted in the foreground, as one server process, on a free
127.0.0.1 port. It takes SOCKS4 and SOCKS5 (SOCKS4a it refuses) without
authentication, from 127.0.0.0/8 and only for connections to 127.0.0.0/8,
so that a test can never reach out through it. danted's user-name method
checks system accounts, so user-name cases run against a scripted SOCKS
server instead.
"""

from pathlib import Path

from .debian import ensure_package
from .ports import free_tcp_port
from .server_process import ServerProcess, tcp_ready

DANTE_PACKAGE = "dante-server"
DANTE_BINARY = "/usr/sbin/danted"

_CONFIG = """\
logoutput: {log}
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: connect error
}}
socks block {{
  from: 0.0.0.0/0 to: 0.0.0.0/0
  log: connect error
}}
"""


class DanteServer(ServerProcess):
    def __init__(self, base_dir, **kwargs):
        ensure_package(DANTE_PACKAGE, DANTE_BINARY)
        self.base = Path(base_dir)
        self.base.mkdir(parents=True, exist_ok=True)
        self.port = free_tcp_port()
        self.config_path = self.base / "danted.conf"
        self.log_file = self.base / "danted.log"
        self.config_path.write_text(
            _CONFIG.format(log=self.log_file, port=self.port))
        super().__init__(
            "danted",
            [DANTE_BINARY, "-f", self.config_path, "-p", self.base / "danted.pid",
             "-N", "1"],
            workdir=self.base, ready=tcp_ready("127.0.0.1", self.port), **kwargs)

    @property
    def address(self):
        """host:port for plix's --socks options."""
        return f"127.0.0.1:{self.port}"

    def log(self):
        try:
            return self.log_file.read_text("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=20):
        tail = "\n".join(self.log().splitlines()[-lines:])
        return "\n".join(t for t in (super().log_tail(lines), tail) if t)
