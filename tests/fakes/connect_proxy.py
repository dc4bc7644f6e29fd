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

from .recording import Recorder, serve_commands

MAX_HEAD = 64 * 1024


class ConnectProxy(Recorder):
    def __init__(self, host: str = "127.0.0.1"):
        super().__init__()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._next_connection = 0
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def stop(self) -> None:
        try:
            self._sock.close()
        except OSError:
            pass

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
    sys.stdout.write(json.dumps({"port": proxy.port}) + "\n")
    sys.stdout.flush()
    serve_commands(proxy)
    proxy.stop()
    return 0
