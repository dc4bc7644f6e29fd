"""The IPC reader and the C stream export against streams written by pyarrow: every type, compressed or not,
dictionaries with replacements and deltas, slices, empty batches; and hostile input giving one error."""

import pathlib
import re
import sys

import pyarrow as pa
import pytest

import support

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from fakes.arrow_tables import batches_of, every_type_table, ipc_bytes, ipc_messages  # noqa: E402
from fakes.ipc_messages import (ZSTD, DictionaryBatch, RecordBatch, decode_message, encapsulate,  # noqa: E402
                                encode_message)


@pytest.fixture(scope="module")
def hooks():
    return support.load_testing()


class Capsule:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, schema=None):
        return self.capsule


def read_back(hooks, data: bytes) -> pa.Table:
    return pa.RecordBatchReader.from_stream(Capsule(hooks.ipc_stream(data))).read_all()


def assert_same(got: pa.Table, want: pa.Table):
    assert got.schema.equals(want.schema, check_metadata=True), (got.schema, want.schema)
    for name in want.column_names:
        assert got[name].equals(want[name]), name


@pytest.mark.parametrize("compression", [None, "zstd", "lz4"])
@pytest.mark.parametrize("rows,chunk", [(40, 15), (0, 15), (300, 1000)])
def test_every_type_round_trip(hooks, compression, rows, chunk):
    table = every_type_table(rows)
    batches = batches_of(table, chunk)
    got = read_back(hooks, ipc_bytes(batches, table.schema, compression=compression))
    assert_same(got, table)


def test_slices_and_empty_batches(hooks):
    table = every_type_table(60)
    whole = table.to_batches()[0]
    batches = [whole.slice(7, 20), whole.slice(0, 0), whole.slice(33, 27)]
    got = read_back(hooks, ipc_bytes(batches, table.schema))
    assert_same(got, pa.Table.from_batches(batches))


@pytest.mark.parametrize("taken_first", [False, True], ids=["in_order", "taken_first"])
def test_dictionary_replacement_and_delta(hooks, taken_first):
    # Taken first: every message is read before the batches are decoded, the last one first, as decoding ahead
    # runs them; each batch must keep the dictionaries it arrived with.
    def read_back(hooks, data):
        capsule = hooks.ipc_stream_taken_first(data) if taken_first else hooks.ipc_stream(data)
        return pa.RecordBatchReader.from_stream(Capsule(capsule)).read_all()

    schema = pa.schema([("d", pa.dictionary(pa.int16(), pa.string()))])
    b1 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0, 1, None], pa.int16()), ["a", "b"])], schema=schema)
    b2 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([2, 0], pa.int16()), ["a", "b", "c"])], schema=schema)
    b3 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0], pa.int16()), ["z"])], schema=schema)
    for deltas in (False, True):
        data = ipc_bytes([b1, b2], schema, emit_dictionary_deltas=deltas)
        got = read_back(hooks, data)
        assert got["d"].to_pylist() == ["a", "b", None, "c", "a"]
    got = read_back(hooks, ipc_bytes([b1, b3, b2], schema))
    assert got["d"].to_pylist() == ["a", "b", None, "z", "c", "a"]


def test_v4_metadata_is_accepted(hooks):
    table = every_type_table(20).select(["i32", "string", "sparse_union", "dense_union", "list"])
    data = ipc_bytes(table.to_batches(), table.schema, metadata_version=pa.ipc.MetadataVersion.V4)
    assert_same(read_back(hooks, data), table)


def corrupt_cases():
    table = pa.table({"s": pa.array(["ab", "cde", None, "f"]), "l": pa.array([[1], [2, 3], None, []])})
    data = bytearray(ipc_bytes(table.to_batches(), table.schema))
    body_start = len(data) - 8 - 64  # inside the last message's body
    cases = {}
    bad_offsets = bytearray(data)
    # Every int32 offset of the batch body raised: offsets past their data.
    tail = bytes(ipc_bytes(table.to_batches(), table.schema))
    idx = tail.rfind(bytes([2, 0, 0, 0, 5, 0, 0, 0]))
    assert idx > 0
    bad_offsets[idx + 4:idx + 8] = (1000).to_bytes(4, "little")
    cases["offsets"] = bytes(bad_offsets)
    truncated = bytes(data[:body_start])
    cases["truncated"] = truncated
    garbage = bytearray(data)
    meta = garbage.find(b"\xff\xff\xff\xff", 8)
    garbage[meta + 8:meta + 40] = b"\x7f" * 32
    cases["metadata"] = bytes(garbage)
    return cases


@pytest.mark.parametrize("name", ["offsets", "truncated", "metadata"])
def test_corrupt_streams_give_one_error(hooks, name):
    data = corrupt_cases()[name]
    # The hook reads up to the first batch at once; a fault there is raised, a later one ends the stream.
    with pytest.raises((ValueError, OSError), match="Ipc error|outside|offset|flatbuffer|exceeds"):
        pa.RecordBatchReader.from_stream(Capsule(hooks.ipc_stream(data))).read_all()


def large_table(rows: int) -> pa.Table:
    return pa.table({
        "i": pa.array(range(rows), pa.int64()),
        "f": pa.array([i / 7 for i in range(rows)], pa.float64()),
        "s": pa.array([f"value-{i % 1000}-{'x' * (i % 13)}" for i in range(rows)]),
        "l": pa.array([[i, i + 1] if i % 5 else None for i in range(rows)], pa.list_(pa.int32())),
        "d": pa.array([f"k{i % 7}" for i in range(rows)]).dictionary_encode(),
    })


@pytest.mark.parametrize("compression", ["zstd", "lz4"])
def test_large_compressed_batches_round_trip(hooks, compression):
    # Batches large enough that their buffers are decompressed on several threads.
    table = large_table(200_000)
    got = read_back(hooks, ipc_bytes(batches_of(table, 70_000), table.schema, compression=compression))
    assert_same(got, table)


def test_large_compressed_batch_reports_the_first_bad_buffer(hooks):
    # Two damaged buffers decompressed side by side: the error is the one reading meets first, every time.
    table = large_table(100_000).select(["i", "f", "s"])
    data = bytearray(ipc_bytes(table.to_batches(), table.schema, compression="zstd"))
    magic = b"\x28\xb5\x2f\xfd"
    frames = []
    at = data.find(magic)
    while at >= 0:
        frames.append(at)
        at = data.find(magic, at + 1)
    assert len(frames) >= 3
    first, last = frames[0], frames[-1]
    declared = int.from_bytes(data[first - 8:first], "little")
    data[first - 8:first] = (declared + 1).to_bytes(8, "little")
    data[last:last + 4] = b"\0\0\0\0"
    for _ in range(20):
        with pytest.raises((ValueError, OSError), match=f"declares {declared + 1}"):
            read_back(hooks, bytes(data))


@pytest.mark.parametrize("compression", ["zstd", "lz4"])
def test_a_broken_frame_leaves_nothing_behind_for_the_next_stream(hooks, compression):
    # Decompression contexts are kept per thread: one left mid-frame by a broken buffer must not spoil the next.
    table = large_table(2_000).select(["i", "s"])
    good = ipc_bytes(table.to_batches(), table.schema, compression=compression)
    data = bytearray(good)
    magic = b"\x28\xb5\x2f\xfd" if compression == "zstd" else b"\x04\x22\x4d\x18"
    at = data.find(magic)
    assert at > 0
    if compression == "zstd":
        data[at + 8:at + 40] = b"\xa5" * 32  # inside the frame's first block
    else:
        flags = data[at + 4]
        block = at + 4 + 2 + (8 if flags & 0x08 else 0) + 1
        data[block:block + 4] = (0x003FFFFF).to_bytes(4, "little")  # a block longer than the frame holds
    with pytest.raises((ValueError, OSError), match="Ipc error|ZSTD|LZ4"):
        read_back(hooks, bytes(data))
    assert_same(read_back(hooks, good), table)


# Hostile streams written by hand: each one gives one error and exports nothing. They are read in a child process,
# where a crash of the consumer shows as a dead child, and every batch that does come out is judged by pyarrow.

MAX = 2**63 - 1


@pytest.fixture(scope="module")
def probe():
    from ipc_probe import Probe
    p = Probe()
    yield p
    p.close()


def schema_message(schema: pa.Schema):
    return ipc_messages([], schema)[0]


def hand_stream(schema: pa.Schema, *messages) -> bytes:
    """The schema as pyarrow writes it, then (RecordBatch | DictionaryBatch, body) pairs encoded by hand."""
    return encapsulate([schema_message(schema)] + [(encode_message(m, len(body)), body) for m, body in messages])


def patched(batches, schema, change, **options) -> bytes:
    """pyarrow's stream with change(index, message) applied to the decoded batch and dictionary messages."""
    out = []
    for i, (header, body) in enumerate(ipc_messages(batches, schema, **options)):
        message, body_length, version = decode_message(header)
        if message is not None:
            change(i, message)
            header = encode_message(message, body_length, version)
        out.append((header, body))
    return encapsulate(out)


def assert_one_error(answer, match=None):
    kinds = [kind for kind, _ in answer["items"]]
    assert kinds == ["error"], answer
    if match:
        assert re.search(match, answer["items"][0][1]), answer


def assert_all_valid(answer):
    for kind, value in answer["items"]:
        if kind == "batch":
            assert value["invalid"] is None and value["invalid_full"] is None, answer


def bool_schema():
    return pa.schema([("b", pa.bool_())])


LENGTH_CASES = {
    # bitmap_bytes(2^63 - 1) wrapped: a 1-byte values buffer passed for 2^63 - 1 booleans
    "bool values": (bool_schema(), RecordBatch(MAX, [(MAX, 0)], [(0, 0), (0, 1)]), 8),
    "bool validity": (bool_schema(), RecordBatch(MAX, [(MAX, 1)], [(0, 1), (0, 1)]), 8),
    # length + 1 overflowed in the offsets check: 16 zero bytes of offsets (copied: at an odd body offset)
    "utf8 offsets": (pa.schema([("s", pa.utf8())]), RecordBatch(MAX, [(MAX, 0)], [(0, 0), (1, 16), (0, 0)]), 24),
    "large utf8 offsets": (pa.schema([("s", pa.large_utf8())]),
                           RecordBatch(MAX, [(MAX, 0)], [(0, 0), (0, 16), (16, 0)]), 16),
    "list offsets": (pa.schema([("l", pa.list_(pa.int8()))]),
                     RecordBatch(MAX, [(MAX, 0), (0, 0)], [(0, 0), (0, 16), (0, 0), (0, 0)]), 16),
    "fixed binary": (pa.schema([("f", pa.binary(16))]), RecordBatch(MAX // 4, [(MAX // 4, 0)], [(0, 0), (0, 8)]), 8),
    "int64": (pa.schema([("i", pa.int64())]), RecordBatch(MAX // 2, [(MAX // 2, 0)], [(0, 0), (0, 8)]), 8),
    # a column longer than its batch
    "column longer than the batch": (pa.schema([("i", pa.int64())]),
                                     RecordBatch(10, [(1000, 0)], [(0, 0), (0, 8000)]), 8000),
}


@pytest.mark.parametrize("case", LENGTH_CASES)
def test_lengths_beyond_the_buffers_are_refused(probe, case):
    schema, batch, body = LENGTH_CASES[case]
    assert_one_error(probe.ipc(hand_stream(schema, (batch, bytes(body)))))


@pytest.mark.parametrize("entries", [[{"key": None, "value": 1}], [None], [{"key": "k", "value": 1}]])
def test_map_entries_and_keys_must_not_be_null(probe, entries):
    # Written as a list of key-value structs, which has the map's layout, under the map's schema: pyarrow aborts
    # the process when it wraps a map whose entries or keys have nulls.
    struct = pa.struct([pa.field("key", pa.string()), pa.field("value", pa.int8())])
    lists = pa.table({"m": pa.array([entries, []], pa.list_(pa.field("entries", struct)))})
    as_map = pa.schema([("m", pa.map_(pa.string(), pa.int8()))])
    messages = ipc_messages(lists.to_batches(), lists.schema)
    answer = probe.ipc(encapsulate([schema_message(as_map)] + messages[1:]))
    if entries[0] and entries[0]["key"]:
        assert_all_valid(answer)
        assert [k for k, _ in answer["items"]] == ["batch"]
    else:
        assert_one_error(answer, "map")


def test_unsigned_dictionary_index_beyond_int64(probe):
    indices = pa.array([0, 2**64 - 1, 0], pa.uint64())
    column = pa.DictionaryArray.from_arrays(indices, ["x", "y"], safe=False)
    schema = pa.schema([("d", column.type)])
    answer = probe.ipc(ipc_bytes([pa.record_batch([column], schema=schema)], schema))
    assert_one_error(answer, "18446744073709551615")
    ok = pa.DictionaryArray.from_arrays(pa.array([0, 1, 1], pa.uint64()), ["x", "y"])
    assert_same(read_back(hooks_module(), ipc_bytes([pa.record_batch([ok], schema=schema)], schema)),
                pa.table({"d": ok}))


def hooks_module():
    return support.load_testing()


def null_count_cases():
    ints = pa.table({"i": pa.array([1, None, 3], pa.int64())})
    structs = pa.table({"s": pa.array([{"a": 1}, {"a": None}, None], pa.struct([("a", pa.int32())]))})
    bools = pa.table({"b": pa.array([True, None, False, None], pa.bool_())})
    lists = pa.table({"l": pa.array([[1], None, []], pa.list_(pa.int8()))})
    dicts = pa.table({"d": pa.array(["a", None, "b"]).dictionary_encode()})
    dict_values = pa.table({"d": pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int8()), pa.array(["a", None]))})
    # table, message index, node index, null count written instead
    return {
        "more nulls than the bitmap": (ints, 1, 0, 2),
        "all null claimed": (ints, 1, 0, 3),
        "struct child": (structs, 1, 1, 2),
        "struct itself": (structs, 1, 0, 2),
        "booleans": (bools, 1, 0, 1),
        "list": (lists, 1, 0, 2),
        "dictionary indices": (dicts, 2, 0, 2),
        "dictionary values": (dict_values, 1, 0, 2),
    }


@pytest.mark.parametrize("case", null_count_cases())
def test_null_count_must_match_the_validity_bitmap(probe, case):
    table, index, node, count = null_count_cases()[case]

    def change(i, message):
        data = message.data if isinstance(message, DictionaryBatch) else message
        if i == index:
            data.nodes[node] = (data.nodes[node][0], count)
    assert_one_error(probe.ipc(patched(table.to_batches(), table.schema, change)), "null")
    assert_all_valid(probe.ipc(patched(table.to_batches(), table.schema, lambda i, m: None)))


# zstd frames by hand: RLE blocks regenerate up to 128 KiB from 4 bytes, the most any zstd input can produce.
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def rle_block(size: int, last: bool, byte: int = 0) -> bytes:
    return (int(last) | 1 << 1 | size << 3).to_bytes(3, "little") + bytes([byte])


def zstd_frame(blocks: bytes, content_size: int | None) -> bytes:
    if content_size is None:
        return ZSTD_MAGIC + b"\x00\x38" + blocks  # no content size; window 128 KiB
    return ZSTD_MAGIC + b"\xe0" + content_size.to_bytes(8, "little") + blocks  # single segment, 8-byte size


def skippable(size: int) -> bytes:
    return (0x184D2A50).to_bytes(4, "little") + size.to_bytes(4, "little") + bytes(size)


def without_content_size(frame: bytes) -> bytes:
    """The same zstd frame with its content size taken out of the header, as a streaming compressor writes it."""
    assert frame[:4] == ZSTD_MAGIC
    fhd = frame[4]
    single = fhd >> 5 & 1
    fcs_size = [1 if single else 0, 2, 4, 8][fhd >> 6]
    did_size = [0, 1, 2, 4][fhd & 3]
    at = 5 + (0 if single else 1)
    size = int.from_bytes(frame[at + did_size:at + did_size + fcs_size], "little")
    size += 256 if fcs_size == 2 else 0
    exponent = max(0, (max(size, 1) - 1).bit_length() - 10)
    window = bytes([exponent << 3])
    return ZSTD_MAGIC + bytes([fhd & 0x07]) + window + frame[at:at + did_size] + frame[at + did_size + fcs_size:]


def compressed_body(*buffers) -> tuple[list, bytes]:
    """Arrow's compressed buffers (an 8-byte uncompressed length, then the frame), each 8-byte aligned."""
    spans, body = [], b""
    for declared, frame in buffers:
        data = declared.to_bytes(8, "little", signed=True) + frame
        spans.append((len(body), len(data)))
        body += data + bytes(-len(data) % 8)
    return spans, body


def strip_content_sizes(table: pa.Table) -> bytes:
    """pyarrow's zstd stream of the table with every frame rewritten without its content size."""
    out = []
    for header, body in ipc_messages(table.to_batches(), table.schema, compression="zstd"):
        message, _, version = decode_message(header)
        if message is None:
            out.append((header, body))
            continue
        pieces = []
        for offset, length in message.buffers:
            declared = int.from_bytes(body[offset:offset + 8], "little", signed=True) if length >= 8 else 0
            frame = body[offset + 8:offset + length]
            pieces.append((declared, without_content_size(frame) if declared > 0 else frame))
        spans, new_body = compressed_body(*pieces)
        message.buffers = [span if length else (span[0], 0) for span, (_, length) in zip(spans, message.buffers)]
        out.append((encode_message(message, len(new_body), version), new_body))
    return encapsulate(out)


def int8_columns(n):
    return pa.schema([(f"c{i}", pa.int8()) for i in range(n)])


def test_zstd_content_size_beyond_what_the_frame_can_hold(probe):
    # 29 bytes declaring 2 GiB: refused before anything is allocated.
    frame = zstd_frame(rle_block(1 << 17, False) * 5, 1 << 31)
    spans, body = compressed_body((1 << 31, frame))
    batch = RecordBatch(1 << 31, [(1 << 31, 0)], [(0, 0), spans[0]], compression=ZSTD)
    answer = probe.ipc(hand_stream(int8_columns(1), (batch, body)))
    assert_one_error(answer, "ZSTD|zstd")
    assert answer["rss_growth_kib"] < 64 << 10, answer


def test_zstd_frames_that_stop_short_commit_only_what_they_wrote(probe):
    # Three frames that may expand to 512 MiB (16 KiB of input) but hold one block of 128 KiB: decompressed side
    # by side, they must not commit 1.5 GiB.
    declared = 512 << 20
    frame = zstd_frame(rle_block(1 << 17, True), declared)
    frame += skippable((16 << 10) - len(frame) - 8)
    spans, body = compressed_body(*[(declared, frame)] * 3)
    batch = RecordBatch(declared, [(declared, 0)] * 3, [b for s in spans for b in ((0, 0), s)], compression=ZSTD)
    answer = probe.ipc(hand_stream(int8_columns(3), (batch, body)))
    assert_one_error(answer, "ZSTD")
    assert answer["rss_growth_kib"] < 256 << 10, answer


def test_zstd_frames_without_content_size(probe):
    # 100,000 int64 zeros in RLE blocks, and pyarrow's own frames with the size taken out of their headers.
    zeros = pa.table({"x": pa.array([0] * 100_000, pa.int64())})
    frame = zstd_frame(rle_block(1 << 17, False) * 6 + rle_block(800_000 - 6 * (1 << 17), True), None)
    assert len(frame) < 64
    spans, body = compressed_body((800_000, frame))
    batch = RecordBatch(100_000, [(100_000, 0)], [(0, 0), spans[0]], compression=ZSTD)
    data = hand_stream(zeros.schema, (batch, body))
    assert pa.ipc.open_stream(data).read_all().equals(zeros)
    assert_same(read_back(hooks_module(), data), zeros)

    table = large_table(20_000).select(["i", "s", "l"])
    stripped = strip_content_sizes(table)
    assert pa.ipc.open_stream(stripped).read_all().equals(table)
    assert_same(read_back(hooks_module(), stripped), table)

    # The decompressed size must be the one declared, in both directions.
    for wrong in (799_999, 800_001):
        spans, body = compressed_body((wrong, frame))
        batch = RecordBatch(100_000, [(100_000, 0)], [(0, 0), spans[0]], compression=ZSTD)
        assert_one_error(probe.ipc(hand_stream(zeros.schema, (batch, body))), "ZSTD")


def delta_value_cases():
    ints = pa.array([1, None, 3], pa.int64())
    return {
        "list": pa.array([[1, 2], None, []], pa.list_(pa.int64())),
        "large list": pa.array([[1], [2, None], []], pa.large_list(pa.int32())),
        "list view": pa.array([[1], None, [2, 3]], pa.list_view(pa.int16())),
        "large list view": pa.array([[1, 2], [], None], pa.large_list_view(pa.int8())),
        "fixed-size list": pa.array([[1, 2], None, [3, None]], pa.list_(pa.int32(), 2)),
        "struct": pa.array([{"a": 1, "b": "x"}, None, {"a": None, "b": "y"}],
                           pa.struct([("a", pa.int32()), ("b", pa.string())])),
        "map": pa.array([[("k", 1)], None, [("l", 2), ("m", None)]], pa.map_(pa.string(), pa.int8())),
        "nested": pa.array([[{"x": [1, None]}], [], None], pa.list_(pa.struct([("x", pa.list_(pa.int32()))]))),
        "string view": pa.array(["short", None, "a string longer than twelve bytes"], pa.string_view()),
        "binary view": pa.array([b"b" * 20, b"", b"c" * 13], pa.binary_view()),
        "sparse union": pa.UnionArray.from_sparse(pa.array([0, 1, 0], pa.int8()),
                                                  [ints, pa.array(["a", "b", "c"])]),
        "dense union": pa.UnionArray.from_dense(pa.array([0, 1, 0], pa.int8()), pa.array([0, 0, 1], pa.int32()),
                                                [ints, pa.array(["a"])]),
        "run-end encoded": pa.RunEndEncodedArray.from_arrays(pa.array([2, 3], pa.int32()), pa.array(["a", None])),
        "decimal": pa.array([1, None, 2], pa.decimal128(10, 2)),
        "fixed binary": pa.array([b"ab", None, b"cd"], pa.binary(2)),
        "fixed binary of width 0": pa.array([b"", None, b""], pa.binary(0)),
        "bool": pa.array([True, None, False]),
        "null": pa.nulls(3),
    }


@pytest.mark.parametrize("case", delta_value_cases())
def test_dictionary_deltas_of_every_value_type(hooks, case):
    first = delta_value_cases()[case]
    second = pa.concat_arrays([first, first.slice(1, 2)])
    schema = pa.schema([("d", pa.dictionary(pa.int32(), first.type))])
    batches = [pa.record_batch([pa.DictionaryArray.from_arrays(pa.array(idx, pa.int32()), values)], schema=schema)
               for idx, values in (([0, 2, None], first), ([4, 3, 1], second), ([0, 4], second))]
    data = ipc_bytes(batches, schema, emit_dictionary_deltas=True)
    kinds = [decode_message(h)[0] for h, _ in ipc_messages(batches, schema, emit_dictionary_deltas=True)]
    assert [m.is_delta for m in kinds if isinstance(m, DictionaryBatch)] == [False, True]
    want = pa.ipc.open_stream(data).read_all()
    got = read_back(hooks, data)
    assert got["d"].to_pylist() == want["d"].to_pylist()
    for chunk in got["d"].chunks:
        chunk.validate(full=True)


def test_delta_after_a_dictionary_whose_children_run_longer(hooks):
    # A struct dictionary of one entry whose child holds two values: the delta's entry must follow the first one,
    # not the child's unused tail.
    values = pa.array([{"a": 10}, {"a": 20}, {"a": 30}], pa.struct([("a", pa.int64())]))
    schema = pa.schema([("d", pa.dictionary(pa.int32(), values.type))])
    batches = [pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0], pa.int32()), values.slice(0, 2))],
                               schema=schema),
               pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([1, 0], pa.int32()), values)], schema=schema)]

    def shorten(i, message):
        if i == 1:  # the first dictionary: its struct says one entry, its child keeps two
            message.data.length = 1
            message.data.nodes[0] = (1, 0)
        if i == 2:
            message.length = 1
        if i == 3:  # the delta adds the third value only
            assert message.is_delta
    data = patched(batches[:1], schema, shorten, emit_dictionary_deltas=True)
    # The delta message of the full stream, appended: it holds [30].
    messages = ipc_messages(batches, schema, emit_dictionary_deltas=True)
    delta, rest = messages[3], messages[4]
    data = data[:-8] + encapsulate([delta, rest])
    got = read_back(hooks, data)
    assert got["d"].to_pylist() == [{"a": 10}, {"a": 30}, {"a": 10}]
    for chunk in got["d"].chunks:
        chunk.validate(full=True)
