"""Arrow IPC messages written and read by hand, for streams that no Arrow writer produces: lengths near 2^63,
columns longer than their batch, lying null counts. A minimal flatbuffer encoder and reader of the Message,
RecordBatch and DictionaryBatch tables; schemas come from pyarrow.

    batch = RecordBatch(length=10, nodes=[(1000, 0)], buffers=[(0, 0), (0, 8000)])
    header = encode_message(batch, body_length=8000)
    parsed = decode_message(header)      # RecordBatch / DictionaryBatch with the same fields, or None
"""

import struct
from dataclasses import dataclass, field

V5 = 4
SCHEMA, DICTIONARY_BATCH, RECORD_BATCH = 1, 2, 3
LZ4_FRAME, ZSTD = 0, 1


@dataclass
class RecordBatch:
    length: int
    nodes: list  # (length, null_count)
    buffers: list  # (offset, length)
    compression: int | None = None  # codec
    variadic_counts: list | None = None


@dataclass
class DictionaryBatch:
    id: int
    data: RecordBatch
    is_delta: bool = False


# Encoding: objects are laid out front to back, each child after the table that points to it (flatbuffer offsets
# only point forward); a table's vtable sits right before it.


@dataclass
class _Scalar:
    fmt: str
    value: object


@dataclass
class _Table:
    slots: list  # None | _Scalar | child object


@dataclass
class _Structs:
    fmt: str
    items: list
    align: int = 8


@dataclass
class _Tables:
    tables: list = field(default_factory=list)


def _pad(out: bytearray, align: int, extra: int = 0):
    while (len(out) + extra) % align:
        out.append(0)


def _write(out: bytearray, obj) -> int:
    if isinstance(obj, _Structs):
        _pad(out, obj.align, 4)
        pos = len(out)
        out += struct.pack("<I", len(obj.items))
        for item in obj.items:
            out += struct.pack(obj.fmt, *(item if isinstance(item, tuple) else (item,)))
        return pos
    if isinstance(obj, _Tables):
        _pad(out, 4)
        pos = len(out)
        out += struct.pack("<I", len(obj.tables)) + bytes(4 * len(obj.tables))
        for i, t in enumerate(obj.tables):
            at = pos + 4 + 4 * i
            struct.pack_into("<I", out, at, _write(out, t) - at)
        return pos
    layout, offset = [], 4
    for slot, f in enumerate(obj.slots):
        if f is None:
            continue
        size = struct.calcsize(f.fmt) if isinstance(f, _Scalar) else 4
        offset = (offset + size - 1) // size * size
        layout.append((slot, offset, f))
        offset += size
    vtable = [0] * len(obj.slots)
    for slot, at, _ in layout:
        vtable[slot] = at
    _pad(out, 2)
    vt_pos = len(out)
    out += struct.pack(f"<HH{len(vtable)}H", 4 + 2 * len(vtable), offset, *vtable)
    _pad(out, 8)
    pos = len(out)
    out += bytes(offset)
    struct.pack_into("<i", out, pos, pos - vt_pos)
    children = []
    for _, at, f in layout:
        if isinstance(f, _Scalar):
            struct.pack_into(f.fmt, out, pos + at, f.value)
        else:
            children.append((pos + at, f))
    for at, child in children:
        struct.pack_into("<I", out, at, _write(out, child) - at)
    return pos


def _record_batch_table(b: RecordBatch) -> _Table:
    compression = _Table([_Scalar("<b", b.compression), _Scalar("<b", 0)]) if b.compression is not None else None
    variadic = _Structs("<q", b.variadic_counts) if b.variadic_counts is not None else None
    return _Table([_Scalar("<q", b.length), _Structs("<qq", b.nodes), _Structs("<qq", b.buffers), compression,
                   variadic])


def encode_message(header: RecordBatch | DictionaryBatch, body_length: int, version: int = V5) -> bytes:
    """The flatbuffer Message (as FlightData.data_header carries it)."""
    if isinstance(header, RecordBatch):
        kind, table = RECORD_BATCH, _record_batch_table(header)
    else:
        kind = DICTIONARY_BATCH
        table = _Table([_Scalar("<q", header.id), _record_batch_table(header.data), _Scalar("<B", header.is_delta)])
    out = bytearray(4)
    struct.pack_into("<I", out, 0, _write(out, _Table([_Scalar("<h", version), _Scalar("<B", kind), table,
                                                        _Scalar("<q", body_length)])))
    _pad(out, 8)
    return bytes(out)


# Decoding: just what pyarrow writes into the tables above, read back so that a test can change it.


class _Reader:
    def __init__(self, data: bytes):
        self.data = data

    def table(self, pos: int):
        vt = pos - struct.unpack_from("<i", self.data, pos)[0]
        vt_size = struct.unpack_from("<H", self.data, vt)[0]

        def slot(i):
            if 4 + 2 * i >= vt_size:
                return None
            at = struct.unpack_from("<H", self.data, vt + 4 + 2 * i)[0]
            return pos + at if at else None
        return slot

    def scalar(self, at, fmt, default=0):
        return struct.unpack_from(fmt, self.data, at)[0] if at is not None else default

    def ref(self, at):
        return at + struct.unpack_from("<I", self.data, at)[0]

    def structs(self, at, fmt):
        if at is None:
            return None
        pos = self.ref(at)
        n = struct.unpack_from("<I", self.data, pos)[0]
        size = struct.calcsize(fmt)
        items = [struct.unpack_from(fmt, self.data, pos + 4 + i * size) for i in range(n)]
        return [i if len(i) > 1 else i[0] for i in items]


def _read_record_batch(r: _Reader, pos: int) -> RecordBatch:
    slot = r.table(pos)
    compression = None
    if slot(3) is not None:
        compression = r.scalar(r.table(r.ref(slot(3)))(0), "<b")
    return RecordBatch(r.scalar(slot(0), "<q"), r.structs(slot(1), "<qq") or [], r.structs(slot(2), "<qq") or [],
                       compression, r.structs(slot(4), "<q"))


def decode_message(header: bytes):
    """(RecordBatch | DictionaryBatch | None for other messages, body length, metadata version)."""
    r = _Reader(header)
    slot = r.table(r.ref(0))
    kind = r.scalar(slot(1), "<B")
    body_length = r.scalar(slot(3), "<q")
    version = r.scalar(slot(0), "<h")
    if kind == RECORD_BATCH:
        return _read_record_batch(r, r.ref(slot(2))), body_length, version
    if kind == DICTIONARY_BATCH:
        d = r.table(r.ref(slot(2)))
        return (DictionaryBatch(r.scalar(d(0), "<q"), _read_record_batch(r, r.ref(d(1))), bool(r.scalar(d(2), "<B"))),
                body_length, version)
    return None, body_length, version


def encapsulate(messages) -> bytes:
    """An IPC stream of (header, body) pairs: continuation marker, length, header padded to 8, body; then the end."""
    out = bytearray()
    for header, body in messages:
        padded = header + bytes(-len(header) % 8)
        out += struct.pack("<Ii", 0xFFFFFFFF, len(padded)) + padded + body
    return bytes(out + struct.pack("<Ii", 0xFFFFFFFF, 0))
