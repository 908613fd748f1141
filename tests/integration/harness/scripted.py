"""A scriptable TCP server for byte-exact protocol tests.

The server runs in threads of the test process and binds only 127.0.0.1
(or ::1). Each accepted connection follows a script, a list of steps:

    expect(count=N) / expect(until=b"\\r\\n\\r\\n") / expect()
    send(data)   send_split(data, at=[...], delay=s)   sleep(s)
    shutdown_write()   expect_close()   close()   close(abort=True)
    close(notify=False)   (TLS: a TCP close without close_notify)

and everything it reads is recorded per connection (ConnectionRecord), so
the test can compare the client's bytes exactly. Every wait is bounded: an
expect that times out, or a peer that closes early, ends that connection's
script and is recorded as an error, which assert_ok() reports.

    with ScriptedServer([expect(until=b"\\r\\n\\r\\n"),
                         send(b"HTTP/1.1 200 OK\\r\\n...")]) as srv:
        run_plix([srv.url("/x")])
    srv.assert_ok(connections=1)
    assert srv.received(0) == b"GET /x HTTP/1.1\\r\\n..."

With tls_context=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER) (certificate
loaded) every accepted connection first completes a TLS handshake as the
server; the steps then read and write the decrypted stream, and what is
recorded is the plaintext. A failed handshake is recorded as an error of
that connection. A graceful close sends TLS close_notify; shutdown_write()
is not available on TLS connections.
"""

import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field

from .ports import host_for_url

DEFAULT_TIMEOUT = 5.0       # seconds one expect step waits
DEFAULT_DRAIN = 1.0         # seconds a graceful close reads what is left
ACCEPT_POLL = 0.05
RECV_SIZE = 65536


class ScriptError(Exception):
    """Ends a connection's script; the message goes into the record."""


@dataclass
class ConnectionRecord:
    """What happened on one accepted connection."""
    index: int
    peer: tuple
    received: bytearray = field(default_factory=bytearray)
    matched: list = field(default_factory=list)  # bytes taken by each expect
    errors: list = field(default_factory=list)
    peer_closed: bool = False                    # the client's FIN was seen
    finished: threading.Event = field(default_factory=threading.Event)


class _Connection:
    """A connection being scripted: socket, unread bytes and its record."""

    def __init__(self, sock, record, stopping):
        self.sock = sock
        self.record = record
        self.stopping = stopping
        self.pending = bytearray()   # read but not yet taken by an expect
        self.closed = False
        self.tls = isinstance(sock, ssl.SSLSocket)

    def read_some(self, deadline):
        """Reads once into `pending`; False at end of stream or deadline."""
        while not self.stopping.is_set():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            self.sock.settimeout(min(remaining, 0.1))
            try:
                data = self.sock.recv(RECV_SIZE)
            except socket.timeout:
                continue
            except ConnectionResetError:
                # A client that closes with bytes of ours unread makes its
                # kernel answer with a reset: that is its close too.
                self.record.peer_closed = True
                return False
            except OSError as err:  # ssl.SSLError included
                raise ScriptError(f"receive failed: {err}") from err
            if not data:
                self.record.peer_closed = True
                return False
            self.pending += data
            self.record.received += data
            return True
        raise ScriptError("server stopped")

    def send_all(self, data):
        self.sock.settimeout(DEFAULT_TIMEOUT)
        try:
            self.sock.sendall(data)
        except OSError as err:
            raise ScriptError(f"send of {len(data)} bytes failed: {err}") \
                from err


# -- steps ------------------------------------------------------------------
# Each step is a small object with run(conn); a script is a list of them.

@dataclass(frozen=True)
class Expect:
    count: int = None
    until: bytes = None
    timeout: float = DEFAULT_TIMEOUT

    def _available(self, pending):
        """How many pending bytes this step takes, or None for not yet."""
        if self.count is not None:
            return self.count if len(pending) >= self.count else None
        if self.until is not None:
            at = pending.find(self.until)
            return None if at < 0 else at + len(self.until)
        return len(pending) or None

    def run(self, conn):
        deadline = time.monotonic() + self.timeout
        while (take := self._available(conn.pending)) is None:
            if not conn.read_some(deadline):
                why = ("peer closed" if conn.record.peer_closed
                       else f"timed out after {self.timeout} s")
                raise ScriptError(f"{self!r}: {why} with "
                                  f"{bytes(conn.pending)!r} unread")
        conn.record.matched.append(bytes(conn.pending[:take]))
        del conn.pending[:take]


@dataclass(frozen=True)
class ExpectClose:
    """Waits for the client to close, recording whatever it still sends."""
    timeout: float = DEFAULT_TIMEOUT

    def run(self, conn):
        deadline = time.monotonic() + self.timeout
        while conn.read_some(deadline):
            pass
        if not conn.record.peer_closed:
            raise ScriptError(f"{self!r}: the client did not close")


@dataclass(frozen=True)
class Send:
    data: bytes

    def run(self, conn):
        conn.send_all(self.data)


@dataclass(frozen=True)
class SendSplit:
    """Sends data in pieces cut at the given offsets, pausing in between."""
    data: bytes
    at: tuple
    delay: float = 0.05

    def run(self, conn):
        cuts = [0, *sorted(self.at), len(self.data)]
        for i, (start, end) in enumerate(zip(cuts, cuts[1:])):
            if i:
                time.sleep(self.delay)
            if end > start:
                conn.send_all(self.data[start:end])


@dataclass(frozen=True)
class Sleep:
    seconds: float

    def run(self, conn):
        if conn.stopping.wait(self.seconds):
            raise ScriptError("server stopped")


@dataclass(frozen=True)
class ShutdownWrite:
    def run(self, conn):
        if conn.tls:
            # Python's ssl module cannot half-close a TLS stream.
            raise ScriptError("shutdown_write() on a TLS connection")
        try:
            conn.sock.shutdown(socket.SHUT_WR)
        except OSError as err:
            raise ScriptError(f"shutdown failed: {err}") from err


@dataclass(frozen=True)
class Close:
    """Ends the connection. A graceful close sends FIN and then reads what
    the client still sends (recorded) for up to `drain` seconds before
    closing, so that unread request bytes do not turn the close into a
    reset that could destroy the response in flight. abort=True resets the
    connection at once (SO_LINGER 0); notify=False ends a TLS connection
    with a plain TCP close, without close_notify."""
    abort: bool = False
    drain: float = DEFAULT_DRAIN
    notify: bool = True

    def run(self, conn):
        if self.abort:
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 struct.pack("ii", 1, 0))
        elif conn.tls and not self.notify:
            pass
        elif conn.tls:
            # unwrap() sends close_notify and then reads (bounded) until
            # the client's close_notify or its close.
            conn.sock.settimeout(self.drain)
            try:
                conn.sock.unwrap().close()
            except (OSError, ValueError):
                pass
        else:
            try:
                conn.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            deadline = time.monotonic() + self.drain
            try:
                while conn.read_some(deadline):
                    pass
            except ScriptError:
                pass
        conn.sock.close()
        conn.closed = True


def expect(count=None, until=None, timeout=DEFAULT_TIMEOUT):
    """Takes `count` bytes, or the bytes up to and including `until`, or
    (with neither) whatever arrives next."""
    if count is not None and until is not None:
        raise ValueError("expect takes count or until, not both")
    return Expect(count, until, timeout)


def expect_close(timeout=DEFAULT_TIMEOUT):
    return ExpectClose(timeout)


def send(data):
    return Send(bytes(data))


def send_split(data, at, delay=0.05):
    return SendSplit(bytes(data), tuple(at), delay)


def sleep(seconds):
    return Sleep(seconds)


def shutdown_write():
    return ShutdownWrite()


def close(abort=False, drain=DEFAULT_DRAIN, notify=True):
    return Close(abort, drain, notify)


# -- the server ---------------------------------------------------------------

class ScriptedServer:
    """Accepts connections and runs one script on each.

    ScriptedServer(script_a, script_b): the first connection runs script_a,
    the second script_b; any further connection is recorded as an error and
    closed. ScriptedServer(script, repeat=True): every connection runs the
    same script. A script that ends without close() is closed gracefully.
    """

    def __init__(self, *scripts, repeat=False, host="127.0.0.1", port=0,
                 backlog=16, tls_context=None):
        if host not in ("127.0.0.1", "::1"):
            raise ValueError(f"scripted servers bind loopback only: {host!r}")
        if repeat and len(scripts) != 1:
            raise ValueError("repeat=True takes exactly one script")
        self.scripts = [list(s) for s in scripts]
        self.repeat = repeat
        self.host = host
        self.tls_context = tls_context
        self._requested_port = port
        self._backlog = backlog
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._records = []
        self._threads = []
        self._listener = None
        self._acceptor = None
        self.errors = []         # server-level problems (stray connections)

    # -- lifecycle ----------------------------------------------------------

    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, self._requested_port))
        self._listener.listen(self._backlog)
        self._listener.settimeout(ACCEPT_POLL)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop,
                                          name="scripted-accept", daemon=True)
        self._acceptor.start()
        return self

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Stops accepting, ends running scripts and joins every thread."""
        self._stopping.set()
        if self._acceptor is not None:
            self._acceptor.join(timeout)
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        deadline = time.monotonic() + timeout
        for thread in list(self._threads):
            thread.join(max(0.0, deadline - time.monotonic()))
            if thread.is_alive():
                self.errors.append(f"{thread.name} did not stop")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def url(self, path="/", scheme=None):
        if scheme is None:
            scheme = "https" if self.tls_context else "http"
        return f"{scheme}://{host_for_url(self.host)}:{self.port}{path}"

    # -- results ------------------------------------------------------------

    @property
    def records(self):
        with self._lock:
            return list(self._records)

    def received(self, index=0):
        """Every byte read on connection `index` (0 is the first)."""
        return bytes(self.records[index].received)

    def wait_connected(self, connections=1, timeout=DEFAULT_TIMEOUT):
        """Waits until `connections` connections have been accepted."""
        deadline = time.monotonic() + timeout
        while len(self.records) < connections:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def wait_done(self, connections=None, timeout=DEFAULT_TIMEOUT):
        """Waits until `connections` (default: one per script) connections
        have been accepted and finished their scripts; returns True then."""
        if connections is None:
            connections = 1 if self.repeat else len(self.scripts)
        deadline = time.monotonic() + timeout
        while True:
            records = self.records
            if len(records) >= connections and all(
                    r.finished.is_set() for r in records):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)

    def assert_ok(self, connections=None, timeout=DEFAULT_TIMEOUT):
        """Fails unless the expected connections ran their scripts through
        without error. `connections` defaults to one per script."""
        if connections is None and not self.repeat:
            connections = len(self.scripts)
        done = self.wait_done(connections, timeout)
        problems = list(self.errors)
        records = self.records
        if connections is not None and len(records) != connections:
            problems.append(f"expected {connections} connection(s), "
                            f"got {len(records)}")
        elif not done:
            problems.append("scripts still running")
        for rec in records:
            problems += [f"connection {rec.index}: {e}" for e in rec.errors]
        if problems:
            raise AssertionError("scripted server: " + "; ".join(problems))

    # -- threads ------------------------------------------------------------

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, peer = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                index = len(self._records)
                record = ConnectionRecord(index, peer)
                self._records.append(record)
            if self.repeat:
                script = self.scripts[0]
            elif index < len(self.scripts):
                script = self.scripts[index]
            else:
                record.errors.append("unexpected connection")
                script = [close(abort=True)]
            thread = threading.Thread(target=self._serve,
                                      args=(sock, record, script),
                                      name=f"scripted-conn-{index}",
                                      daemon=True)
            self._threads.append(thread)
            thread.start()

    def _handshake(self, sock, record):
        """The TLS server side of an accepted socket, or None (recorded)."""
        try:
            tls = self.tls_context.wrap_socket(
                sock, server_side=True, do_handshake_on_connect=False)
        except OSError as err:
            record.errors.append(f"TLS setup failed: {err}")
            sock.close()
            return None
        tls.settimeout(DEFAULT_TIMEOUT)
        try:
            tls.do_handshake()
        except OSError as err:
            record.errors.append(f"TLS handshake failed: {err}")
            tls.close()
            return None
        return tls

    def _serve(self, sock, record, script):
        if self.tls_context is not None:
            sock = self._handshake(sock, record)
            if sock is None:
                record.finished.set()
                return
        conn = _Connection(sock, record, self._stopping)
        try:
            for step in script:
                if conn.closed:
                    break
                step.run(conn)
            if not conn.closed:
                close().run(conn)
        except ScriptError as err:
            record.errors.append(str(err))
        except Exception as err:  # a broken script must not hang the test
            record.errors.append(f"{type(err).__name__}: {err}")
        finally:
            if not conn.closed:
                sock.close()
            record.finished.set()
