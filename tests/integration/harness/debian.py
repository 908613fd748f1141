"""Makes sure a Debian package is installed before a test uses it.

A missing package is installed with apt-get when the tests run as root
(non-interactive; `apt-get update` is run once, only when the first
install attempt fails). When the tests are not root, or the install fails,
the calling test is skipped with the reason. Parallel test processes take a
file lock around apt-get so that they do not fight over the dpkg lock.
"""

import fcntl
import os
import shutil
import subprocess
import time

import pytest

APT_TIMEOUT = 900          # seconds for one apt-get run
LOCK_PATH = "/tmp/plix-tests-apt.lock"

_known_installed = set()
_update_done = False


def is_installed(package):
    """True when dpkg reports the package as installed."""
    try:
        out = subprocess.run(
            ["dpkg-query", "-W", "-f=${Status}", package],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30,
            check=False).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return out.strip() == b"install ok installed"


def _apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    try:
        proc = subprocess.run(
            ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=env, timeout=APT_TIMEOUT,
            check=False)
    except subprocess.TimeoutExpired:
        return 124, f"apt-get {' '.join(args)} timed out"
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


class _AptLock:
    """An exclusive lock shared by every test process on the machine."""

    def __enter__(self):
        self._file = open(LOCK_PATH, "a+")
        deadline = time.monotonic() + APT_TIMEOUT
        while True:
            try:
                fcntl.flock(self._file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if time.monotonic() > deadline:
                    self._file.close()
                    raise TimeoutError("waited too long for the apt lock")
                time.sleep(0.5)

    def __exit__(self, *exc):
        fcntl.flock(self._file, fcntl.LOCK_UN)
        self._file.close()


def ensure_package(package, probe=None):
    """Installs `package` if needed, or skips the calling test.

    `probe` is a file the package provides (a server binary); when given,
    it must exist afterwards too.
    """
    global _update_done
    if package in _known_installed:
        return

    def ready():
        return is_installed(package) and (probe is None or os.path.exists(probe))

    if not ready():
        if os.geteuid() != 0:
            pytest.skip(f"Debian package {package} is not installed and "
                        "installing it needs root")
        if shutil.which("apt-get") is None:
            pytest.skip(f"Debian package {package} is not installed and "
                        "apt-get is not available")
        with _AptLock():
            if not ready():
                rc, out = _apt_get("install", "--no-install-recommends",
                                   package)
                if rc != 0 and not _update_done:
                    _update_done = True
                    _apt_get("update")
                    rc, out = _apt_get("install", "--no-install-recommends",
                                       package)
                if rc != 0 or not ready():
                    tail = "\n".join(out.strip().splitlines()[-5:])
                    pytest.skip(f"could not install Debian package {package} "
                                f"(apt-get status {rc}): {tail}")
    _known_installed.add(package)
