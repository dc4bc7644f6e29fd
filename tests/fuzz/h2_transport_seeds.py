"""Writes the seeds of fuzz_h2_transport (tests/fuzz/corpus/fuzz_h2_transport): the answers of a hostile server
in the input format that fuzz_h2_transport.cpp reads from the front, one operation after the other.

    python3 tests/fuzz/h2_transport_seeds.py
"""

import pathlib
import struct

OUT = pathlib.Path(__file__).parent / "corpus" / "fuzz_h2_transport"

HEADERS, DATA, TRAILERS, RST, GOAWAY, SETTINGS, RAW, TAKE, DROP = 0, 1, 4, 5, 6, 7, 8, 9, 11
STATUS = {200: 0, 503: 1, 404: 2, 100: 3, 429: 4, 400: 5, 500: 6, 204: 7}
TYPE = {"application/grpc": 0, "application/grpc+proto": 1, "text/html": 2}
CODE = {"0": 0, "14": 1, "13": 2, "5": 3, "17": 4, "-1": 5, "x": 6, "": 7}
MESSAGE = {"": 0, "busy": 1, "Migrating Partition": 2, "a%00b": 3}


def u16(n):
    return struct.pack("<H", n)


def u32(n):
    return struct.pack("<I", n)


def status_fields(codes=(), message=None):
    out = bytes([len(codes)]) + bytes(CODE[c] for c in codes)
    return out + (bytes([1, MESSAGE[message]]) if message is not None else b"\0")


def bomb(copies):
    # copies of one header of 3,000 bytes (HPACK indexes it), or none
    return (b"\0" + u16(copies) if copies else b"\1") + u16(2999)


def headers(stream=0, status=200, content_type="application/grpc", codes=(), message=None, copies=0, end=False):
    out = bytes([HEADERS, stream, STATUS[status]])
    out += bytes([1, TYPE[content_type]]) if content_type else b"\0"
    return out + status_fields(codes, message) + bomb(copies) + bytes([int(end)])


def trailers(stream=0, codes=("0",), message=None, copies=0):
    return bytes([TRAILERS, stream]) + status_fields(codes, message) + bomb(copies)


def message(size, announced=None, body=b""):
    """One gRPC message of `size` bytes (a lying prefix announces `announced`); up to 64 bytes of its body given."""
    out = b"\0" + u32(size) if size > 2000 else b"\1" + u16(size)
    if announced == 0xFFFFFFFF:
        out += b"\1"
    elif announced is not None:
        out += b"\0" + u32(announced)
    else:
        out += b"\2"
    return out + b"\1" + body[:64].ljust(min(size, 64), b"m")  # not compressed


def data(stream, messages, end=False):
    assert 1 <= len(messages) <= 4
    return bytes([DATA, stream, len(messages) - 1]) + b"".join(messages) + bytes([0 if end else 1])


def take(stream=0, count=49, keep=False):
    return bytes([TAKE, stream, count - 1]) + u32(0xFFFFFFFF if keep else 0)


SETUP = b"\0\1\0"  # which of the three calls place their messages by a body offset

SEEDS = {
    "ok": SETUP + headers() + data(0, [message(300), message(5000)]) + take() + trailers(),
    "header_bomb_in_headers": SETUP + headers(copies=400) + take(),
    "header_bomb_in_trailers": SETUP + headers() + data(0, [message(100)]) + take(keep=True)
    + trailers(copies=400) + take(),
    "endless_empty_messages": SETUP + headers() + data(0, [message(20000)]) + take(count=1, keep=True)
    + data(0, [message(0)] * 4) * 200,
    "endless_tiny_messages": SETUP + headers() + data(0, [message(20000)]) + take(count=1, keep=True)
    + data(0, [message(2, body=b"\x1a\x00")] * 4) * 200,
    "lying_prefix": SETUP + headers() + data(0, [message(100)]) + take(count=1, keep=True)
    + data(0, [message(150000, announced=0xFFFFFFFF)]) + data(0, [message(150000)] * 4) * 4,
    "balancer_page": SETUP + headers(status=503, content_type="text/html") + data(0, [message(500)], end=True)
    + take(),
    "informational_then_ok": SETUP + headers(status=100) + headers() + data(0, [message(10)]) + trailers() + take(),
    "status_only_in_headers": SETUP + headers(codes=("0",)) + data(0, [message(10)]) + trailers(codes=())
    + take(),
    "repeated_status": SETUP + headers() + trailers(codes=("0", "13"), message="a%00b") + take(),
    "trailers_only_each_call": SETUP + headers(0, codes=("14",), message="busy", end=True)
    + headers(1, status=404, content_type=None, end=True) + headers(2, codes=("0", "0"), end=True) + take(),
    "reset_and_goaway": SETUP + headers() + data(0, [message(3000)]) + bytes([RST, 0, 8]) + headers(1)
    + bytes([GOAWAY, 0, 0]) + take(1),
    "window_and_raw": SETUP + bytes([SETTINGS, 0]) + u32(200) + u32(0) + headers() + bytes([RAW, 0, 9])
    + b"\0\0\1\0\0\0\0\0\1" + take(),
    "cancel_while_flowing": SETUP + headers() + data(0, [message(60000)] * 2) + bytes([DROP, 0, 1])
    + data(0, [message(60000)]),
}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, seed in SEEDS.items():
        (OUT / name).write_bytes(seed)


if __name__ == "__main__":
    main()
