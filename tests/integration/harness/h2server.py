"""HTTP/2 peers for the tests: nghttpd from Debian's nghttp2-server, and a
scripted HTTP/2 server of our own on Python's h2 package.

NghttpdServer serves a docroot on a free loopback port, h2c (prior
knowledge) or h2 over TLS, in the foreground with -v so its log shows the
frames it sent and received.

H2ScriptedServer accepts connections on loopback and runs a test's
function for each, in a thread: handler(conn, sock, request) gets an
h2.connection.H2Connection whose preface and SETTINGS exchange are done,
the socket, and the first request (stream id, headers, body) once it is
complete. Every socket has a timeout, so nothing waits without end.
With early=True the handler is called as handler(conn, sock) as soon as
the SETTINGS have gone out, before anything is read: it reads for itself,
to hold a flow-control window shut for a while, say.
"""

import socket
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from .debian import ensure_package
from .ports import free_tcp_port
from .server_process import ServerProcess, tcp_ready

NGHTTPD_PACKAGE = "nghttp2-server"
NGHTTPD_BINARY = "/usr/sbin/nghttpd"
SOCKET_TIMEOUT = 10.0


class NghttpdServer(ServerProcess):
    """nghttpd serving base/docroot on 127.0.0.1; TLS when cert/key given."""

    def __init__(self, base_dir, *, cert=None, key=None, extra=(), **kwargs):
        ensure_package(NGHTTPD_PACKAGE, NGHTTPD_BINARY)
        self.base = Path(base_dir)
        self.docroot = self.base / "docroot"
        self.docroot.mkdir(parents=True, exist_ok=True)
        self.port = free_tcp_port()
        self.tls = cert is not None
        argv = [NGHTTPD_BINARY, "-v", "-a", "127.0.0.1", "-d", self.docroot,
                *extra]
        if self.tls:
            argv += [self.port, key, cert]
        else:
            argv += ["--no-tls", self.port]
        super().__init__("nghttpd", argv, workdir=self.base,
                         ready=tcp_ready("127.0.0.1", self.port), **kwargs)

    def url(self, path="/"):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def write_file(self, relpath, data):
        path = self.docroot / relpath.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def log(self):
        try:
            return self.log_path.read_text("utf-8", "replace")
        except OSError:
            return ""


@dataclass
class H2Request:
    stream_id: int
    headers: list                 # [(name, value)] as str pairs
    body: bytes = b""
    complete: bool = False

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None


@dataclass
class H2ConnectionRecord:
    requests: list = field(default_factory=list)
    error: str = ""


def _h2():
    import h2.config
    import h2.connection
    import h2.events
    return h2


class H2ScriptedServer:
    """A scripted HTTP/2 server (h2c) on 127.0.0.1."""

    def __init__(self, handler, *, settings=None, send_settings=True,
                 connections=4, batch=None, early=False):
        ensure_package("python3-h2")
        self.handler = handler
        self.settings = settings or {}
        self.send_settings = send_settings
        self.max_connections = connections
        # With a batch size the handler gets (conn, sock, requests) once
        # that many requests are open on the connection (or fewer, when no
        # more arrive in time).
        self.batch = batch
        self.early = early
        self.records = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._threads = []

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def start(self):
        thread = threading.Thread(target=self._accept_loop, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(timeout=SOCKET_TIMEOUT + 2)
        self._listener.close()

    def _accept_loop(self):
        accepted = 0
        while not self._stop.is_set() and accepted < self.max_connections:
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            accepted += 1
            record = H2ConnectionRecord()
            self.records.append(record)
            thread = threading.Thread(target=self._serve, args=(sock, record),
                                      daemon=True)
            thread.start()
            self._threads.append(thread)

    def _serve(self, sock, record):
        h2 = _h2()
        sock.settimeout(SOCKET_TIMEOUT)
        try:
            config = h2.config.H2Configuration(client_side=False,
                                               header_encoding="utf-8")
            conn = h2.connection.H2Connection(config=config)
            if self.send_settings:
                conn.initiate_connection()
                if self.settings:
                    conn.update_settings(self.settings)
            else:
                # The state machine still needs its preface; nothing of it
                # is sent.
                conn.initiate_connection()
                conn.data_to_send()
            sock.sendall(conn.data_to_send())
            if self.early:
                self.handler(conn, sock)
                return
            if self.batch:
                requests = read_requests(conn, sock, self.batch)
                record.requests.extend(requests)
                if requests:
                    self.handler(conn, sock, requests)
                return
            request = read_request(conn, sock)
            if request is not None:
                record.requests.append(request)
                self.handler(conn, sock, request)
        except Exception as exc:  # recorded for the test to see
            record.error = repr(exc)
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


def reopen_shut_windows(conn):
    """Reopens the receive window of every stream that is still to send a
    body and whose window is at or below zero.

    h2 gives received bytes back only once a window is exactly empty with
    enough bytes processed, or half used. A client may send DATA under the
    default window before it has seen our smaller INITIAL_WINDOW_SIZE; when
    the change then takes effect (at its acknowledgement), the stream's
    window drops below zero and h2 alone would keep it shut for good. Such a
    window is opened back up to the size we announced."""
    for stream_id, stream in list(conn.streams.items()):
        if stream.closed or stream.state_machine.state.name in (
                "HALF_CLOSED_REMOTE", "CLOSED"):
            continue
        window = stream.inbound_flow_control_window
        if window <= 0:
            conn.increment_flow_control_window(
                conn.local_settings.initial_window_size - window, stream_id)


def read_request(conn, sock, deadline=SOCKET_TIMEOUT):
    """Reads until one request is complete; None when the client went."""
    h2 = _h2()
    pending = {}
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        data = sock.recv(65536)
        if not data:
            return None
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                pending[event.stream_id] = H2Request(event.stream_id,
                                                     list(event.headers))
                if event.stream_ended:
                    pending[event.stream_id].complete = True
            elif isinstance(event, h2.events.DataReceived):
                req = pending.get(event.stream_id)
                if req:
                    req.body += event.data
                conn.acknowledge_received_data(event.flow_controlled_length,
                                               event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                if event.stream_id in pending:
                    pending[event.stream_id].complete = True
        reopen_shut_windows(conn)
        sock.sendall(conn.data_to_send())
        for req in pending.values():
            if req.complete:
                return req
    return None


def read_requests(conn, sock, count, deadline=SOCKET_TIMEOUT, settle=1.0):
    """Reads until `count` requests are complete, or no new one has come for
    `settle` seconds; returns them in stream order."""
    h2 = _h2()
    pending = {}
    end = time.monotonic() + deadline
    quiet_until = time.monotonic() + settle
    sock.settimeout(0.1)
    try:
        while time.monotonic() < end:
            if sum(r.complete for r in pending.values()) >= count:
                break
            # Quiet for a while, and no request still waiting for its body.
            if (pending and time.monotonic() > quiet_until and
                    all(r.complete for r in pending.values())):
                break
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    pending[event.stream_id] = H2Request(event.stream_id,
                                                         list(event.headers))
                    pending[event.stream_id].complete = bool(event.stream_ended)
                    quiet_until = time.monotonic() + settle
                elif isinstance(event, h2.events.DataReceived):
                    req = pending.get(event.stream_id)
                    if req:
                        req.body += event.data
                        quiet_until = time.monotonic() + settle
                    conn.acknowledge_received_data(event.flow_controlled_length,
                                                   event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    if event.stream_id in pending:
                        pending[event.stream_id].complete = True
            reopen_shut_windows(conn)
            sock.sendall(conn.data_to_send())
    finally:
        sock.settimeout(SOCKET_TIMEOUT)
    return [pending[k] for k in sorted(pending) if pending[k].complete]


def drain(conn, sock, seconds=1.0):
    """Reads (and answers) what the client sends for a while, until it
    closes; returns the h2 events seen."""
    events = []
    sock.settimeout(0.2)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not data:
            break
        try:
            events += conn.receive_data(data)
        except Exception:
            break
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    return events
