"""The manual pages: every section 3 page and the program's page render
without warnings; plix_options(3) documents every option of the header's
option list; plix(1) lists every exit status of the result list."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("PLIX_SOURCE_DIR", Path(__file__).parents[2]))
BUILD = Path(os.environ.get("PLIX_BUILD_DIR", SOURCE / "build"))
OPTIONS_PAGE = BUILD / "doc" / "man3" / "plix_options.3"
PROGRAM_PAGE = BUILD / "tool" / "generated" / "plix.1"
INTERFACES = ["plix_easy", "plix_multi", "plix_share", "plix_formadd",
              "plix_mprintf", "plix_getdate", "plix_slist", "plix_version_info"]
PAGES = ([SOURCE / "doc" / "man3" / f"{name}.3" for name in INTERFACES] +
         [OPTIONS_PAGE, PROGRAM_PAGE])


def header_list(macro):
    text = (SOURCE / "include" / "plix" / "lists.h").read_text()
    start = text.index(f"#define {macro}(X)")
    end = text.find("#define", start + 1)
    return text[start:end if end > 0 else None]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_renders_without_warnings(page):
    groff = shutil.which("groff")
    if not groff:
        pytest.skip("groff is not installed")
    r = subprocess.run([groff, "-man", "-ww", "-z", str(page)],
                       capture_output=True, timeout=60)
    assert r.returncode == 0 and r.stderr == b"", r.stderr.decode()
    man = shutil.which("man")
    if man:
        r = subprocess.run([man, "--warnings", "-l", str(page)], capture_output=True,
                           env=dict(os.environ, MANWIDTH="80", MANPAGER="cat",
                                    PAGER="cat"), timeout=60)
        assert r.returncode == 0 and r.stderr == b"", r.stderr.decode()
        assert len(r.stdout) > 500


def test_every_option_is_documented():
    options = re.findall(r"X\((\w+), (\d+)\)", header_list("PLIX_OPTION_LIST"))
    assert len(options) > 150
    page = OPTIONS_PAGE.read_text()
    options_section = "\n" + page.split(".SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    entries = options_section.split("\n.TP\n")[1:]
    documented = {}
    for entry in entries:
        m = re.match(r'\.BR PLIXOPT_(\w+) " \((\d+)\)"\n', entry)
        assert m, entry[:80]
        documented[m.group(1)] = (m.group(2), entry)
    assert sorted(documented) == sorted(name for name, _ in options)
    for name, number in options:
        found, entry = documented[name]
        assert found == number, name
        for field in ("Type: ", "Default: ", "Ownership: ", "Protocols: "):
            assert "\n" + field in entry, (name, field)


# Options whose ownership a caller must get right: (option, word of its
# ownership line).
OWNERSHIP_CASES = [
    ("URL", "copied"),
    ("POSTFIELDS", "not copied"),
    ("POSTFIELDS_COPY", "copied"),
    ("HTTPHEADER", "not copied"),
    ("HTTPPOST", "not copied"),
    ("WRITEFUNCTION", "a function"),
    ("INFILESIZE_LARGE", "a number"),
]


@pytest.mark.parametrize("option,ownership", OWNERSHIP_CASES)
def test_ownership_of_arguments(option, ownership):
    page = OPTIONS_PAGE.read_text()
    entry = page.split(f'.BR PLIXOPT_{option} "', 1)[1].split("\n.TP\n", 1)[0]
    assert f"\nOwnership: {ownership}" in entry, entry


def test_program_page_lists_every_exit_status():
    page = PROGRAM_PAGE.read_text()
    section = page.split(".SH EXIT STATUS\n", 1)[1].split("\n.SH ", 1)[0]
    listed = set(re.findall(r"\n\.B (\d+)\n", section))
    results = {code for code in re.findall(r"X\(\w+, (\d+), ",
                                           header_list("PLIX_RESULT_LIST"))
               if code != "0"}
    assert results <= listed, sorted(results - listed, key=int)
    assert "4" in listed  # the program's own: conflicting request options
    assert "@EXIT_STATUS_LIST@" not in page


def test_program_page_explains_ipv6_urls_and_separators():
    out = subprocess.run([str(BUILD / "tool" / "plix"), "--manual"],
                         capture_output=True, timeout=30).stdout.decode()
    text = " ".join(out.split())
    assert 'needs -g: "plix -g http://[::1]:8080/"' in text
    assert "Separate URL arguments get no separator lines" in text
