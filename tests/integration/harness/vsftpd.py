"""vsftpd from Debian's vsftpd package, configured for one test.

VsftpdServer writes vsftpd.conf into its base directory (a pytest tmp_path)
and runs vsftpd as a single foreground process on a free 127.0.0.1 port:
anonymous logins only, rooted at <base>/root (owned by root, as vsftpd
insists), with <base>/root/upload owned by the `ftp` user for uploads and
new directories, a passive port range of its own, and the secure chroot
directory inside the base directory. Test files are written with put().

With tls=VsftpdTls(cert, key) it accepts AUTH TLS (explicit TLS, anonymous
logins allowed on TLS and in clear); with implicit=True it speaks TLS from
the first byte (ftps://). Data connections need no TLS session reuse.
"""

import os
import pwd
from dataclasses import dataclass
from pathlib import Path

from .debian import ensure_package
from .ports import free_tcp_port
from .server_process import ServerProcess, tcp_ready

VSFTPD_PACKAGE = "vsftpd"
VSFTPD_BINARY = "/usr/sbin/vsftpd"
UPLOAD_DIR = "upload"


@dataclass(frozen=True)
class VsftpdTls:
    cert: Path
    key: Path
    implicit: bool = False

    def directives(self):
        lines = ["ssl_enable=YES", "allow_anon_ssl=YES",
                 "force_anon_logins_ssl=NO", "force_anon_data_ssl=NO",
                 "require_ssl_reuse=NO",
                 f"rsa_cert_file={self.cert}",
                 f"rsa_private_key_file={self.key}"]
        if self.implicit:
            lines.append("implicit_ssl=YES")
        return lines


class VsftpdServer(ServerProcess):
    """One vsftpd instance. Attributes once started: port, root (the
    anonymous root directory), upload (its writable subdirectory)."""

    def __init__(self, base, *, tls=None, extra=()):
        ensure_package(VSFTPD_PACKAGE)
        base = Path(base)
        self.base = base
        self.root = base / "root"
        self.upload = self.root / UPLOAD_DIR
        self.port = free_tcp_port()
        self.pasv_min = free_tcp_port()
        self.tls = tls
        self.extra = list(extra)
        super().__init__("vsftpd", [VSFTPD_BINARY, base / "vsftpd.conf"],
                         workdir=base, ready=tcp_ready("127.0.0.1", self.port))

    def _config(self):
        empty = self.base / "empty"
        lines = [
            "listen=YES", "listen_ipv6=NO", "background=NO",
            "listen_address=127.0.0.1", f"listen_port={self.port}",
            "anonymous_enable=YES", "local_enable=NO", "no_anon_password=YES",
            f"anon_root={self.root}", "write_enable=YES",
            "anon_upload_enable=YES", "anon_mkdir_write_enable=YES",
            "anon_other_write_enable=YES", "anon_umask=022",
            "pasv_enable=YES", f"pasv_min_port={self.pasv_min}",
            f"pasv_max_port={self.pasv_min + 20}",
            "port_enable=YES", "connect_from_port_20=NO",
            f"secure_chroot_dir={empty}", "seccomp_sandbox=NO",
            "xferlog_enable=NO", "syslog_enable=NO", "dirmessage_enable=NO",
            "use_localtime=NO", "max_clients=20", "idle_session_timeout=60",
            "data_connection_timeout=30",
        ]
        if self.tls:
            lines += self.tls.directives()
        lines += self.extra
        return "\n".join(lines) + "\n"

    def start(self):
        self.base.mkdir(parents=True, exist_ok=True)
        (self.base / "empty").mkdir(exist_ok=True)
        self.root.mkdir(exist_ok=True)
        self.upload.mkdir(exist_ok=True)
        os.chmod(self.root, 0o755)
        ftp = pwd.getpwnam("ftp")
        os.chown(self.upload, ftp.pw_uid, ftp.pw_gid)
        config = self.base / "vsftpd.conf"
        config.write_text(self._config())
        os.chmod(config, 0o600)
        return super().start()

    def put(self, name, data):
        """Writes a file below the anonymous root; returns its path."""
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def url(self, path="/", scheme="ftp"):
        return f"{scheme}://127.0.0.1:{self.port}{path}"
