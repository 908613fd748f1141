"""Runs the plix program (or any other program) for a test.

The program gets a clean environment: no proxy variables and none of the
variables that point plix at configuration or certificates, unless the test
passes them in `env`; HOME is the directory the test gives (so that no
.plixrc of the user is read). Every run has a timeout; a program that
overruns is killed with its process group and the result says so.
"""

import os
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path

DEFAULT_TIMEOUT = 30.0

_PROXY_VARS = ("http_proxy", "https_proxy", "ftp_proxy", "ftps_proxy",
               "all_proxy", "no_proxy", "socks_proxy", "telnet_proxy",
               "dict_proxy", "tftp_proxy", "file_proxy")
_CLEARED = (*_PROXY_VARS, *(v.upper() for v in _PROXY_VARS), "PLIX_HOME",
            "PLIX_CA_BUNDLE", "SSL_CERT_DIR", "SSL_CERT_FILE", "COLUMNS")


@dataclass
class RunResult:
    argv: list
    returncode: int     # negative: killed by that signal
    stdout: bytes
    stderr: bytes
    timed_out: bool = False

    def __str__(self):
        return (f"{self.argv!r} -> {self.returncode}"
                f"{' (timed out)' if self.timed_out else ''}\n"
                f"stdout: {self.stdout[:2000]!r}\nstderr: {self.stderr[:2000]!r}")


def clean_env(home=None, env=None):
    """The environment for a run: os.environ without the cleared variables,
    HOME set to `home` when given, then `env` on top (None removes)."""
    result = {k: v for k, v in os.environ.items() if k not in _CLEARED}
    if home is not None:
        result["HOME"] = str(home)
    for key, value in (env or {}).items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = str(value)
    return result


def run_program(argv, *, stdin=None, env=None, home=None, cwd=None,
                timeout=DEFAULT_TIMEOUT):
    """Runs argv to its end (or until `timeout`); stdin is bytes or None."""
    argv = [str(a) for a in argv]
    proc = subprocess.Popen(
        argv, cwd=cwd, env=clean_env(home, env),
        stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True)
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
        return RunResult(argv, proc.returncode, out, err)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, err = proc.communicate()
        return RunResult(argv, proc.returncode, out, err, timed_out=True)


def plix_binary():
    """The plix program under test: $PLIX_BIN, else the build tree's."""
    if os.environ.get("PLIX_BIN"):
        return Path(os.environ["PLIX_BIN"])
    build = os.environ.get("PLIX_BUILD_DIR")
    if build:
        return Path(build) / "tool" / "plix"
    raise RuntimeError("PLIX_BIN is not set (run the tests through ctest, "
                       "or set PLIX_BIN to the built plix program)")


def run_plix(args, **kwargs):
    """Runs plix with `args`; keyword arguments as for run_program."""
    return run_program([plix_binary(), *args], **kwargs)
