"""Test certificates made with the openssl command-line tool.

make_certificates(directory) writes, with EC P-256 keys (fast to make):

  ca.pem / ca.key               the test CA (signs the server certificates)
  server.pem / server.key       "localhost", 127.0.0.1 and ::1 (subjectAltName)
  other.pem / other.key         "other.example" only
  expired.pem / expired.key     the names of server.pem, valid 2020 only
  revoked.pem / revoked.key     the names of server.pem, revoked by crl.pem
  crl.pem                       the CA's CRL, listing revoked.pem
  selfsigned.pem / .key         a self-signed certificate for the same names
  client-ca.pem / client-ca.key a second CA, for client certificates only
  client.pem / client.key       a client certificate; the key (PEM) is
                                encrypted with PASSPHRASE
  client.der / client.key.der   the same certificate and key (unencrypted) as DER
  client.p12                    certificate and key as PKCS#12, PASSPHRASE

The CA's database files (index, serial) live in the same directory, since
the expired certificate and the CRL are made with `openssl ca`.
"""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

OPENSSL = "/usr/bin/openssl"
PASSPHRASE = "plix-test-pass"
SERVER_SAN = "DNS:localhost,IP:127.0.0.1,IP:::1"
OPENSSL_TIMEOUT = 30

_CA_CONFIG = """\
[ca]
default_ca = test_ca

[test_ca]
dir = {dir}
database = $dir/{name}-index.txt
serial = $dir/{name}-serial
new_certs_dir = $dir/{name}-issued
certificate = $dir/{name}.pem
private_key = $dir/{name}.key
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = policy_any
unique_subject = no
copy_extensions = copy
email_in_dn = no

[policy_any]
organizationName = optional
commonName = supplied

[req]
distinguished_name = req_dn
prompt = no

[req_dn]
CN = unused

[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[client_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class OpenSSLError(RuntimeError):
    pass


def openssl(*args, cwd=None):
    """Runs the openssl tool; raises with its output when it fails."""
    argv = [OPENSSL, *(str(a) for a in args)]
    proc = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=OPENSSL_TIMEOUT, check=False)
    if proc.returncode != 0:
        raise OpenSSLError(f"{' '.join(argv)} failed ({proc.returncode}):\n"
                           f"{proc.stdout.decode('utf-8', 'replace')}")
    return proc.stdout


@dataclass(frozen=True)
class CertificateSet:
    """Paths of everything make_certificates wrote."""
    dir: Path
    passphrase: str

    def __getattr__(self, name):
        # ca_pem -> ca.pem, client_key_der -> client.key.der,
        # selfsigned_key -> selfsigned.key, client_ca_pem -> client-ca.pem
        if name.startswith("_"):
            raise AttributeError(name)
        stem, _, ext = name.rpartition("_")
        if not stem:
            raise AttributeError(name)
        stem = stem.replace("client_ca", "client-ca").replace("_", ".")
        path = self.dir / f"{stem}.{ext}"
        if not path.exists():
            raise AttributeError(f"no certificate file {path.name}")
        return path


class _CA:
    """A CA directory driven with `openssl ca`."""

    def __init__(self, directory, name, subject):
        self.dir = directory
        self.name = name
        self.config = directory / f"{name}.cnf"
        self.config.write_text(_CA_CONFIG.format(dir=directory, name=name))
        (directory / f"{name}-index.txt").write_text("")
        (directory / f"{name}-serial").write_text("1000\n")
        (directory / f"{name}-issued").mkdir(exist_ok=True)
        openssl("req", "-config", self.config, "-x509", "-new",
                "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", self.key, "-out", self.pem,
                "-subj", subject, "-days", "3650", "-sha256",
                "-extensions", "v3_ca")

    @property
    def pem(self):
        return self.dir / f"{self.name}.pem"

    @property
    def key(self):
        return self.dir / f"{self.name}.key"

    def issue(self, stem, subject, *, san=None, extensions="server_ext",
              startdate=None, enddate=None):
        """Makes stem.key and stem.pem, signed by this CA."""
        key = self.dir / f"{stem}.key"
        csr = self.dir / f"{stem}.csr"
        pem = self.dir / f"{stem}.pem"
        req = ["req", "-config", self.config, "-new", "-newkey", "ec",
               "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", key, "-out", csr, "-subj", subject]
        if san:
            req += ["-addext", f"subjectAltName={san}"]
        openssl(*req)
        sign = ["ca", "-batch", "-notext", "-config", self.config,
                "-extensions", extensions, "-in", csr, "-out", pem]
        if startdate:
            sign += ["-startdate", startdate]
        if enddate:
            sign += ["-enddate", enddate]
        openssl(*sign)
        csr.unlink()
        return pem, key

    def revoke(self, pem):
        openssl("ca", "-batch", "-config", self.config, "-revoke", pem)

    def crl(self, path):
        openssl("ca", "-batch", "-config", self.config, "-gencrl",
                "-out", path)
        return path


def make_certificates(directory, passphrase=PASSPHRASE):
    """Writes the test certificates into `directory`; see the module text."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)

    ca = _CA(d, "ca", "/O=Plix Tests/CN=Plix Test CA")
    ca.issue("server", "/O=Plix Tests/CN=localhost", san=SERVER_SAN)
    ca.issue("other", "/O=Plix Tests/CN=other.example",
             san="DNS:other.example")
    ca.issue("expired", "/O=Plix Tests/CN=localhost", san=SERVER_SAN,
             startdate="20200101000000Z", enddate="20201231000000Z")
    revoked, _ = ca.issue("revoked", "/O=Plix Tests/CN=localhost",
                          san=SERVER_SAN)
    ca.revoke(revoked)
    ca.crl(d / "crl.pem")

    openssl("req", "-x509", "-new", "-newkey", "ec",
            "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", d / "selfsigned.key", "-out", d / "selfsigned.pem",
            "-subj", "/O=Plix Tests/CN=localhost", "-days", "3650",
            "-addext", f"subjectAltName={SERVER_SAN}")

    client_ca = _CA(d, "client-ca", "/O=Plix Tests/CN=Plix Test Client CA")
    _, plain_key = client_ca.issue("client", "/O=Plix Tests/CN=plix client",
                                   extensions="client_ext")
    openssl("x509", "-in", d / "client.pem", "-outform", "DER",
            "-out", d / "client.der")
    openssl("pkey", "-in", plain_key, "-outform", "DER",
            "-out", d / "client.key.der")
    openssl("pkcs12", "-export", "-in", d / "client.pem", "-inkey", plain_key,
            "-passout", f"pass:{passphrase}", "-out", d / "client.p12")
    encrypted = d / "client.key.enc"
    openssl("pkey", "-in", plain_key, "-aes256",
            "-passout", f"pass:{passphrase}", "-out", encrypted)
    os.replace(encrypted, plain_key)
    return CertificateSet(d, passphrase)
