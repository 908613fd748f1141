"""https through the plix program: certificate verification against a test
CA, host names, insecure mode, connection and session reuse, client
certificates, TLS option errors and broken handshakes. The servers are nginx
with TLS and, for byte-exact cases, the scripted server over TLS."""

import os
import re
import subprocess
import time

import pytest

from harness import ipv6_available
from harness import scripted as sc

SMALL = b"hello over tls\n"
VERIFY_FAILED = b"SSL certificate problem, verify that the CA cert is OK. Details:"


def pattern(size):
    block = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(65536))
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


@pytest.fixture
def https_server(https_nginx_factory):
    """nginx with the CA-signed certificate for localhost/127.0.0.1/::1."""
    server = https_nginx_factory(ipv6=ipv6_available())
    server.write_file("small.txt", SMALL)
    return server


def serving(factory, cert, **kwargs):
    server = factory(cert=cert, **kwargs)
    server.write_file("small.txt", SMALL)
    return server


def last_entries(server, count):
    entries = server.access_log(min_entries=count)
    assert len(entries) >= count, entries
    return entries[-count:]


# -- verified transfers --------------------------------------------------------

@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
@pytest.mark.parametrize("size", [0, 16385, 1024 * 1024 + 3])
def test_verified_body_is_byte_identical(run_plix, https_server, tls_certs,
                                         tmp_path, host, size):
    data = pattern(size)
    https_server.write_file(f"f{size}", data)
    out = tmp_path / "out"
    r = run_plix(["-sS", "--cacert", tls_certs.ca_pem, "-o", out,
                  https_server.url(f"/f{size}", host=host)])
    assert r.returncode == 0, r
    if size:
        assert out.read_bytes() == data
    else:
        assert not out.exists() or out.read_bytes() == b""
    entry = last_entries(https_server, 1)[0]
    assert (entry.status, entry.body_bytes_sent) == (200, size)
    assert entry.ssl_protocol.startswith("TLSv1")


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_verbose_output_describes_the_verified_server(run_plix, https_server,
                                                      tls_certs, host):
    r = run_plix(["-v", "--cacert", tls_certs.ca_pem,
                  "-w", "%{ssl_verify_result}",
                  https_server.url("/small.txt", host=host)])
    assert r.returncode == 0, r
    assert r.stdout == SMALL + b"0"
    err = r.stderr
    assert re.search(rb"\* SSL connection using \S", err), r
    assert b"* successfully set certificate verify locations:" in err, r
    assert b"* Server certificate:" in err, r
    subject = re.search(rb"\* \t subject: ([^\r\n]*)", err)
    assert subject and b"localhost" in subject.group(1), r
    assert f"* \t subjectAltName: {host} matched".encode() in err, r
    assert b"* \t SSL certificate verify ok." in err, r
    assert b"continuing anyway" not in err


@pytest.mark.skipif(not ipv6_available(), reason="no IPv6 loopback")
def test_ipv6_address_matches_the_ip_in_subject_alt_name(run_plix,
                                                         https_server,
                                                         tls_certs):
    r = run_plix(["-sS", "-g", "--cacert", tls_certs.ca_pem,
                  https_server.url("/small.txt", host="::1")])
    assert r.returncode == 0, r
    assert r.stdout == SMALL
    assert last_entries(https_server, 1)[0].remote_addr == "::1"


# -- verification failures and insecure mode ------------------------------------

@pytest.mark.parametrize("cert,use_ca", [
    ("server", False),       # the test CA is not in the default store
    ("selfsigned", False),
    ("selfsigned", True),    # not signed by the CA given
    ("expired", True),
])
def test_unverifiable_server_is_refused(run_plix, https_nginx_factory,
                                        tls_certs, cert, use_ca):
    server = serving(https_nginx_factory, cert)
    args = ["-sS", server.url("/small.txt")]
    if use_ca:
        args[:0] = ["--cacert", tls_certs.ca_pem]
    r = run_plix(args)
    assert r.returncode == 60, r
    assert VERIFY_FAILED in r.stderr, r
    assert r.stdout == b""
    assert server.access_log() == []   # no request was sent


@pytest.mark.parametrize("cert", ["selfsigned", "expired"])
def test_insecure_continues_after_failed_verification(run_plix,
                                                      https_nginx_factory,
                                                      tmp_path, cert):
    server = serving(https_nginx_factory, cert)
    out = tmp_path / "out"
    r = run_plix(["-v", "-k", "-o", out, "-w", "%{ssl_verify_result}",
                  server.url("/small.txt")])
    assert r.returncode == 0, r
    assert out.read_bytes() == SMALL
    assert re.search(rb"SSL certificate verify result: [^\r\n]*"
                     rb", continuing anyway\.", r.stderr), r
    result = int(r.stdout)
    assert result != 0
    if cert == "selfsigned":
        assert result in (18, 19), r


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_host_name_mismatch(run_plix, https_nginx_factory, tls_certs, host):
    server = serving(https_nginx_factory, "other")
    url = server.url("/small.txt", host=host)
    r = run_plix(["-v", "--cacert", tls_certs.ca_pem, url])
    assert r.returncode == 51, r
    assert f"subjectAltName does not match {host}".encode() in r.stderr, r
    assert server.access_log() == []

    r = run_plix(["-sS", "-k", url])
    assert r.returncode == 0, r
    assert r.stdout == SMALL


# -- connection and session reuse -------------------------------------------------

def test_two_urls_share_one_tls_connection(run_plix, https_server, tls_certs):
    url = https_server.url("/small.txt")
    r = run_plix(["-v", "--cacert", tls_certs.ca_pem, url, url])
    assert r.returncode == 0, r
    assert r.stdout == SMALL * 2
    assert b"Re-using existing connection" in r.stderr, r
    first, second = last_entries(https_server, 2)
    assert first.connection == second.connection
    assert second.connection_requests == 2


@pytest.mark.parametrize("sessionid", [True, False])
@pytest.mark.parametrize("protocols", ["TLSv1.2", "TLSv1.3"])
def test_new_connection_resumes_the_tls_session(run_plix, https_nginx_factory,
                                                tls_certs, protocols,
                                                sessionid):
    server = serving(https_nginx_factory, "server", protocols=protocols)
    url = server.url("/small.txt")
    args = ["-v", "--cacert", tls_certs.ca_pem, "-H", "Connection: close",
            url, url]
    if not sessionid:
        args.insert(0, "--no-sessionid")
    r = run_plix(args)
    assert r.returncode == 0, r
    assert r.stdout == SMALL * 2
    first, second = last_entries(server, 2)
    assert first.connection != second.connection
    assert (first.ssl_protocol, second.ssl_protocol) == (protocols, protocols)
    assert first.ssl_session_reused == "."
    if sessionid:
        assert second.ssl_session_reused == "r"
        assert b"SSL re-using session ID" in r.stderr, r
    else:
        assert second.ssl_session_reused == "."
        assert b"SSL re-using session ID" not in r.stderr, r


# -- client certificates -----------------------------------------------------------

def client_cert_args(certs, kind):
    pw = certs.passphrase
    return {
        "pem": ["-E", f"{certs.client_pem}:{pw}", "--key", certs.client_key],
        "pem-pass": ["-E", certs.client_pem, "--key", certs.client_key,
                     "--pass", pw],
        "der": ["--cert-type", "DER", "-E", certs.client_der,
                "--key-type", "DER", "--key", certs.client_key_der],
        "p12": ["--cert-type", "P12", "-E", f"{certs.client_p12}:{pw}"],
        "pem-wrong-pass": ["-E", f"{certs.client_pem}:wrong",
                           "--key", certs.client_key],
        "p12-wrong-pass": ["--cert-type", "P12",
                           "-E", f"{certs.client_p12}:wrong"],
        "p12-key-type": ["-E", f"{certs.client_pem}:{pw}",
                         "--key", certs.client_key, "--key-type", "P12"],
    }[kind]


@pytest.fixture
def client_auth_server(https_nginx_factory):
    return serving(https_nginx_factory, "server", client_ca=True,
                   verify_client="on")


@pytest.mark.parametrize("kind", ["pem", "pem-pass", "der", "p12"])
def test_client_certificate_is_accepted(run_plix, client_auth_server,
                                        tls_certs, kind):
    r = run_plix(["-sS", "-f", "--cacert", tls_certs.ca_pem,
                  *client_cert_args(tls_certs, kind),
                  client_auth_server.url("/small.txt")])
    assert r.returncode == 0, r
    assert r.stdout == SMALL
    entry = last_entries(client_auth_server, 1)[0]
    assert (entry.status, entry.ssl_client_verify) == (200, "SUCCESS")


@pytest.mark.parametrize("kind,message", [
    # The certificate loads; its separate, encrypted key does not.
    ("pem-wrong-pass", b"unable to set private key file: '"),
    ("p12-wrong-pass", b"could not parse PKCS12 file, check password, "
                       b"OpenSSL error "),
    ("p12-key-type", b"file type P12 for private key not supported"),
])
def test_unusable_client_certificate(run_plix, client_auth_server, tls_certs,
                                     kind, message):
    r = run_plix(["-sS", "--cacert", tls_certs.ca_pem,
                  *client_cert_args(tls_certs, kind),
                  client_auth_server.url("/small.txt")])
    assert r.returncode == 58, r
    assert message in r.stderr, r
    assert client_auth_server.access_log() == []


@pytest.mark.parametrize("fail,status", [(False, 0), (True, 22)])
def test_missing_client_certificate_gets_400(run_plix, client_auth_server,
                                             tls_certs, fail, status):
    args = ["-sS", "--cacert", tls_certs.ca_pem,
            client_auth_server.url("/small.txt")]
    if fail:
        args.insert(0, "-f")
    r = run_plix(args)
    assert r.returncode == status, r
    entry = last_entries(client_auth_server, 1)[0]
    assert (entry.status, entry.ssl_client_verify) == (400, "NONE")


# -- TLS options -------------------------------------------------------------------

@pytest.mark.parametrize("args,status,message", [
    (["--ciphers", "NO-SUCH-CIPHER"], 59, b"failed setting cipher list"),
    (["--cacert", "/nonexistent/ca.pem"], 77,
     b"error setting certificate verify locations:"),
])
def test_unusable_tls_option(run_plix, https_server, tls_certs, args, status,
                             message):
    ca = [] if "--cacert" in args else ["--cacert", tls_certs.ca_pem]
    r = run_plix(["-sS", *ca, *args, https_server.url("/small.txt")])
    assert r.returncode == status, r
    assert message in r.stderr, r
    assert https_server.access_log() == []


# -- library options the program does not offer (through tls_fetch) ---------------

def tls_fetch(url, *args):
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "tls_fetch")
    done = subprocess.run([client, url, *args], capture_output=True, timeout=30)
    fields = dict(line.split("=", 1) for line in done.stdout.decode().splitlines()
                  if "=" in line and not line.startswith("cert "))
    tls_fetch.last_fields = fields
    chain = [line for line in done.stdout.decode().splitlines()
             if line.startswith("cert ")]
    return done.returncode, int(fields.get("verify", "-1")), chain, done.stderr


@pytest.mark.parametrize("cert,status", [("revoked", 60), ("server", 0)])
def test_crl_file_rejects_the_revoked_server_only(https_nginx_factory, tls_certs,
                                                  cert, status):
    server = serving(https_nginx_factory, cert)
    code, _, _, err = tls_fetch(server.url("/small.txt"), "--cacert", tls_certs.ca_pem,
                                "--crl", tls_certs.crl_pem)
    assert code == status, err


def test_missing_crl_file_fails_before_connecting_on(https_server, tls_certs):
    code, _, _, err = tls_fetch(https_server.url("/small.txt"), "--cacert",
                                tls_certs.ca_pem, "--crl", "/nonexistent/crl.pem")
    assert code == 82, err
    assert b"error loading CRL file" in err
    assert https_server.access_log() == []


@pytest.mark.parametrize("issuer,status", [("ca", 0), ("client_ca", 83),
                                           ("missing", 83)])
def test_issuer_certificate_check(https_server, tls_certs, tmp_path, issuer, status):
    path = {"ca": tls_certs.ca_pem, "client_ca": tls_certs.client_ca_pem,
            "missing": str(tmp_path / "absent.pem")}[issuer]
    code, _, _, err = tls_fetch(https_server.url("/small.txt"), "--cacert",
                                tls_certs.ca_pem, "--issuer", path)
    assert code == status, err
    if status:
        assert b"issuer" in err.lower()


@pytest.mark.parametrize("cert,first,then,status", [
    # The first transfer's connection and session were checked without the
    # revocation list or the issuer the second one asks for.
    ("revoked", [], ["--crl", "crl"], 60),
    ("server", [], ["--issuer", "client_ca"], 83),
    # Nor by one checked against another issuer.
    ("server", ["--issuer", "ca"], ["--issuer", "client_ca"], 83),
])
def test_changed_trust_settings_are_not_served_by_the_earlier_connection(
        https_nginx_factory, tls_certs, cert, first, then, status):
    server = serving(https_nginx_factory, cert)
    files = {"crl": tls_certs.crl_pem, "ca": tls_certs.ca_pem,
             "client_ca": tls_certs.client_ca_pem}
    code, _, _, err = tls_fetch(
        server.url("/small.txt"), "--cacert", tls_certs.ca_pem,
        *[files.get(a, a) for a in first], "--then",
        *[files.get(a, a) for a in then])
    assert tls_fetch.last_fields["first_result"] == "0", err
    assert code == status, err


@pytest.mark.parametrize("first,then,verify", [
    ("with", "without", "NONE"),
    ("without", "with", "SUCCESS"),
])
def test_client_certificate_change_gets_its_own_connection(https_nginx_factory,
                                                           tls_certs, first,
                                                           then, verify):
    # With the certificate optional the server keeps either connection open.
    server = serving(https_nginx_factory, "server", client_ca=True,
                     verify_client="optional")
    identity = {"with": ["--cert", tls_certs.client_pem, "--key",
                         tls_certs.client_key, "--pass", tls_certs.passphrase],
                "without": ["--no-cert"]}
    code, _, _, err = tls_fetch(server.url("/small.txt"),
                                "--cacert", tls_certs.ca_pem, *identity[first],
                                "--then", *identity[then])
    assert code == 0, err
    one, two = last_entries(server, 2)
    assert one.ssl_client_verify == ("SUCCESS" if first == "with" else "NONE")
    assert (two.status, two.ssl_client_verify) == (200, verify)
    assert one.connection != two.connection
    assert two.ssl_session_reused == "."


@pytest.mark.parametrize("answer", [0, 35])
def test_context_callback_sees_the_context_and_can_refuse(https_server, tls_certs,
                                                          answer):
    code, _, _, err = tls_fetch(https_server.url("/small.txt"), "--cacert",
                                tls_certs.ca_pem, "--ctx-callback", str(answer))
    assert code == answer, err
    assert tls_fetch.last_fields["ctx_calls"] == "1"
    if answer:
        assert b"error signaled by ssl ctx callback" in err
        assert https_server.access_log() == []


def test_certificate_chain_report(https_server, tls_certs):
    code, verify, chain, err = tls_fetch(https_server.url("/small.txt"), "--cacert",
                                         tls_certs.ca_pem, "--certinfo")
    assert (code, verify) == (0, 0), err
    first = [line.split(": ", 1)[1] for line in chain if line.startswith("cert 0: ")]
    labels = [entry.split(":", 1)[0] for entry in first]
    assert labels[0] == "Subject"
    for label in ("Issuer", "Version", "Serial Number", "Signature Algorithm",
                  "Start date", "Expire date", "Public Key Algorithm", "Cert"):
        assert label in labels, labels
    cert = next(entry for entry in first if entry.startswith("Cert:"))
    assert "-----BEGIN CERTIFICATE-----" in cert


@pytest.mark.parametrize("flag,protocols,status", [
    ("-2", None, 35),
    ("-3", None, 35),
    ("-1", None, 0),
    ("-1", "TLSv1.2", 0),
    ("-1", "TLSv1.3", 0),   # -1 asks for TLS 1.0 or later
])
def test_protocol_version_options(run_plix, https_nginx_factory, tls_certs,
                                  flag, protocols, status):
    server = serving(https_nginx_factory, "server", protocols=protocols)
    r = run_plix(["-sS", flag, "--cacert", tls_certs.ca_pem,
                  server.url("/small.txt")])
    assert r.returncode == status, r
    if status == 0:
        assert r.stdout == SMALL
        if protocols:
            assert last_entries(server, 1)[0].ssl_protocol == protocols


def test_engine_list(run_plix):
    r = run_plix(["--engine", "list"])
    assert r.returncode == 0, r
    assert r.stdout.splitlines()[0] == b"Build-time engines:"


# -- broken handshakes ----------------------------------------------------------------

def test_handshake_that_never_completes_times_out(run_plix, scripted_server):
    server = scripted_server([sc.expect(), sc.sleep(4)])
    started = time.monotonic()
    r = run_plix(["-sS", "-k", "--connect-timeout", "1",
                  server.url("/", scheme="https")], timeout=10)
    elapsed = time.monotonic() - started
    assert r.returncode == 28, r
    assert b"SSL connection timeout" in r.stderr, r
    assert elapsed < 5, elapsed


@pytest.mark.parametrize("script", [
    # The reset waits for the client hello: a reset before that can beat
    # the connect itself, which is a connect failure (7), not a TLS one.
    [sc.expect(), sc.close(abort=True)],
    [sc.expect(), sc.close()],
    [sc.expect(), sc.send(b"HTTP/1.1 400 Bad Request\r\n"
                          b"Content-Length: 0\r\n\r\n"), sc.close()],
], ids=["reset-after-hello", "close-after-hello", "plain-http-answer"])
def test_broken_handshake_fails_with_35(run_plix, scripted_server, script):
    server = scripted_server(script)
    r = run_plix(["-sS", "-k", server.url("/", scheme="https")], timeout=10)
    assert r.returncode == 35, r


def test_plain_http_server_addressed_with_https(run_plix, nginx):
    nginx.write_file("small.txt", SMALL)
    url = nginx.url("/small.txt").replace("http://", "https://")
    r = run_plix(["-sS", "-k", url], timeout=10)
    assert r.returncode == 35, r
    assert r.stdout == b""


# -- byte-exact cases over TLS ------------------------------------------------------

RESPONSE_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"


def test_request_bytes_are_the_same_over_tls(run_plix, scripted_server,
                                             tls_server_context, tls_certs):
    script = [sc.expect(until=b"\r\n\r\n"), sc.send(RESPONSE_HEAD % 2 + b"ok")]
    plain = scripted_server(script)
    tls = scripted_server(script, tls_context=tls_server_context())
    for server in (plain, tls):
        r = run_plix(["-sS", "--cacert", tls_certs.ca_pem, "-H", "X-Probe: 1",
                      server.url("/some/path?q=1")])
        assert r.returncode == 0, r
        assert r.stdout == b"ok"
        server.assert_ok()
    port = str(plain.port).encode()
    expected = plain.received(0).replace(b":" + port + b"\r\n",
                                         b":%d\r\n" % tls.port)
    assert tls.received(0) == expected
    assert tls.received(0).startswith(b"GET /some/path?q=1 HTTP/1.1\r\n")


def test_response_split_across_many_records(run_plix, scripted_server,
                                            tls_server_context, tls_certs):
    body = pattern(50000)
    response = RESPONSE_HEAD % len(body) + body
    cuts = [1, 9, 17, 30, 38, 39, 40, 41, 100, 16384, 16385, 33000, 49999]
    server = scripted_server([sc.expect(until=b"\r\n\r\n"),
                              sc.send_split(response, cuts, delay=0.01)],
                             tls_context=tls_server_context())
    r = run_plix(["-sS", "--cacert", tls_certs.ca_pem, server.url("/split")])
    assert r.returncode == 0, r
    assert r.stdout == body
    server.assert_ok()


def test_body_ended_by_close_notify(run_plix, scripted_server,
                                    tls_server_context, tls_certs):
    body = pattern(20000)
    server = scripted_server(
        [sc.expect(until=b"\r\n\r\n"),
         sc.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body),
         sc.close()],
        tls_context=tls_server_context())
    r = run_plix(["-sS", "--cacert", tls_certs.ca_pem, server.url("/eof")])
    assert r.returncode == 0, r
    assert r.stdout == body
    server.assert_ok()


def test_upload_body_is_byte_identical_over_tls(run_plix, scripted_server,
                                                tls_server_context,
                                                tls_certs, tmp_path):
    body = pattern(1024 * 1024 + 7)
    upload = tmp_path / "upload"
    upload.write_bytes(body)
    server = scripted_server([sc.expect(until=b"\r\n\r\n"),
                              sc.expect(count=len(body)),
                              sc.send(RESPONSE_HEAD % 4 + b"done")],
                             tls_context=tls_server_context())
    r = run_plix(["-sS", "--cacert", tls_certs.ca_pem, "-H", "Expect:",
                  "--data-binary", f"@{upload}", server.url("/up")])
    assert r.returncode == 0, r
    assert r.stdout == b"done"
    server.assert_ok()
    head, body_received = server.records[0].matched
    assert head.startswith(b"POST /up HTTP/1.1\r\n")
    assert b"\r\nContent-Length: %d\r\n" % len(body) in head
    assert body_received == body
