"""A scripted DoGet server at the HTTP/2 frame level (Python `h2`), for the answers that a gRPC server stack will
not produce on demand: a message and its trailers in one write, resets and GOAWAY at chosen points, length prefixes
that lie, a peer that stops reading.

Each DoGet attempt of a ticket gets the next answer of that ticket's script (the last one repeats). An answer is a
list of steps; the frames of one step go out in one write, and a step may first wait:

    ("headers",)                         response headers
    ("headers", [(name, value), ...])    response headers with these fields besides
    ("http", status, content_type, body[, fields])
                                         an answer that need not be a gRPC answer: ":status", "content-type" (None:
                                         none) and `fields`, then `body` as DATA ending the stream (empty: the
                                         headers end it)
    ("trailer_fields", [(name, value)])  trailers with exactly these fields, ending the stream
    ("message", bytes)                   one gRPC message (flag 0, true length)
    ("raw", bytes)                       DATA bytes as given (a lying length prefix, a compressed flag)
    ("trailers", code, message)          trailers with the status, ending the stream
    ("trailers_only", code, message)     response headers carrying the status, ending the stream
    ("rst", error_code)                  RST_STREAM
    ("goaway", last_stream_delta)        GOAWAY naming this stream + delta as the last one, then the connection closes
    ("stall",)                           stop reading the connection (no WINDOW_UPDATE, no PING is read any more)
    ("flood", message, count)            `count` messages, as fast as the client's window lets them go
    ("pour", data, total, seconds)       `data` again and again as DATA bytes, as fast as the client's window lets
                                         them go, until `total` bytes went out or `seconds` passed
    ("bomb", where, count)               "headers" or "trailers" (ending the stream) holding `count` copies of one
                                         4,000-byte header: indexed once by HPACK, then each copy costs a byte or two
    ("sleep", seconds)

Runs in a thread of the test process; `calls` records each DoGet (its ticket, when it came and when its answer
ended, whether the client reset it, and for "flood" the most bytes that were ever sent ahead of the client's window
updates); `closed` counts the connections that the client closed.
"""

from __future__ import annotations

import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions


def grpc_frame(message: bytes) -> bytes:
    return b"\x00" + struct.pack(">I", len(message)) + message


def ticket_of(request: bytes) -> bytes:
    """The ticket bytes of a Ticket message after the 5-byte gRPC prefix (field 1, one length byte)."""
    body = request[5:]
    return body[2:2 + body[1]] if len(body) >= 2 and body[0] == 0x0A else b""


class Call:
    def __init__(self, ticket: bytes):
        self.ticket = ticket
        self.reset_by_client: int | None = None
        self.started = time.monotonic()
        self.ended: float | None = None  # taken just before the frame that ends the stream goes out
        self.most_ahead = 0  # flood, pour: the largest count of bytes sent and not yet given back by the client
        self.poured = 0  # pour: the bytes sent


class H2FlightServer:
    def __init__(self):
        self.scripts: dict[bytes, list] = {}
        self.attempts: dict[bytes, int] = {}
        self.calls: list[Call] = []
        self.connections = 0
        self.closed = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.address = f"http://127.0.0.1:{self.port}"
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def ticket(self, ticket: bytes, *answers):
        with self.lock:
            self.scripts[ticket] = list(answers)

    def close(self):
        self.closing = True
        self.sock.close()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _answer(self, ticket: bytes):
        with self.lock:
            n = self.attempts.get(ticket, 0)
            self.attempts[ticket] = n + 1
            answers = self.scripts.get(ticket) or [[("trailers_only", 5, "no such ticket")]]
            return answers[min(n, len(answers) - 1)]

    def _serve(self, sock: socket.socket):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        bodies: dict[int, bytes] = {}
        calls: dict[int, Call] = {}
        # The connection object is shared with the answering threads; its bytes go out in the order it made them
        # (header blocks sent out of order would not decode: HPACK's table changes with each).
        lock = threading.Lock()
        sock.settimeout(0.05)
        self_stalled = threading.Event()
        try:
            while not self.closing:
                if self_stalled.is_set():
                    time.sleep(0.05)
                    continue
                try:
                    data = sock.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    with self.lock:
                        self.closed += 1
                    return
                with lock:
                    events = conn.receive_data(data)
                    sock.sendall(conn.data_to_send())
                for e in events:
                    if isinstance(e, h2.events.DataReceived):
                        with lock:
                            conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                        bodies[e.stream_id] = bodies.get(e.stream_id, b"") + e.data
                    elif isinstance(e, h2.events.StreamEnded):
                        call = Call(ticket_of(bodies.get(e.stream_id, b"")))
                        calls[e.stream_id] = call
                        with self.lock:
                            self.calls.append(call)
                        answer = self._answer(call.ticket)
                        threading.Thread(target=self._run, daemon=True,
                                         args=(sock, conn, lock, e.stream_id, answer, call, self_stalled)).start()
                    elif isinstance(e, h2.events.StreamReset) and e.stream_id in calls:
                        calls[e.stream_id].reset_by_client = e.error_code
                with lock:
                    sock.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            return
        finally:
            if not self_stalled.is_set():
                sock.close()

    def _run(self, sock, conn, lock, stream_id, answer, call, stalled):
        try:
            for step in answer:
                kind = step[0]
                if kind == "sleep":
                    time.sleep(step[1])
                    continue
                if kind == "stall":
                    stalled.set()
                    continue
                if kind == "flood":
                    self._flood(sock, conn, lock, stream_id, step[1], step[2], call)
                    continue
                if kind == "pour":
                    self._pour(sock, conn, lock, stream_id, step[1], step[2], step[3], call)
                    continue
                if kind in ("trailers", "trailers_only", "rst", "trailer_fields") or (kind == "http" and not step[3]):
                    call.ended = time.monotonic()
                with lock:
                    if kind == "headers":
                        conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/grpc"),
                                                      *(step[1] if len(step) > 1 else [])])
                    elif kind == "http":
                        fields = [(":status", str(step[1]))] + ([("content-type", step[2])] if step[2] else [])
                        conn.send_headers(stream_id, fields + list(step[4] if len(step) > 4 else []),
                                          end_stream=not step[3])
                        if step[3]:
                            conn.send_data(stream_id, step[3], end_stream=True)
                    elif kind == "trailer_fields":
                        conn.send_headers(stream_id, step[1], end_stream=True)
                    elif kind in ("message", "raw"):
                        data = grpc_frame(step[1]) if kind == "message" else step[1]
                        conn.send_data(stream_id, data)
                    elif kind == "trailers":
                        conn.send_headers(stream_id, [("grpc-status", str(step[1])), ("grpc-message", step[2])],
                                          end_stream=True)
                    elif kind == "trailers_only":
                        conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/grpc"),
                                                      ("grpc-status", str(step[1])), ("grpc-message", step[2])],
                                          end_stream=True)
                    elif kind == "bomb":
                        block = [("x-bomb", "b" * 4000)] * step[2]
                        if step[1] == "headers":
                            conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/grpc")]
                                              + block)
                        else:
                            conn.send_headers(stream_id, [("grpc-status", "0")] + block, end_stream=True)
                    elif kind == "rst":
                        conn.reset_stream(stream_id, step[1])
                    elif kind == "goaway":
                        conn.close_connection(last_stream_id=stream_id + step[1])
                    sock.sendall(conn.data_to_send())
                if kind == "goaway":
                    sock.close()
                    return
        except (OSError, h2.exceptions.ProtocolError, h2.exceptions.StreamClosedError):
            return

    def _pour(self, sock, conn, lock, stream_id, data, total, seconds, call):
        deadline = time.monotonic() + seconds
        at = 0
        while call.poured < total and time.monotonic() < deadline and call.reset_by_client is None:
            with lock:
                window = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size,
                             total - call.poured)
                if window > 0:
                    chunk = (data[at:] + data * (1 + window // len(data)))[:window]
                    at = (at + window) % len(data)
                    conn.send_data(stream_id, chunk)
                    call.poured += window
                    # What the client has not given back yet: its read-ahead.
                    ahead = conn.remote_settings.initial_window_size - conn.local_flow_control_window(stream_id)
                    call.most_ahead = max(call.most_ahead, ahead)
                sock.sendall(conn.data_to_send())
            if window <= 0:
                time.sleep(0.002)

    def _flood(self, sock, conn, lock, stream_id, message, count, call):
        data = grpc_frame(message)
        self._pour(sock, conn, lock, stream_id, data, len(data) * count, 30, call)
        if call.poured < len(data) * count:
            return
        call.ended = time.monotonic()
        with lock:
            conn.send_headers(stream_id, [("grpc-status", "0")], end_stream=True)
            sock.sendall(conn.data_to_send())
