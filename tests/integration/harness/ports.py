"""Free loopback ports for servers started by the tests.

A port is found by binding port 0 on a loopback address and reading back
what the kernel chose. The socket is closed before the port is returned, so
another process could take it in between; on a test machine that is rare
and shows up as a server that fails to start, not as a wrong result.
"""

import socket

LOOPBACK_HOSTS = ("127.0.0.1", "::1")


def _family(host):
    if host not in LOOPBACK_HOSTS:
        raise ValueError(f"tests bind loopback addresses only, not {host!r}")
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def free_port(kind="tcp", host="127.0.0.1"):
    """Returns a port on `host` that is free for `kind` ("tcp" or "udp")."""
    socktype = {"tcp": socket.SOCK_STREAM, "udp": socket.SOCK_DGRAM}[kind]
    with socket.socket(_family(host), socktype) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def free_tcp_port(host="127.0.0.1"):
    return free_port("tcp", host)


def free_udp_port(host="127.0.0.1"):
    return free_port("udp", host)


def ipv6_available():
    """True when a socket can be bound to ::1."""
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


def host_for_url(host):
    """The host part of a URL for a numeric address: [::1] or 127.0.0.1."""
    return f"[{host}]" if ":" in host else host
