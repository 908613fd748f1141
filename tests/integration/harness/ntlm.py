"""The server side of NTLM for scripted servers: the hashes and responses
(with small MD4 and DES implementations, as Python's hashlib may lack MD4),
type-2 messages to send, type-1 / type-3 parsing with bounds checks, and a
script step that checks the request just read and fails the connection's
script when it does not hold the expected message.

    script = [sc.expect(until=END), ntlm.check(ntlm.is_type1()),
              sc.send(ntlm.challenge_401(CHALLENGE)),
              sc.expect(until=END),
              ntlm.check(ntlm.is_type3("user", "pw", CHALLENGE)),
              sc.send(OK)]
"""

import base64
import hashlib
import socket
import struct

from .scripted import ScriptError

SIGNATURE = b"NTLMSSP\x00"
FLAG_UNICODE = 0x1
FLAG_OEM = 0x2
FLAG_NTLM = 0x200
FLAG_NTLM2 = 0x80000
# What every type-1 message of the client carries.
TYPE1 = SIGNATURE + struct.pack("<II", 1, 0x00088206) + bytes(16)


# -- MD4 (RFC 1320) -----------------------------------------------------------

def _rotl(x, n):
    x &= 0xFFFFFFFF
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def md4(data):
    data = bytes(data)
    length = len(data) * 8
    data += b"\x80" + bytes((55 - len(data)) % 64) + struct.pack("<Q", length)
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    for block in range(0, len(data), 64):
        x = struct.unpack("<16I", data[block:block + 64])
        a, b, c, d = h
        f = lambda x_, y, z: (x_ & y) | (~x_ & z)  # noqa: E731
        g = lambda x_, y, z: (x_ & y) | (x_ & z) | (y & z)  # noqa: E731
        k = lambda x_, y, z: x_ ^ y ^ z  # noqa: E731
        for i in range(16):
            s = (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, _rotl(a + f(b, c, d) + x[i], s), b, c
        for i in range(16):
            s = (3, 5, 9, 13)[i % 4]
            j = (i % 4) * 4 + i // 4
            a, b, c, d = d, _rotl(a + g(b, c, d) + x[j] + 0x5A827999, s), b, c
        for i in range(16):
            s = (3, 9, 11, 15)[i % 4]
            j = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i]
            a, b, c, d = d, _rotl(a + k(b, c, d) + x[j] + 0x6ED9EBA1, s), b, c
        h = [(v + w) & 0xFFFFFFFF for v, w in zip(h, (a, b, c, d))]
    return struct.pack("<4I", *h)


# -- DES (FIPS 46-3), encryption of one block -------------------------------

_IP = (58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
       62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
       57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
       61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7)
_FP = (40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
       38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
       36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
       34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25)
_E = (32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13,
      12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
      24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1)
_P = (16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
      2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25)
_PC1 = (57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
        10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
        63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
        14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4)
_PC2 = (14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
        23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
        41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
        44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32)
_SHIFTS = (1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1)
_S = (
    (14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13),
    (15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9),
    (10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12),
    (7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14),
    (2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3),
    (12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13),
    (4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12),
    (13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11),
)


def _permute(value, table, width):
    """Bit i of the result (from the left) is bit table[i] of value."""
    out = 0
    for pos in table:
        out = (out << 1) | ((value >> (width - pos)) & 1)
    return out


def des_encrypt(key, block):
    """DES-ECB of one 8-byte block with an 8-byte key (parity ignored)."""
    k = _permute(int.from_bytes(key, "big"), _PC1, 64)
    c, d = k >> 28, k & 0xFFFFFFF
    subkeys = []
    for shift in _SHIFTS:
        c = ((c << shift) | (c >> (28 - shift))) & 0xFFFFFFF
        d = ((d << shift) | (d >> (28 - shift))) & 0xFFFFFFF
        subkeys.append(_permute((c << 28) | d, _PC2, 56))
    v = _permute(int.from_bytes(block, "big"), _IP, 64)
    left, right = v >> 32, v & 0xFFFFFFFF
    for subkey in subkeys:
        x = _permute(right, _E, 32) ^ subkey
        s_out = 0
        for i in range(8):
            six = (x >> (42 - 6 * i)) & 0x3F
            row = ((six >> 4) & 2) | (six & 1)
            s_out = (s_out << 4) | _S[i][row * 16 + ((six >> 1) & 0xF)]
        left, right = right, left ^ _permute(s_out, _P, 32)
    return _permute((right << 32) | left, _FP, 64).to_bytes(8, "big")


def des_key_from_7(k):
    """The 8 key bytes made from 7: 7 bits each (the parity bit is unused)."""
    bits = int.from_bytes(k, "big")
    return bytes(((bits >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))


# -- hashes and responses -----------------------------------------------------

def lm_hash(password):
    pw = password.upper().encode("latin-1")[:14].ljust(14, b"\0")
    magic = b"KGS!@#$%"
    return des_encrypt(des_key_from_7(pw[:7]), magic) + \
        des_encrypt(des_key_from_7(pw[7:]), magic)


def nt_hash(password):
    return md4(bytes(b for c in password.encode("latin-1") for b in (c, 0)))


def lm_response(hash16, challenge):
    key = hash16 + bytes(5)
    return b"".join(des_encrypt(des_key_from_7(key[i:i + 7]), challenge)
                    for i in (0, 7, 14))


def expected_responses(password, challenge, flags, lm_field):
    """(LM, NT) responses the client must send; for NTLM2 the client
    challenge is taken from the first 8 bytes of the LM field it sent."""
    if flags & FLAG_NTLM2:
        client = lm_field[:8]
        session = hashlib.md5(challenge + client).digest()[:8]
        return client + bytes(16), lm_response(nt_hash(password), session)
    return (lm_response(lm_hash(password), challenge),
            lm_response(nt_hash(password), challenge))


# -- messages -------------------------------------------------------------------

def type2(challenge, flags=FLAG_OEM | FLAG_NTLM, target=b""):
    """A type-2 message; a target name makes it longer than 32 bytes."""
    head_len = 32 + (8 if target else 0)
    msg = SIGNATURE + struct.pack("<I", 2)
    msg += struct.pack("<HHI", len(target), len(target), head_len)
    msg += struct.pack("<I", flags) + challenge
    if target:
        msg += bytes(8)
    return msg + target


def challenge_401(challenge=None, flags=FLAG_OEM | FLAG_NTLM, proxy=False,
                  extra=b""):
    """401 (or 407) carrying a type-2 message, or a bare "NTLM" when
    challenge is None."""
    value = b"NTLM"
    if challenge is not None:
        value += b" " + base64.b64encode(type2(challenge, flags))
    if proxy:
        return (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                b"Proxy-Authenticate: " + value + b"\r\n" + extra +
                b"Content-Length: 0\r\n\r\n")
    return (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + value +
            b"\r\n" + extra + b"Content-Length: 0\r\n\r\n")


def header(request, name):
    """The value of header `name` (bytes, any case) of a request, or None."""
    for line in bytes(request).split(b"\r\n")[1:]:
        key, sep, value = line.partition(b":")
        if sep and key.strip().lower() == name.lower():
            return value.strip().decode("latin-1")
    return None


def ntlm_message(request, proxy=False):
    """The decoded NTLM message of the request's (Proxy-)Authorization
    header; AssertionError when it has none."""
    value = header(request, b"Proxy-Authorization" if proxy else b"Authorization")
    assert value is not None, f"no authorization header in {bytes(request)!r}"
    scheme, _, data = value.partition(" ")
    assert scheme == "NTLM", value
    return base64.b64decode(data, validate=True)


def parse_type3(msg):
    """The fields of a type-3 message; every buffer is bounds-checked."""
    assert len(msg) >= 64, f"type-3 of {len(msg)} bytes"
    assert msg[:8] == SIGNATURE and struct.unpack_from("<I", msg, 8)[0] == 3, msg[:12]

    def buffer(at):
        length, space, offset = struct.unpack_from("<HHI", msg, at)
        assert length == space, (at, length, space)
        assert offset + length <= len(msg), (at, offset, length, len(msg))
        return msg[offset:offset + length], offset

    fields = {}
    for name, at in (("lm", 12), ("nt", 20), ("domain", 28), ("user", 36),
                     ("host", 44), ("session_key", 52)):
        fields[name], fields[name + "_offset"] = buffer(at)
    fields["flags"] = struct.unpack_from("<I", msg, 60)[0]
    fields["length"] = len(msg)
    return fields


def local_workstation():
    return socket.gethostname().split(".")[0].encode()


# -- script steps ---------------------------------------------------------------

class Check:
    """Applies a checker to the bytes the last expect step took; a failed
    check ends the connection's script with the checker's message."""

    def __init__(self, checker):
        self.checker = checker

    def run(self, conn):
        request = conn.record.matched[-1] if conn.record.matched else b""
        try:
            self.checker(request)
        except AssertionError as err:
            raise ScriptError(f"NTLM check failed: {err}") from err

    def __repr__(self):
        return f"Check({getattr(self.checker, '__name__', self.checker)!r})"


def check(checker):
    return Check(checker)


def is_type1(proxy=False):
    def type1(request):
        msg = ntlm_message(request, proxy)
        assert msg == TYPE1, msg.hex()
    return type1


def is_type3(user, password, challenge, domain="", flags=FLAG_OEM | FLAG_NTLM,
             proxy=False):
    """Checks a type-3 answering a type-2 with `challenge` and `flags`."""
    def type3(request):
        f = parse_type3(ntlm_message(request, proxy))
        assert f["flags"] == flags & ~FLAG_UNICODE, hex(f["flags"])
        assert f["lm_offset"] == 64 and f["nt_offset"] == 88, f
        assert f["domain_offset"] == 112, f
        assert f["domain"] == domain.encode("latin-1"), f["domain"]
        assert f["user"] == user.encode("latin-1"), f["user"]
        assert f["host"] == local_workstation(), f["host"]
        assert f["session_key"] == b"", f
        assert f["length"] == 112 + len(f["domain"]) + len(f["user"]) + \
            len(f["host"]), f
        lm, nt = expected_responses(password, challenge, flags, f["lm"])
        assert f["lm"] == lm, f["lm"].hex()
        assert f["nt"] == nt, f["nt"].hex()
    return type3


def no_authorization(proxy=False):
    def bare(request):
        name = b"Proxy-Authorization" if proxy else b"Authorization"
        assert header(request, name) is None, bytes(request)
    return bare
