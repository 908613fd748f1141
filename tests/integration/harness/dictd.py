"""The Debian dictd server with a tiny database, for the dict: tests.

DictdServer builds a two-word database ("apple", "banana") with dictfmt in
a directory of its own under /tmp, writes a configuration there and runs
dictd in the foreground on a free 127.0.0.1 port until stop(). Started as
root, dictd changes to its own user, so the directory and its files are
made readable to everyone; the directory is removed at stop().
"""

import shutil
import subprocess
import tempfile
from pathlib import Path

from .debian import ensure_package
from .ports import free_tcp_port
from .server_process import ServerProcess, tcp_ready

DICTD = "/usr/sbin/dictd"
DICTFMT = "/usr/bin/dictfmt"
DATABASE = "fruit"
WORDS = b":apple:a red fruit\n:banana:a yellow fruit\n"

_CONFIG = """\
global {{
  listen_to 127.0.0.1
  pid_file "{dir}/dictd.pid"
}}
access {{ allow * }}
database {name} {{
  data "{dir}/{name}.dict"
  index "{dir}/{name}.index"
}}
"""


class DictdServer(ServerProcess):
    def __init__(self):
        ensure_package("dictd", DICTD)
        ensure_package("dictfmt", DICTFMT)
        self.dir = Path(tempfile.mkdtemp(prefix="plix-dictd-"))
        self.dir.chmod(0o755)
        self.port = free_tcp_port()
        super().__init__(
            "dictd",
            [DICTD, "-d", "nodetach", "-c", self.dir / "dictd.conf",
             "-p", self.port, "--pid-file", self.dir / "dictd.pid"],
            workdir=self.dir, ready=tcp_ready("127.0.0.1", self.port))

    def start(self):
        subprocess.run([DICTFMT, "-j", "-s", "Test fruit", "--utf8", "--quiet",
                        DATABASE], input=WORDS, cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL, timeout=30)
        config = self.dir / "dictd.conf"
        config.write_text(_CONFIG.format(dir=self.dir, name=DATABASE))
        for path in self.dir.iterdir():
            path.chmod(0o644)
        return super().start()

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, path):
        return f"dict://127.0.0.1:{self.port}{path}"
