"""The plix command line run as a process: the error kinds of bad options
and their exit status, configuration files (.plixrc, -K, -K -, -q), the
help, manual and version output, --stderr, secret arguments blanked in the
process's argument list and the password prompt on a terminal. Transfers
only use file:// URLs of files the tests make."""

import os
import pty
import select
import shutil
import subprocess
import time

import pytest

HINT = "plix: try 'plix --help' or 'plix --manual' for more information\n"


def plix_bin():
    path = os.environ.get("PLIX_BIN")
    if not path:
        pytest.skip("PLIX_BIN is not set")
    return path


def environment(home, **extra):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LC_ALL": "C"}
    env.update(extra)
    return env


def run(args, cwd, stdin=subprocess.DEVNULL, input=None, env=None):
    return subprocess.run([plix_bin()] + args, cwd=cwd,
                          env=env or environment(cwd), stdin=stdin if
                          input is None else None, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)


def text(data):
    return data.decode("utf-8", "replace")


def unwrap(message):
    """Takes out what warn()'s wrapping adds (the "Warning: " that starts
    each line, and the line ends), so that whole messages compare; used on
    both sides of a comparison."""
    return "".join(line[len("Warning: "):] if line.startswith("Warning: ")
                   else line for line in message.split("\n"))


@pytest.fixture
def page(tmp_path):
    path = tmp_path / "page.txt"
    path.write_text("page body\n")
    return "file://" + str(path)


@pytest.mark.parametrize("args, message", [
    (["--ver"], "option --ver: is ambiguous"),
    (["--nosuch"], "option --nosuch: is unknown"),
    (["-sW"], "option -sW: is unknown"),
    (["--cookie"], "option --cookie: requires parameter"),
    (["-s", "-o"], "option -o: requires parameter"),
    (["--local-port", "none"], "option --local-port: is badly used here"),
    (["--hostpubmd5", "abc"], "option --hostpubmd5: is badly used here"),
    (["-I", "--no-head"], "option --no-head: is badly used here"),
    (["-s", "-F", "novalue"], "option -F: is badly used here"),
    (["--max-redirs", "-1"],
     "option --max-redirs: expected a proper numerical parameter"),
    (["-m", "x"], "option -m: expected a proper numerical parameter"),
    (["--negotiate"],
     "option --negotiate: the installed libplix version doesn't support "
     "this"),
])
def test_option_errors_exit_2(tmp_path, page, args, message):
    # A URL before the options, so that it is never taken as an argument.
    r = run([page] + args, tmp_path)
    assert r.returncode == 2
    assert text(r.stderr).endswith("plix: " + message + "\n" + HINT)
    assert r.stdout == b""


def test_form_field_warning_before_the_error(tmp_path, page):
    r = run(["-F", "novalue", page], tmp_path)
    assert r.returncode == 2
    assert text(r.stderr) == (
        "Warning: Illegally formatted input field!\n"
        "plix: option -F: is badly used here\n" + HINT)


def test_unit_warning_before_the_error(tmp_path, page):
    r = run(["--limit-rate", "10KB", page], tmp_path)
    assert r.returncode == 2
    assert text(r.stderr) == (
        "Warning: unsupported rate unit. Use G, M, K or B!\n"
        "plix: option --limit-rate: is badly used here\n" + HINT)


def test_cluster_with_output_file(tmp_path, page):
    r = run(["-sSo", "out.txt", page], tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out.txt").read_text() == "page body\n"
    r = run(["-sSoattached.txt", page], tmp_path)
    assert (tmp_path / "attached.txt").read_text() == "page body\n"


def test_help(tmp_path):
    r = run(["--help"], tmp_path)
    assert r.returncode == 0
    lines = text(r.stdout).splitlines()
    assert lines[0] == "Usage: plix [options...] <url>"
    assert len(lines) == 141
    assert " -f/--fail          Fail silently (no output at all) on HTTP " \
           "errors (H)" in lines
    assert lines[-1].startswith(" -q ")
    assert r.stderr == b""
    # An abbreviation works too, and ends the run before any URL.
    assert run(["--hel", "--bogus"], tmp_path).stdout == r.stdout


def test_manual(tmp_path):
    r = run(["-M"], tmp_path)
    assert r.returncode == 0
    out = text(r.stdout)
    assert out.startswith("PLIX(1)")
    for heading in ["NAME", "SYNOPSIS", "OPTIONS", "CONFIGURATION FILES",
                    "EXIT STATUS"]:
        assert "\n" + heading + "\n" in out
    assert "--data-urlencode" in out
    assert r.stderr == b""


def test_installed_page_is_clean_troff():
    groff = shutil.which("groff")
    build = os.environ.get("PLIX_BUILD_DIR")
    if not groff or not build:
        pytest.skip("groff or the build directory is not available")
    r = subprocess.run([groff, "-man", "-ww", "-z",
                        os.path.join(build, "tool", "generated", "plix.1")],
                       capture_output=True, timeout=60)
    assert r.returncode == 0
    assert r.stderr == b""


# ---- configuration files -------------------------------------------------

def test_default_file_in_home(tmp_path, page):
    (tmp_path / ".plixrc").write_text(
        "# fetch quietly\n"
        "silent\n"
        "--output = \"from rc.txt\"\n"
        "url: " + page + "\n")
    r = run([], tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "from rc.txt").read_text() == "page body\n"
    assert r.stderr == b""


def test_plix_home_comes_before_home(tmp_path, page):
    other = tmp_path / "other"
    other.mkdir()
    (other / ".plixrc").write_text("-o from-plix-home.txt\n")
    (tmp_path / ".plixrc").write_text("-o from-home.txt\n")
    env = environment(tmp_path, PLIX_HOME=str(other))
    r = run(["-s", page], tmp_path, env=env)
    assert r.returncode == 0
    assert (tmp_path / "from-plix-home.txt").exists()
    assert not (tmp_path / "from-home.txt").exists()


@pytest.mark.parametrize("args, reads_rc", [
    (["-q"], False),
    (["-sq"], False),
    (["-qs"], False),
    (["-s", "-q"], True),
    (["--disable"], True),
])
def test_q_only_as_first_argument(tmp_path, page, args, reads_rc):
    (tmp_path / ".plixrc").write_text("output rc.txt\n")
    r = run(args + [page], tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "rc.txt").exists() == reads_rc
    assert (b"page body" in r.stdout) != reads_rc


def test_bad_lines_warn_and_reading_goes_on(tmp_path, page):
    rc = tmp_path / ".plixrc"
    rc.write_text("verbose yes\n"
                  "\n"
                  "nosuch\n"
                  "max-time = soon\n"
                  "output \"good.txt\"\n")
    r = run([page], tmp_path)
    assert r.returncode == 0
    assert (tmp_path / "good.txt").read_text() == "page body\n"
    err = unwrap(text(r.stderr))
    for expected in [
            f"{rc}:1: warning: 'verbose' had unsupported trailing garbage",
            f"{rc}:3: warning: 'nosuch' is unknown",
            f"{rc}:4: warning: 'max-time' expected a proper numerical "
            "parameter"]:
        assert unwrap("Warning: " + expected + "\n") in err


def test_config_from_standard_input(tmp_path, page):
    r = run(["-K", "-"], tmp_path,
            input=("silent\nurl \"" + page + "\"\nbogus\n").encode())
    assert r.returncode == 0
    assert r.stdout == b"page body\n"
    # -s came first, so the warning about the bad line is muted.
    assert r.stderr == b""
    r = run(["-K", "-"], tmp_path, input=("url " + page + "\nbogus\n").encode())
    # (The progress meter follows on the error stream.)
    assert text(r.stderr).startswith(
        "Warning: <stdin>:2: warning: 'bogus' is unknown\n")


def test_missing_config_file_warns(tmp_path, page):
    r = run(["-K", "absent.rc", page], tmp_path)
    assert r.returncode == 0
    assert text(r.stderr).startswith(
        "Warning: error trying read config from the 'absent.rc' file\n")
    assert r.stdout == b"page body\n"


# ---- streams and secrets -------------------------------------------------

def test_stderr_option_moves_messages(tmp_path, page):
    r = run(["--stderr", "err.txt", "--local-port", "x", page], tmp_path)
    assert r.returncode == 2
    assert r.stderr == b""
    assert (tmp_path / "err.txt").read_text() == (
        "plix: option --local-port: is badly used here\n" + HINT)
    r = run(["--stderr", "-", "--bogus"], tmp_path)
    assert r.returncode == 2
    assert text(r.stdout) == "plix: option --bogus: is unknown\n" + HINT
    assert r.stderr == b""


def test_secret_arguments_are_blanked(tmp_path, page):
    """While plix waits for "-d @-" to end, its argument list shows blanks
    where the secrets stood."""
    secrets = {"-u": "user:sesame", "-U": "proxy:open",
               "--pass": "phrase", "-E": "cert.pem:keypw"}
    args = []
    for option, value in secrets.items():
        args += [option, value]
    args += ["-d", "@-", "-o", "out.txt", page]
    proc = subprocess.Popen([plix_bin()] + args, cwd=tmp_path,
                            env=environment(tmp_path),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        cmdline = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                cmdline = f.read()
            # Wait for the program itself (not the forked interpreter) to
            # have stored its arguments.
            if cmdline.startswith(plix_bin().encode() + b"\0") and \
                    b"sesame" not in cmdline and b"phrase" not in cmdline:
                break
            time.sleep(0.05)
        words = cmdline.split(b"\0")
        for option, value in secrets.items():
            index = words.index(option.encode())
            assert words[index + 1] == b" " * len(value)
        assert words[words.index(b"-o") + 1] == b"out.txt"
    finally:
        proc.communicate(b"", timeout=30)
    assert proc.returncode == 0


def test_password_prompt_without_echo(tmp_path, page):
    """-u with a user name only asks on the terminal, with echo off."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(tmp_path)
        os.execve(plix_bin(), [plix_bin(), "-s", "-u", "bob", "-o",
                               "out.txt", page], environment(tmp_path))
    seen = b""
    try:
        deadline = time.monotonic() + 20
        while b"Enter host password for user 'bob':" not in seen:
            assert time.monotonic() < deadline, seen
            ready, _, _ = select.select([fd], [], [], 1)
            if ready:
                seen += os.read(fd, 1024)
        os.write(fd, b"hunter2\n")
        rest = b""
        while True:
            ready, _, _ = select.select([fd], [], [], 5)
            if not ready:
                break
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            rest += chunk
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    assert os.waitstatus_to_exitcode(status) == 0
    assert b"hunter2" not in rest
    assert (tmp_path / "out.txt").read_text() == "page body\n"
