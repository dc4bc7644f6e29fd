"""A forward proxy that only tunnels: it answers CONNECT and then copies bytes both ways.

    python -m fakes proxy [--host NAME=ADDRESS ...]

serves on 127.0.0.1 and takes the commands of `python -m fakes rest` on stdin ("requests", "events", "wait_closed",
"reset"), plus {"op": "answer", "mode": M, ...} -> {"ok": true}, which sets how later CONNECTs are answered:
  "tunnel"    (the default) the "answer" text (default "HTTP/1.1 200 Connection established" and a blank line),
              then the tunnel;
  "refuse"    the given "status" line (e.g. "HTTP/1.1 407 Proxy Authentication Required"), then close;
  "close"     close without a word;
  "cut"       the first "length" bytes of a 200 answer, then close;
  "raw"       the given "bytes" (text, latin-1) as the whole answer, then close;
  "coalesce"  the answer and the target's first bytes in one write (as a proxy that has already read from the
              target does), then the tunnel;
  "trickle"   the answer one byte at a time, then the tunnel;
  "endless"   a 200 status line, then header lines ("limit" bytes of them, default 1 MiB) and never the blank line
              that ends them, then hold the connection for "hold" seconds (default 5) or until the client closes;
  "hold"      no answer at all: hold the connection for "hold" seconds (default 60) or until the client closes.
With "times": N, the mode answers the next N CONNECTs only, and "tunnel" the ones after them; with "delay": S,
the proxy waits S seconds before it acts on a CONNECT.
Texts are sent as latin-1.

Each CONNECT is recorded as a request: {"connection", "request_line", "method", "target", "headers": [[k, v]],
"head": the request's head as sent, without its closing blank line, and under "coalesce" "coalesced": the number of
the target's bytes sent with the answer}.
Target host names are looked up in the --host table first (a name only the proxy can resolve); a target that
cannot be reached gets "502 Bad Gateway", any other method "405 Method Not Allowed".
"""

from __future__ import annotations

import argparse
import json
import socket
import sys
import threading
import time

from .recording import Recorder, serve_commands

MAX_HEAD = 64 * 1024


class ConnectProxy(Recorder):
    def __init__(self, host: str = "127.0.0.1", hosts: dict[str, str] | None = None):
        super().__init__()
        self.hosts = dict(hosts or {})
        self.answer = {"mode": "tunnel"}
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

    def set_answer(self, answer: dict) -> None:
        with self.lock:
            self.answer = dict(answer)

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
            lines = head_bytes.decode("latin-1").split("\r\n")
            request_line = lines[0]
            method, target = (request_line.split(" ") + ["", ""])[:2]
            headers = [[k, v.strip()] for k, _, v in (line.partition(":") for line in lines[1:])]
            record = {"connection": n, "request_line": request_line, "method": method, "target": target,
                      "headers": headers, "head": head_bytes.decode("latin-1")}
            with self.lock:
                self.requests.append(record)
                answer = dict(self.answer)
                if "times" in self.answer:
                    self.answer["times"] -= 1
                    if self.answer["times"] <= 0:
                        self.answer = {"mode": "tunnel"}
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
                return
            mode = answer["mode"]
            time.sleep(answer.get("delay", 0))
            if mode == "close":
                return
            if mode == "refuse":
                client.sendall(answer["status"].encode("latin-1") + b"\r\ncontent-length: 0\r\n\r\n")
                return
            if mode in ("cut", "raw"):
                text = answer["bytes"] if mode == "raw" else "HTTP/1.1 200 Connection established\r\n\r\n"
                client.sendall(text.encode("latin-1")[: answer.get("length", None)])
                return
            if mode in ("endless", "hold"):
                if mode == "endless":
                    client.sendall(b"HTTP/1.1 200 Connection established\r\n")
                    line = b"x-filler: " + b"x" * 90 + b"\r\n"
                    for _ in range(answer.get("limit", 1 << 20) // len(line)):
                        client.sendall(line)
                # Held until the client goes away or the time is up.
                client.settimeout(answer.get("hold", 5 if mode == "endless" else 60))
                try:
                    client.recv(1)
                except OSError:
                    pass
                return
            host, _, port = target.rpartition(":")
            host = host.strip("[]")
            try:
                upstream = socket.create_connection((self.hosts.get(host, host), int(port)), timeout=5)
                upstream.settimeout(None)
            except (OSError, ValueError):
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n")
                return
            ok = answer.get("answer", "HTTP/1.1 200 Connection established\r\n\r\n").encode("latin-1")
            if mode == "coalesce":
                # The target speaks first (an HTTP/2 server's SETTINGS): its bytes travel with the answer.
                upstream.settimeout(2)
                try:
                    first = upstream.recv(65536)
                except OSError:
                    first = b""
                upstream.settimeout(None)
                with self.lock:
                    record["coalesced"] = len(first)
                client.sendall(ok + first)
            elif mode == "trickle":
                for i in range(len(ok)):
                    client.sendall(ok[i:i + 1])
                    time.sleep(0.002)
            else:
                client.sendall(ok)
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


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="python -m fakes proxy")
    parser.add_argument("--host", action="append", default=[], metavar="NAME=ADDRESS")
    args = parser.parse_args(argv)
    proxy = ConnectProxy(hosts=dict(h.split("=", 1) for h in args.host))
    sys.stdout.write(json.dumps({"port": proxy.port}) + "\n")
    sys.stdout.flush()

    def answer(cmd: dict) -> dict:
        proxy.set_answer({k: v for k, v in cmd.items() if k != "op"})
        return {"ok": True}

    serve_commands(proxy, {"answer": answer})
    proxy.stop()
    return 0
