"""The IPC reader and the C stream export against streams written by pyarrow: every type, compressed or not,
dictionaries with replacements and deltas, slices, empty batches; and hostile input giving one error."""

import pathlib
import sys

import pyarrow as pa
import pytest

import support

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from fakes.arrow_tables import batches_of, every_type_table, ipc_bytes  # noqa: E402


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


def test_dictionary_replacement_and_delta(hooks):
    schema = pa.schema([("d", pa.dictionary(pa.int16(), pa.string()))])
    b1 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0, 1, None], pa.int16()), ["a", "b"])], schema=schema)
    b2 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([2, 0], pa.int16()), ["a", "b", "c"])], schema=schema)
    b3 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0], pa.int16()), ["z"])], schema=schema)
    for deltas in (False, True):
        data = ipc_bytes([b1, b2], schema, emit_dictionary_deltas=deltas)
        got = read_back(hooks, data)
        assert got["d"].to_pylist() == ["a", "b", None, "c", "a"]
    got = read_back(hooks, ipc_bytes([b1, b3], schema))
    assert got["d"].to_pylist() == ["a", "b", None, "z"]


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
