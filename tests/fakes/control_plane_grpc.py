"""Fake control-plane gRPC service (grpcio).

Answers the ClientService methods from a script given on the command line and reports every request it sees.

    python control_plane_grpc.py [--port N] --script '[{"bytes_hex": "0a02..."}, {"code": 5, "message": "gone"}]'

Each answer is used for one call, in order; the last one repeats. An answer is either raw response bytes
(`bytes_hex`, or `size` bytes of an unknown field 15 padding) or a status (`code`, `message`, optional
`details_hex`); `sleep` seconds delays the answer. Stdout: "PORT <n>" once listening, then one JSON line per request:
{"method", "metadata": [[key, value], ...], "body_len", "body_hex" (bodies up to 64 KiB)}.
"""

import argparse
import json
import sys
import threading
import time
from concurrent import futures

import grpc

SERVICE = "kavelo_cloud.control_plane.client.v1.ClientService"
LIMIT = 64 * 1024 * 1024


def padded_message(size: int) -> bytes:
    """A message of exactly `size` bytes: one unknown length-delimited field 15 (key 0x7a)."""
    if size == 0:
        return b""
    for header_len in range(2, 12):
        body = size - header_len
        if body < 0:
            break
        varint = encode_varint(body)
        if 1 + len(varint) == header_len:
            return b"\x7a" + varint + b"\x00" * body
    raise ValueError(f"cannot pad to {size} bytes")


def encode_varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


class Script:
    def __init__(self, answers):
        self.answers = answers or [{"bytes_hex": ""}]
        self.index = 0
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            answer = self.answers[min(self.index, len(self.answers) - 1)]
            self.index += 1
            return answer


def make_handler(script: Script, method: str):
    def handle(request: bytes, context: grpc.ServicerContext):
        record = {
            "method": method,
            "metadata": [[k, v if isinstance(v, str) else v.hex()] for k, v in context.invocation_metadata()],
            "body_len": len(request),
        }
        if len(request) <= 65536:
            record["body_hex"] = request.hex()
        print(json.dumps(record), flush=True)
        answer = script.next()
        if "sleep" in answer:
            time.sleep(answer["sleep"])
        if "code" in answer:
            if "details_hex" in answer:
                context.set_trailing_metadata((("grpc-status-details-bin", bytes.fromhex(answer["details_hex"])),))
            context.abort(grpc.StatusCode(next(c for c in grpc.StatusCode if c.value[0] == answer["code"])),
                          answer.get("message", ""))
        if "size" in answer:
            return padded_message(answer["size"])
        return bytes.fromhex(answer.get("bytes_hex", ""))

    return grpc.unary_unary_rpc_method_handler(handle)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", default="[]")
    args = parser.parse_args()
    script = Script(json.loads(args.script))
    handlers = {m: make_handler(script, m) for m in ("SubmitQuery", "GetQueryResult")}
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=4),
        options=[("grpc.max_receive_message_length", LIMIT), ("grpc.max_send_message_length", LIMIT)],
    )
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    port = server.add_insecure_port(f"127.0.0.1:{args.port}")
    server.start()
    print(f"PORT {port}", flush=True)
    # Ends when the test closes our stdin (or dies).
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
