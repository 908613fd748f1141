"""The plix program's start-up, argument loop, failure report and exit
status, run as a process. Transfers only ever aim at 127.0.0.1 port 1,
where nothing listens, so every URL fails without leaving the machine."""

import os
import re
import subprocess

import pytest

HINT = "plix: try 'plix --help' or 'plix --manual' for more information\n"
DEAD_URL = "http://127.0.0.1:1/"
REPORT = re.compile(r"plix: \((\d+)\) (.+)\n\Z")


def plix_bin():
    path = os.environ.get("PLIX_BIN")
    if not path:
        pytest.skip("PLIX_BIN is not set")
    return path


def run(args, tmp_path, preexec_fn=None, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C"}
    return subprocess.run([plix_bin()] + args, cwd=tmp_path, env=env,
                          stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=stderr, timeout=60, preexec_fn=preexec_fn)


def text(data):
    return data.decode("utf-8", "replace") if data is not None else ""


def test_no_arguments_prints_only_the_hint(tmp_path):
    r = run([], tmp_path)
    assert r.returncode == 2
    assert text(r.stderr) == HINT
    assert r.stdout == b""


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "option --bogus: is unknown"),
    (["-W", DEAD_URL], "option -W: is unknown"),
    (["-sW", DEAD_URL], "option -sW: is unknown"),
    (["--ver"], "option --ver: is ambiguous"),
    (["-o"], "option -o: requires parameter"),
    (["--output"], "option --output: requires parameter"),
])
def test_bad_option_reports_and_exits_2(tmp_path, args, message):
    r = run(args, tmp_path)
    assert r.returncode == 2
    assert text(r.stderr) == "plix: " + message + "\n" + HINT
    assert r.stdout == b""


@pytest.mark.parametrize("args", [["-s"], ["-o", "out"], ["-v", "--"]])
def test_no_url_is_a_usage_error(tmp_path, args):
    r = run(args, tmp_path)
    assert r.returncode == 2
    assert text(r.stderr) == "plix: no URL specified!\n" + HINT
    assert not (tmp_path / "out").exists()


def test_version_report(tmp_path):
    r = run(["-V"], tmp_path)
    assert r.returncode == 0
    lines = text(r.stdout).splitlines()
    assert re.fullmatch(r"plix 7\.19\.6 \(\S+\) \S+.*", lines[0]), lines[0]
    assert lines[1].startswith("Protocols: ")
    assert "http" in lines[1].split()
    assert lines[2].startswith("Features: ")
    assert r.stderr == b""


def test_version_ends_the_run_before_any_url(tmp_path):
    # Options after --version are not looked at, URLs not fetched.
    r = run(["--version", "--bogus", DEAD_URL], tmp_path)
    assert r.returncode == 0
    assert r.stderr == b""


def test_help(tmp_path):
    r = run(["--help"], tmp_path)
    assert r.returncode == 0
    lines = text(r.stdout).splitlines()
    assert lines[0] == "Usage: plix [options...] <url>"
    assert lines[-1].startswith(" -q ")
    assert any(line.startswith(" -o/--output <file>") for line in lines)


def failure(r):
    """The (number, text) of the final report line on standard error."""
    m = REPORT.search(text(r.stderr))
    assert m, text(r.stderr)
    return int(m.group(1)), m.group(2)


def test_failing_url_reports_its_result(tmp_path):
    r = run([DEAD_URL], tmp_path)
    number, message = failure(r)
    assert number != 0
    assert r.returncode == number
    assert message
    assert r.stdout == b""


def test_empty_url_fails_with_3(tmp_path):
    r = run([""], tmp_path)
    assert r.returncode == 3
    assert failure(r)[0] == 3


def test_silent_hides_the_report(tmp_path):
    loud = run([DEAD_URL], tmp_path)
    r = run(["-s", DEAD_URL], tmp_path)
    assert r.returncode == loud.returncode != 0
    assert r.stderr == b""


@pytest.mark.parametrize("args", [["-sS"], ["-s", "-S"]])
def test_show_error_brings_it_back(tmp_path, args):
    r = run(args + [DEAD_URL], tmp_path)
    number, _ = failure(r)
    assert r.returncode == number != 0
    assert text(r.stderr).startswith("plix: (")  # no meter: -s still holds


def test_later_silent_wins_over_earlier_show_error(tmp_path):
    r = run(["-S", "-s", DEAD_URL], tmp_path)
    assert r.returncode != 0
    assert r.stderr == b""


def test_double_dash_ends_options(tmp_path):
    # After "--", "-s" is a URL, so nothing is silenced and it fails as one.
    r = run(["--", "-s"], tmp_path)
    assert "is unknown" not in text(r.stderr)
    number, _ = failure(r)
    assert r.returncode == number != 0

    # And an unknown option name is no option error either.
    r = run(["-s", "--", "--bogus"], tmp_path)
    assert r.returncode not in (0, 2)
    assert r.stderr == b""


def test_second_double_dash_is_a_url(tmp_path):
    r = run(["-sS", "--", "--"], tmp_path)
    number, _ = failure(r)
    assert r.returncode == number != 0


def test_failed_transfer_leaves_no_output_file(tmp_path):
    r = run(["-s", "-o", "out.txt", DEAD_URL], tmp_path)
    assert r.returncode != 0
    assert not (tmp_path / "out.txt").exists()
    assert r.stdout == b""


@pytest.mark.parametrize("url", ["http://127.0.0.1:1", DEAD_URL])
def test_remote_name_needs_a_file_part(tmp_path, url):
    r = run(["-O", url], tmp_path)
    assert r.returncode == 23
    assert text(r.stderr) == "plix: Remote file name has no length!\n" + HINT


def test_remote_name_failed_transfer_leaves_no_file(tmp_path):
    r = run(["-s", "-O", DEAD_URL + "dir/name.txt"], tmp_path)
    assert r.returncode not in (0, 23)
    assert not (tmp_path / "name.txt").exists()


def test_last_result_is_the_exit_status(tmp_path):
    # The empty URL fails with 3; the dead one afterwards with another code.
    dead = run(["-s", DEAD_URL], tmp_path).returncode
    assert dead != 3
    r = run(["-s", "", DEAD_URL], tmp_path)
    assert r.returncode == dead
    r = run(["-s", DEAD_URL, ""], tmp_path)
    assert r.returncode == 3


def closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


@pytest.mark.parametrize("fds", [(0,), (1,), (2,), (0, 1, 2)])
def test_closed_standard_descriptors(tmp_path, fds):
    kwargs = {}
    if 1 in fds:
        kwargs["stdout"] = None
    if 2 in fds:
        kwargs["stderr"] = None
    r = run(["-o", "out.txt", DEAD_URL], tmp_path,
            preexec_fn=closing(*fds), **kwargs)
    assert r.returncode > 0  # a result, not a signal
    assert not (tmp_path / "out.txt").exists()
    r = run(["-V"], tmp_path, preexec_fn=closing(*fds), **kwargs)
    assert r.returncode == 0


# Successful transfers read local files through file:// URLs. They are
# skipped while the library does not offer the FILE protocol.

def fetch(args, tmp_path):
    r = run(args, tmp_path)
    if r.returncode == 1:
        # Result 1 is an unsupported protocol; ask again with the report on.
        again = run(["-S"] + args[:-1] + ["-S", args[-1]], tmp_path)
        if b"not supported" in again.stderr:
            pytest.skip("the library has no FILE protocol yet")
    return r


def source_file(tmp_path, name, data):
    folder = tmp_path / "src"
    folder.mkdir(exist_ok=True)
    path = folder / name
    path.write_bytes(data)
    return path.as_uri()


def test_download_to_named_file(tmp_path):
    url = source_file(tmp_path, "data.bin", b"abc\0def\n")
    r = fetch(["-s", "-o", "out.bin", url], tmp_path)
    assert r.returncode == 0, text(r.stderr)
    assert (tmp_path / "out.bin").read_bytes() == b"abc\0def\n"
    assert r.stdout == b""


def test_empty_download_leaves_no_file(tmp_path):
    url = source_file(tmp_path, "empty", b"")
    r = fetch(["-s", "-o", "out.bin", url], tmp_path)
    assert r.returncode == 0, text(r.stderr)
    assert not (tmp_path / "out.bin").exists()


@pytest.mark.parametrize("args", [[], ["-o", "-"]])
def test_download_to_standard_output(tmp_path, args):
    url = source_file(tmp_path, "data.txt", b"hello\n")
    r = fetch(["-s"] + args + [url], tmp_path)
    assert r.returncode == 0, text(r.stderr)
    assert r.stdout == b"hello\n"
    assert not (tmp_path / "-").exists()


def test_remote_name_download(tmp_path):
    url = source_file(tmp_path, "name.txt", b"named\n")
    r = fetch(["-s", "-O", url], tmp_path)
    assert r.returncode == 0, text(r.stderr)
    assert (tmp_path / "name.txt").read_bytes() == b"named\n"


def test_uncreatable_output_file(tmp_path):
    url = source_file(tmp_path, "data.txt", b"hello\n")
    r = fetch(["-o", "no/such/dir/out", url], tmp_path)
    assert r.returncode == 23
    err = text(r.stderr)
    assert "Warning: Failed to create the file no/such/dir/out\n" in err
    assert failure(r)[0] == 23
