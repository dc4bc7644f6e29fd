"""One port for the control plane's REST and gRPC fakes, as the service serves both on one address.

    python -m fakes.front --rest PORT --grpc PORT

Prints {"port": N}; each connection whose first bytes are the HTTP/2 connection preface goes to the gRPC
port, every other connection to the REST port. Bytes are relayed unchanged both ways. Stops when stdin closes.
"""

from __future__ import annotations

import argparse
import json
import socket
import sys
import threading

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def pipe(src: socket.socket, dst: socket.socket) -> None:
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass


def relay(client: socket.socket, rest_port: int, grpc_port: int) -> None:
    head = b""
    client.settimeout(10)
    try:
        # Enough bytes to tell the preface apart; a shorter first request (or a closed peer) is HTTP/1.1.
        while len(head) < len(PREFACE) and PREFACE.startswith(head):
            chunk = client.recv(len(PREFACE) - len(head))
            if not chunk:
                break
            head += chunk
    except OSError:
        client.close()
        return
    client.settimeout(None)
    port = grpc_port if head == PREFACE else rest_port
    try:
        upstream = socket.create_connection(("127.0.0.1", port))
    except OSError:
        client.close()
        return
    upstream.sendall(head)
    back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
    back.start()
    pipe(client, upstream)
    back.join()
    client.close()
    upstream.close()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rest", type=int, required=True)
    parser.add_argument("--grpc", type=int, required=True)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=relay, args=(conn, args.rest, args.grpc), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    sys.stdin.read()
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
