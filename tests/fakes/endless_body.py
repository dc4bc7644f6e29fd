"""An HTTP/1.1 server whose every answer is 200 with a body of BYTES blanks (default 8 GiB), sent as fast as the
client takes it; it stops sending when the client goes away.

`python fakes/endless_body.py [BYTES]`: first output line {"port": N}; the server stops when stdin closes.
"""

import json
import socket
import sys
import threading

CHUNK = b" " * (1 << 20)


def serve(conn: socket.socket, size: int) -> None:
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(65536)
            if not data:
                return
            head += data
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % size)
        left = size
        try:
            while left > 0:
                n = min(left, len(CHUNK))
                conn.sendall(CHUNK[:n] if n < len(CHUNK) else CHUNK)
                left -= n
        except OSError:
            pass  # the client gave up


def main() -> int:
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 8 << 30
    listener = socket.create_server(("127.0.0.1", 0))
    sys.stdout.write(json.dumps({"port": listener.getsockname()[1]}) + "\n")
    sys.stdout.flush()

    def accept() -> None:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, size), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
