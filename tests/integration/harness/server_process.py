"""A real server program run in the foreground for the length of a test.

ServerProcess starts the program in a session of its own (so that its whole
process group can be stopped), sends its output to a log file, and waits,
bounded, until a readiness check passes. stop() always ends the group:
SIGTERM, then SIGKILL after a grace period. Subclasses (see nginx.py) write
the program's configuration from a template (write_config) before starting
it.
"""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

TEMPLATE_DIR = Path(__file__).parent / "templates"
DEFAULT_START_TIMEOUT = 10.0
DEFAULT_STOP_TIMEOUT = 5.0


class ServerStartError(RuntimeError):
    """The server exited or did not become ready in time."""


_PLACEHOLDER = re.compile(r"@([A-Z][A-Z0-9_]*)@")


def render_template(text, **values):
    """Replaces each @NAME@ in `text` with values["NAME"].

    @NAME@ placeholders do not clash with the $ and braces that server
    configurations use themselves. An unknown name is an error, so a
    template and its caller cannot silently drift apart.
    """
    def replace(match):
        name = match.group(1)
        if name not in values:
            raise KeyError(f"template placeholder @{name}@ has no value")
        return str(values[name])
    return _PLACEHOLDER.sub(replace, text)


def tcp_ready(host, port, timeout=0.5):
    """Returns a readiness check that succeeds once host:port accepts."""
    def check():
        try:
            with socket.create_connection((host, port), timeout=timeout):
                return True
        except OSError:
            return False
    return check


class ServerProcess:
    """One server program, started by start() and ended by stop().

    argv     the command line; the program must stay in the foreground
    workdir  directory for the log file and the program's working directory
    ready    callable returning True once the server answers
    """

    def __init__(self, name, argv, *, workdir, ready, env=None,
                 start_timeout=DEFAULT_START_TIMEOUT,
                 stop_timeout=DEFAULT_STOP_TIMEOUT):
        self.name = name
        self.argv = [str(a) for a in argv]
        self.workdir = Path(workdir)
        self.ready = ready
        self.env = env
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.log_path = self.workdir / f"{name}.out"
        self.proc = None

    def write_config(self, filename, template, **values):
        """Renders templates/<template> with `values` into workdir/filename
        and returns the path written."""
        path = self.workdir / filename
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(render_template(
            (TEMPLATE_DIR / template).read_text(), **values))
        return path

    # -- lifecycle ----------------------------------------------------------

    def start(self):
        """Starts the program and waits until it is ready."""
        if self.proc is not None:
            raise RuntimeError(f"{self.name} already started")
        self.workdir.mkdir(parents=True, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                self.argv, cwd=self.workdir, env=self.env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        deadline = time.monotonic() + self.start_timeout
        while True:
            if self.proc.poll() is not None:
                status = self.proc.returncode
                self.stop()
                raise ServerStartError(
                    f"{self.name} exited with status {status} while starting"
                    f"\n{self.log_tail()}")
            if self.ready():
                return self
            if time.monotonic() > deadline:
                self.stop()
                raise ServerStartError(
                    f"{self.name} did not become ready within "
                    f"{self.start_timeout} s\n{self.log_tail()}")
            time.sleep(0.05)

    def stop(self):
        """Ends the program's process group; safe to call more than once."""
        proc = self.proc
        if proc is None:
            return
        self._signal_group(proc, signal.SIGTERM)
        try:
            proc.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            pass
        # The leader may be gone while children of the group are not.
        self._signal_group(proc, signal.SIGKILL)
        try:
            proc.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            pass
        self.proc = None

    @staticmethod
    def _signal_group(proc, sig):
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- diagnostics --------------------------------------------------------

    def log_tail(self, lines=20):
        """The last lines the program wrote to its stdout/stderr."""
        try:
            text = self.log_path.read_text("utf-8", "replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])
