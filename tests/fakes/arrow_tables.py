"""Tables of every Arrow type, written by pyarrow, for the Flight fake and the reader tests."""

import datetime
import decimal

import pyarrow as pa


def _nested_columns(n: int) -> dict:
    ints = pa.array([i if i % 5 else None for i in range(n)], pa.int32())
    lists = pa.array([[j for j in range(i % 4)] if i % 7 else None for i in range(n)], pa.list_(pa.int64()))
    return {
        "list": lists,
        "large_list": pa.array(lists.to_pylist(), pa.large_list(pa.int64())),
        "list_view": pa.array(lists.to_pylist(), pa.list_view(pa.int16())),
        "large_list_view": pa.array(lists.to_pylist(), pa.large_list_view(pa.int16())),
        "fixed_list": pa.array([[i % 100, i % 100 + 1] if i % 3 else None for i in range(n)], pa.list_(pa.int8(), 2)),
        "struct": pa.StructArray.from_arrays(
            [ints, pa.array([f"s{i}" for i in range(n)])], names=["a", "b"],
            mask=pa.array([i % 6 == 0 for i in range(n)], pa.bool_())),
        "map": pa.array([[(f"k{j}", j) for j in range(i % 3)] if i % 4 else None for i in range(n)],
                        pa.map_(pa.string(), pa.int32())),
        "nested": pa.array([[{"x": [i, None], "y": {"z": "t"}}] if i % 2 else [] for i in range(n)],
                           pa.list_(pa.struct([("x", pa.list_(pa.int32())), ("y", pa.struct([("z", pa.string())]))]))),
        "sparse_union": pa.UnionArray.from_sparse(
            pa.array([i % 2 for i in range(n)], pa.int8()),
            [pa.array(range(n), pa.int64()), pa.array([f"u{i}" for i in range(n)])], ["i", "s"]),
        "dense_union": pa.UnionArray.from_dense(
            pa.array([5 if i % 2 == 0 else 9 for i in range(n)], pa.int8()),
            pa.array([i // 2 for i in range(n)], pa.int32()),
            [pa.array(range((n + 1) // 2), pa.float64()), pa.array([b"x" * (i % 3) for i in range(n // 2)])],
            ["f", "b"], [5, 9]),
        "ree": pa.RunEndEncodedArray.from_arrays(
            pa.array([min(k * 3, n) for k in range(1, (n + 2) // 3 + 1)], pa.int32()),
            pa.array([f"run{k}" if k % 2 else None for k in range((n + 2) // 3)])) if n else
        pa.array([], pa.run_end_encoded(pa.int32(), pa.string())),
    }


def every_type_table(n: int = 40) -> pa.Table:
    """One column per type the format defines, with nulls, at n rows."""
    def nulls(values, type_):
        return pa.array([v if i % 3 else None for i, v in enumerate(values)], type_)

    r = range(n)
    base = datetime.datetime(2024, 1, 2, 3, 4, 5, 678901)
    strings = [("é" * (i % 5)) + str(i) * (i % 20) for i in r]
    cols = {
        "null": pa.nulls(n),
        "bool": nulls([i % 2 == 0 for i in r], pa.bool_()),
        "i8": nulls([i % 200 - 100 for i in r], pa.int8()),
        "u8": nulls([i % 256 for i in r], pa.uint8()),
        "i16": nulls([i * 300 % 30000 for i in r], pa.int16()),
        "u16": nulls([i * 3 for i in r], pa.uint16()),
        "i32": nulls([i * 70000 for i in r], pa.int32()),
        "u32": nulls([i for i in r], pa.uint32()),
        "i64": nulls([i * 2**40 for i in r], pa.int64()),
        "u64": nulls([2**63 + i for i in r], pa.uint64()),
        "f16": pa.array([None if i % 3 == 0 else float(i) / 2 for i in r], pa.float16()) if n else pa.array([], pa.float16()),
        "f32": nulls([i / 3 for i in r], pa.float32()),
        "f64": nulls([i / 7 for i in r], pa.float64()),
        "dec32": nulls([decimal.Decimal(i) / 100 for i in r], pa.decimal32(7, 2)),
        "dec64": nulls([decimal.Decimal(i) / 100 for i in r], pa.decimal64(12, 2)),
        "dec128": nulls([decimal.Decimal(i) * 10**20 for i in r], pa.decimal128(38, 0)),
        "dec256": nulls([decimal.Decimal(-i) / 10**30 for i in r], pa.decimal256(60, 40)),
        "date32": nulls([datetime.date(2020, 1, 1) + datetime.timedelta(days=i) for i in r], pa.date32()),
        "date64": nulls([datetime.date(2020, 1, 1) + datetime.timedelta(days=i) for i in r], pa.date64()),
        "time32s": nulls([i for i in r], pa.time32("s")),
        "time32ms": nulls([i for i in r], pa.time32("ms")),
        "time64us": nulls([i for i in r], pa.time64("us")),
        "time64ns": nulls([i * 1000 for i in r], pa.time64("ns")),
        "ts_s": nulls([base + datetime.timedelta(seconds=i) for i in r], pa.timestamp("s")),
        "ts_ms_tz": nulls([base for _ in r], pa.timestamp("ms", tz="Europe/Paris")),
        "ts_us_utc": nulls([base for _ in r], pa.timestamp("us", tz="UTC")),
        "ts_ns": nulls([base for _ in r], pa.timestamp("ns")),
        "dur_s": nulls([i for i in r], pa.duration("s")),
        "dur_ns": nulls([i for i in r], pa.duration("ns")),
        "month_interval": nulls([pa.MonthDayNano([i, -i, i * 1000]) for i in r], pa.month_day_nano_interval()),
        "binary": nulls([bytes([i % 256]) * (i % 9) for i in r], pa.binary()),
        "string": nulls(strings, pa.string()),
        "large_binary": nulls([b"L" * (i % 4) for i in r], pa.large_binary()),
        "large_string": nulls(strings, pa.large_string()),
        "binary_view": nulls([b"v" * (i % 30) for i in r], pa.binary_view()),
        "string_view": nulls(strings, pa.string_view()),
        "fixed_binary": nulls([bytes([i % 256]) * 3 for i in r], pa.binary(3)),
        "dict_string": pa.array([f"cat{i % 4}" if i % 5 else None for i in r], pa.string()).dictionary_encode(),
        "dict_int": pa.DictionaryArray.from_arrays(
            pa.array([i % 3 for i in r], pa.int8()), pa.array([10, 20, 30], pa.int64()), ordered=True),
    }
    cols.update(_nested_columns(n))
    schema_meta = {b"origin": b"tests", b"rows": str(n).encode()}
    table = pa.table(cols).replace_schema_metadata(schema_meta)
    field = table.schema.field("i32").with_metadata({b"unit": b"widgets"})
    return table.set_column(table.schema.get_field_index("i32"), field, table["i32"])


def batches_of(table: pa.Table, max_rows: int) -> list:
    """The table's batches; one empty batch for an empty table."""
    batches = table.to_batches(max_chunksize=max_rows)
    if not batches:
        batches = [pa.record_batch([c.chunks[0] for c in table.columns], schema=table.schema)]
    return batches


def ipc_bytes(batches, schema: pa.Schema, compression=None, **options) -> bytes:
    sink = pa.BufferOutputStream()
    opts = pa.ipc.IpcWriteOptions(compression=compression, **options)
    with pa.ipc.new_stream(sink, schema, options=opts) as writer:
        for b in batches:
            writer.write_batch(b)
    return sink.getvalue().to_pybytes()


def schema_ipc(schema: pa.Schema) -> bytes:
    """The schema in IPC form: continuation marker, length, Message."""
    return schema.serialize().to_pybytes()


def ipc_messages(batches, schema: pa.Schema, **options) -> list[tuple[bytes, bytes]]:
    """The (data_header, data_body) pairs of the IPC stream pyarrow writes for the batches."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema, options=pa.ipc.IpcWriteOptions(**options)) as writer:
        for b in batches:
            writer.write_batch(b)
    reader = pa.ipc.MessageReader.open_stream(sink.getvalue())
    out = []
    for message in reader:
        body = message.body.to_pybytes() if message.body is not None else b""
        out.append((message.metadata.to_pybytes(), body))
    return out
