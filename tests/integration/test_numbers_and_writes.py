"""The plix program with numbers at the edges of what fits (time limits,
offsets, lengths from servers), responses with repeated lengths, and
standard output that cannot be written."""

import pytest

from harness import scripted as sc

END = b"\r\n\r\n"


@pytest.mark.parametrize("lengths, returncode, body", [
    ([b"3", b"3"], 0, b"abc"),
    ([b"3, 3"], 0, b"abc"),
    ([b"3", b"5"], 56, b""),
    ([b"5", b"3"], 56, b""),
    ([b"3, 5"], 56, b""),
])
def test_repeated_content_length(run_plix, scripted_server, lengths,
                                 returncode, body):
    head = b"HTTP/1.1 200 OK\r\n" + b"".join(
        b"Content-Length: " + v + b"\r\n" for v in lengths)
    server = scripted_server([sc.expect(until=END),
                              sc.send(head + b"\r\nabcde"), sc.close()])
    r = run_plix(["-sS", server.url("/")])
    assert r.returncode == returncode, r
    assert r.stdout == body
    if returncode:
        assert b"Conflicting Content-Length values" in r.stderr
