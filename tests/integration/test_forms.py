"""Multipart form posts (-F, --form-string) through the plix program
against a scripted loopback server: the request's Content-Type boundary,
the parts of the body as they arrive, and a missing upload file."""

import re

from harness import scripted as sc

END = b"\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def post_script():
    # A 100 Continue the client did not ask for is ignored; one it asked
    # for lets the body go out at once.
    return [sc.expect(until=END), sc.send(b"HTTP/1.1 100 Continue\r\n\r\n"),
            sc.expect(until=b"--\r\n"), sc.send(OK)]


def split_request(raw):
    head, _, body = raw.partition(END)
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        key, _, value = line.partition(b":")
        headers[key.strip().lower()] = value.strip()
    return lines[0], headers, body


def test_fields_and_file_upload(run_plix, scripted_server, tmp_path):
    upload = tmp_path / "notes.txt"
    upload.write_bytes(b"line one\nline two\n")
    server = scripted_server(post_script())
    r = run_plix(["-s", "-F", "name=value", "-F", f"file=@{upload}",
                  "--form-string", "raw=@not;type=a/b", server.url("/up")])
    assert r.returncode == 0, r
    assert r.stdout == b"ok"
    request_line, headers, body = split_request(server.received())
    assert request_line == b"POST /up HTTP/1.1"
    m = re.fullmatch(rb"multipart/form-data; boundary=(-{28}[0-9a-f]{12})",
                     headers[b"content-type"])
    assert m, headers[b"content-type"]
    boundary = m.group(1)
    assert int(headers[b"content-length"]) == len(body)
    expected = (
        b"--" + boundary + b"\r\n"
        b"Content-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n"
        b"--" + boundary + b"\r\n"
        b"Content-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
        b"Content-Type: text/plain\r\n\r\nline one\nline two\n\r\n"
        b"--" + boundary + b"\r\n"
        b"Content-Disposition: form-data; name=\"raw\"\r\n\r\n@not;type=a/b\r\n"
        b"--" + boundary + b"--\r\n")
    assert body == expected


def test_two_files_in_one_part(run_plix, scripted_server, tmp_path):
    (tmp_path / "a.gif").write_bytes(b"GIF")
    (tmp_path / "b").write_bytes(b"BBB")
    server = scripted_server(post_script())
    r = run_plix(["-s", "-F", "pics=@a.gif,b;type=text/x;filename=shown",
                  server.url("/")])
    assert r.returncode == 0, r
    _, headers, body = split_request(server.received())
    outer = headers[b"content-type"].split(b"boundary=")[1]
    m = re.search(rb"Content-Type: multipart/mixed, boundary=(-{28}[0-9a-f]{12})\r\n",
                  body)
    assert m, body
    inner = m.group(1)
    assert inner != outer
    assert body.endswith(
        b"\r\n--" + inner + b"\r\nContent-Disposition: attachment; filename=\"a.gif\""
        b"\r\nContent-Type: image/gif\r\n\r\nGIF"
        b"\r\n--" + inner + b"\r\nContent-Disposition: attachment; filename=\"shown\""
        b"\r\nContent-Type: text/x\r\n\r\nBBB"
        b"\r\n--" + inner + b"--\r\n--" + outer + b"--\r\n")


def test_missing_upload_file(run_plix, scripted_server, tmp_path):
    server = scripted_server([sc.expect_close()])
    r = run_plix(["-F", f"f=@{tmp_path / 'absent'}", server.url("/")])
    assert r.returncode == 26, r
    assert b"failed creating formpost data" in r.stderr
    # The body is built once the connection is up; nothing may be sent on it.
    assert server.wait_done(connections=1)
    assert server.received() == b""


def test_quotes_are_escaped_and_line_breaks_refused(run_plix, scripted_server,
                                                    tmp_path):
    (tmp_path / "a.txt").write_bytes(b"A")
    server = scripted_server(post_script())
    r = run_plix(["-s", "-F", 'n"x=@a.txt;filename=ev"il\\x.txt',
                  server.url("/")], cwd=tmp_path)
    assert r.returncode == 0, r
    _, _, body = split_request(server.received())
    assert (b'Content-Disposition: form-data; name="n\\"x"; '
            b'filename="ev\\"il\\\\x.txt"\r\n') in body, body

    # A line break in a file name would start a header line of its own:
    # the option is refused and nothing is sent.
    r = run_plix(["-F", "f=@a.txt;filename=x\r\nX-Injected: 1", "http://127.0.0.1:1/"],
                 cwd=tmp_path)
    assert r.returncode == 2, r
    assert b"Illegal line break in form filename!" in r.stderr
