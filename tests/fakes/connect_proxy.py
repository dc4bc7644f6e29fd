"""A forward proxy that only tunnels: it answers CONNECT and then copies bytes both ways.

`python -m fakes proxy` serves on 127.0.0.1 and takes the commands of `python -m fakes rest` on stdin
("requests", "events", "wait_closed", "reset"). Each CONNECT is recorded as a request; a target that cannot be
reached gets "502 Bad Gateway", any other method "405 Method Not Allowed".
"""

from __future__ import annotations

import json
import socket
import sys
import threading
import time

MAX_HEAD = 64 * 1024


class ConnectProxy:
    def __init__(self, host: str = "127.0.0.1"):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self.lock = threading.Lock()
        self.requests: list[dict] = []
        self.events: list[dict] = []
        self._next_connection = 0
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def stop(self) -> None:
        try:
            self._sock.close()
        except OSError:
            pass

    def reset(self) -> None:
        with self.lock:
            self.requests.clear()
            self.events.clear()

    def wait_for(self, predicate, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if predicate():
                    return True
            time.sleep(0.01)
        with self.lock:
            return predicate()

    def _note(self, connection: int, event: str) -> None:
        with self.lock:
            self.events.append({"connection": connection, "event": event})

    def _accept_loop(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self.lock:
                self._next_connection += 1
                n = self._next_connection
            threading.Thread(target=self._serve, args=(conn, n), daemon=True).start()

    def _serve(self, client: socket.socket, n: int) -> None:
        self._note(n, "open")
        upstream = None
        try:
            head = bytearray()
            while b"\r\n\r\n" not in head:
                data = client.recv(65536)
                if not data or len(head) > MAX_HEAD:
                    return
                head.extend(data)
            head_bytes, _, rest = bytes(head).partition(b"\r\n\r\n")
            request_line = head_bytes.split(b"\r\n", 1)[0].decode("latin-1")
            method, target = (request_line.split(" ") + ["", ""])[:2]
            with self.lock:
                self.requests.append({"connection": n, "request_line": request_line, "method": method,
                                      "target": target})
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
                return
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
                upstream.settimeout(None)
            except (OSError, ValueError):
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n")
                return
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            back = threading.Thread(target=self._pipe, args=(upstream, client), daemon=True)
            back.start()
            self._pipe(client, upstream)
            back.join()
        except OSError:
            pass
        finally:
            for s in (client, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass
            self._note(n, "close")

    @staticmethod
    def _pipe(src: socket.socket, dst: socket.socket) -> None:
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main() -> int:
    proxy = ConnectProxy()
    out = sys.stdout
    out.write(json.dumps({"port": proxy.port}) + "\n")
    out.flush()
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        if op == "requests":
            with proxy.lock:
                answer = {"requests": list(proxy.requests)}
        elif op == "events":
            with proxy.lock:
                answer = {"events": list(proxy.events)}
        elif op == "wait_closed":
            count = cmd.get("count", 1)
            ok = proxy.wait_for(lambda: sum(e["event"] == "close" for e in proxy.events) >= count,
                                cmd.get("timeout", 5.0))
            answer = {"ok": ok}
        elif op == "reset":
            proxy.reset()
            answer = {"ok": True}
        else:
            answer = {"error": f"unknown op {op!r}"}
        out.write(json.dumps(answer) + "\n")
        out.flush()
    proxy.stop()
    return 0
