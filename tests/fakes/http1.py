"""A small HTTP/1.1 server that records every request raw and answers with scripted replies.

One thread per connection, keep-alive, Content-Length and chunked request bodies. Replies can be delayed,
stall in the middle of the body, or close the connection without answering; the server notes when each
connection opens and closes, so tests can see a client abandon a request.
"""

from __future__ import annotations

import dataclasses
import select
import socket
import ssl
import threading
import time
import urllib.parse
from http import HTTPStatus
from typing import Callable

from .recording import Recorder

MAX_HEAD = 64 * 1024


@dataclasses.dataclass
class RecordedRequest:
    connection: int
    request_line: str  # exactly as received, without the line end
    method: str
    target: str  # path and query as sent
    path: str
    query: str  # without "?", "" when absent
    headers: list[tuple[str, str]]  # in order, names as sent
    body: bytes

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_all(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def to_json(self) -> dict:
        return {
            "connection": self.connection,
            "request_line": self.request_line,
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "headers": [list(h) for h in self.headers],
            "body": self.body.decode("latin-1"),
            "params": self.params(),
        }

    def params(self) -> list[list[str]]:
        """The query as the server's URL library reads it: names and values decoded."""
        return [list(p) for p in urllib.parse.parse_qsl(self.query, keep_blank_values=True)]


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes | str = b""
    headers: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    reason: str | None = None
    delay: float = 0.0  # seconds before answering
    stall_after: int | None = None  # send this many body bytes, then stop sending until `stall` passes
    stall: float = 30.0
    close: bool = False  # close the connection without answering

    @classmethod
    def json(cls, status: int, value: str | bytes, **kw) -> "Reply":
        headers = [("content-type", "application/json")] + kw.pop("headers", [])
        return cls(status=status, body=value, headers=headers, **kw)

    @classmethod
    def from_json(cls, d: dict) -> "Reply":
        d = dict(d)
        if "body_hex" in d:
            d["body"] = bytes.fromhex(d.pop("body_hex"))
        d["headers"] = [tuple(h) for h in d.get("headers", [])]
        return cls(**d)


Handler = Callable[[RecordedRequest], Reply]


class _PeerClosed(Exception):
    pass


class HttpServer(Recorder):
    """Serves `handler` on 127.0.0.1 with an ephemeral port until stop()."""

    def __init__(self, handler: Handler, host: str = "127.0.0.1", tls: "ssl.SSLContext | None" = None):
        self._handler = handler
        self._tls = tls
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.host = host
        self.port = self._sock.getsockname()[1]
        super().__init__()
        self.requests: list[RecordedRequest] = []
        self._stopping = threading.Event()
        self._next_connection = 0
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    @property
    def base_url(self) -> str:
        return f"{'https' if self._tls else 'http'}://{self.host}:{self.port}"

    def stop(self) -> None:
        self._stopping.set()
        try:
            self._sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self.lock:
                self._next_connection += 1
                n = self._next_connection
            threading.Thread(target=self._serve, args=(conn, n), daemon=True).start()

    def _serve(self, conn: socket.socket, n: int) -> None:
        self._note(n, "open")
        buf = bytearray()
        try:
            if self._tls:
                conn = self._tls.wrap_socket(conn, server_side=True)
            while not self._stopping.is_set():
                request = self._read_request(conn, n, buf)
                if request is None:
                    break
                with self.lock:
                    self.requests.append(request)
                reply = self._handler(request)
                if not self._answer(conn, request, reply):
                    break
        except (_PeerClosed, OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            finally:
                self._note(n, "close")

    def _recv(self, conn: socket.socket, buf: bytearray) -> None:
        data = conn.recv(65536)
        if not data:
            raise _PeerClosed()
        buf.extend(data)

    def _read_request(self, conn, n, buf: bytearray) -> RecordedRequest | None:
        while b"\r\n\r\n" not in buf:
            if len(buf) > MAX_HEAD:
                return None
            try:
                self._recv(conn, buf)
            except _PeerClosed:
                return None
        head, _, rest = bytes(buf).partition(b"\r\n\r\n")
        buf[:] = rest
        lines = head.decode("latin-1").split("\r\n")
        request_line = lines[0]
        method, target, _version = (request_line.split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        lower = {k.lower(): v for k, v in headers}
        if "chunked" in lower.get("transfer-encoding", "").lower():
            body = self._read_chunked(conn, buf)
        else:
            length = int(lower.get("content-length", "0") or 0)
            while len(buf) < length:
                self._recv(conn, buf)
            body = bytes(buf[:length])
            del buf[:length]
        path, _, query = target.partition("?")
        return RecordedRequest(n, request_line, method, target, path, query, headers, body)

    def _read_chunked(self, conn, buf: bytearray) -> bytes:
        body = bytearray()
        while True:
            while b"\r\n" not in buf:
                self._recv(conn, buf)
            size_line, _, rest = bytes(buf).partition(b"\r\n")
            buf[:] = rest
            size = int(size_line.split(b";")[0], 16)
            while len(buf) < size + 2:
                self._recv(conn, buf)
            body.extend(buf[:size])
            del buf[: size + 2]
            if size == 0:
                return bytes(body)

    def _sleep_watching(self, conn: socket.socket, seconds: float) -> bool:
        """Waits, returning False as soon as the peer closes the connection."""
        deadline = time.monotonic() + seconds
        while not self._stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            ready, _, _ = select.select([conn], [], [], min(left, 0.05))
            if ready:
                try:
                    # The raw socket: a TLS socket takes no flags, and its bytes are only needed to see the end.
                    if not socket.socket.recv(conn, 65536, socket.MSG_PEEK):
                        return False
                except OSError:
                    return False
                # Pipelined bytes: keep waiting without consuming them.
                time.sleep(min(left, 0.01))
        return False

    def _answer(self, conn: socket.socket, request: RecordedRequest, reply: Reply) -> bool:
        if reply.delay and not self._sleep_watching(conn, reply.delay):
            return False
        if reply.close:
            return False
        body = reply.body.encode() if isinstance(reply.body, str) else reply.body
        reason = reply.reason
        if reason is None:
            try:
                reason = HTTPStatus(reply.status).phrase
            except ValueError:
                reason = "Unknown"
        head = [f"HTTP/1.1 {reply.status} {reason}"]
        names = {k.lower() for k, _ in reply.headers}
        head += [f"{k}: {v}" for k, v in reply.headers]
        if "content-length" not in names:
            head.append(f"content-length: {len(body)}")
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        if reply.stall_after is not None:
            conn.sendall(data + body[: reply.stall_after])
            self._sleep_watching(conn, reply.stall)
            return False
        conn.sendall(data + (b"" if request.method == "HEAD" else body))
        return True
