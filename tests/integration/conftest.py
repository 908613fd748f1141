"""pytest fixtures of the integration tests, built on the harness package.

  plix_bin         path of the plix program under test ($PLIX_BIN)
  run_plix         run_plix(args, stdin=..., env=..., timeout=...) with HOME
                   set to a fresh directory of the test
  scripted_server  scripted_server(*scripts, repeat=..., host=...) starts a
                   ScriptedServer that is stopped when the test ends
  nginx            a started NginxServer serving its docroot
  nginx_factory    nginx_factory(server_config=..., ...) for a custom one
"""

import os

import pytest

from harness import NginxServer, ScriptedServer, plix_binary
from harness import run_plix as _run_plix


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
