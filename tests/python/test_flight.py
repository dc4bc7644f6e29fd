"""Result retrieval over Flight against the fake Flight service: round trips of every type through the Arrow C
stream into pyarrow, the poller and fetch worker (growing endpoint lists, migrating partitions, retries and their
pauses, failures as stream items), the C stream's contract and its cancellation."""

import ctypes
import os
import signal
import threading
import time

import pyarrow as pa
import pytest

import support
from flight_support import FlightServer, raw_stream, refuse, stream, trailers
from fakes.arrow_tables import batches_of, every_type_table, ipc_messages

UNAVAILABLE = 14
MIGRATING = "Migrating Partition"
SCALE = 0.01  # every pause of the retry layer and the migration wait, scaled


@pytest.fixture(scope="module")
def hooks():
    return support.load_testing()


@pytest.fixture
def server():
    srv = FlightServer()
    yield srv
    srv.close()


@pytest.fixture(params=["h2", "grpc"])
def transport(request):
    """DoGet over our HTTP/2 client, or over grpc++."""
    return request.param


@pytest.fixture
def scan(hooks, server, transport):
    def run(query_id="q", scale=SCALE):
        return hooks.scan_flight_channel(server.address, query_id, scale, transport)
    return run


# The C stream, driven directly: stickiness and error texts at the interface level.
class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


ArrowSchema._fields_ = [("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_void_p),
                        ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64), ("children", ctypes.c_void_p),
                        ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p),
                        ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                       ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64), ("buffers", ctypes.c_void_p),
                       ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p),
                       ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]
ArrowArrayStream._fields_ = [
    ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))),
    ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))),
    ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))),
    ("private_data", ctypes.c_void_p)]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class CStream:
    """The capsule's stream; the capsule stays with us, so dropping this object releases the stream."""

    def __init__(self, result):
        self.capsule = result.__arrow_c_stream__()
        self.stream = ArrowArrayStream.from_address(_get_pointer(self.capsule, b"arrow_array_stream"))
        schema = ArrowSchema()
        assert self.stream.get_schema(ctypes.byref(self.stream), ctypes.byref(schema)) == 0
        self.schema = pa.Schema._import_from_c(ctypes.addressof(schema))

    def next(self):
        """('batch', RecordBatch) | ('error', text) | ('end', None)"""
        array = ArrowArray()
        rc = self.stream.get_next(ctypes.byref(self.stream), ctypes.byref(array))
        if rc != 0:
            return "error", self.stream.get_last_error(ctypes.byref(self.stream)).decode()
        if not array.release:
            return "end", None
        return "batch", pa.RecordBatch._import_from_c(ctypes.addressof(array), self.schema)

    def items(self, limit=1000):
        out = []
        for _ in range(limit):
            kind, value = self.next()
            if kind == "end":
                return out
            out.append((kind, value))
        raise AssertionError("stream did not end")


def rows(items):
    batches = [v for k, v in items if k == "batch"]
    return pa.Table.from_batches(batches).to_pylist() if batches else []


def errors(items):
    return [v for k, v in items if k == "error"]


def small(n, start=0):
    return pa.table({"x": pa.array(range(start, start + n), pa.int64()), "s": [f"v{i}" for i in range(start, start + n)]})


# Round trips


@pytest.mark.parametrize("compression", [None, "zstd", "lz4"])
def test_every_type_over_several_growing_endpoints(server, scan, compression):
    table = every_type_table(90)
    parts = [table.slice(0, 30), table.slice(30, 0), table.slice(30, 60)]
    server.script("q", table.schema, [dict(tickets=[b"e0"], more=True), dict(tickets=[b"e0", b"e1"], more=True),
                                      dict(tickets=[b"e0", b"e1", b"e2"])])
    for i, part in enumerate(parts):
        server.ticket(f"e{i}".encode(), stream(batches_of(part, 7), table.schema, compression=compression))
    got = pa.RecordBatchReader.from_stream(scan()).read_all()
    assert got.schema.equals(table.schema, check_metadata=True)
    for name in table.column_names:
        assert got[name].equals(table[name]), name


def test_dictionaries_per_stream_with_deltas(server, scan):
    schema = pa.schema([("d", pa.dictionary(pa.int32(), pa.string()))])
    b1 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int32()), ["a", "b"])], schema=schema)
    b2 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([2, None], pa.int32()), ["a", "b", "c"])],
                         schema=schema)
    b3 = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0], pa.int32()), ["other"])], schema=schema)
    server.script("q", schema, [dict(tickets=[b"a", b"b"])])
    server.ticket(b"a", stream([b1, b2], schema, emit_dictionary_deltas=True))
    server.ticket(b"b", stream([b3], schema))
    got = pa.RecordBatchReader.from_stream(scan()).read_all()
    assert got["d"].to_pylist() == ["a", "b", "c", None, "other"]


def test_no_endpoints_gives_the_schema_and_an_empty_stream(server, scan):
    table = small(0)
    server.script("q", table.schema, [dict(tickets=[])])
    got = pa.RecordBatchReader.from_stream(scan()).read_all()
    assert got.schema == table.schema and got.num_rows == 0


def test_calls_carry_no_authorization_and_the_query_descriptor(server, scan):
    server.script("q-id", small(1).schema, [dict(tickets=[b"a"])])
    server.ticket(b"a", stream(small(1).to_batches(), small(1).schema))
    CStream(scan("q-id")).items()
    for call in server.calls():
        assert "authorization" not in call["metadata"], call
    assert [c["method"] for c in server.calls()] == ["PollFlightInfo", "DoGet"]


# The FlightResult object


def test_second_export_fails_and_schema_argument(server, scan):
    server.script("q", small(2).schema, [dict(tickets=[b"a"])])
    server.ticket(b"a", stream(small(2).to_batches(), small(2).schema))
    result = scan()
    with pytest.raises(TypeError, match="schema"):
        result.__arrow_c_stream__("not a capsule")
    capsule_arg = pa.schema([("x", pa.int8())]).__arrow_c_schema__()
    capsule = result.__arrow_c_stream__(schema=capsule_arg)
    with pytest.raises(RuntimeError, match="^__arrow_c_stream called more than once on FlightResult$"):
        result.__arrow_c_stream__()

    class Holder:
        def __arrow_c_stream__(self, schema=None):
            return capsule
    assert pa.RecordBatchReader.from_stream(Holder()).read_all().equals(small(2))
    assert type(result).__name__ == "FlightResult" and type(result).__doc__ is None
    assert result.__arrow_c_stream__.__text_signature__ == "($self, schema=None)"
    with pytest.raises(TypeError):
        type(result)()


def test_end_is_sticky_and_errors_are_not(server, scan):
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"bad", b"good"])])
    server.ticket(b"bad", stream([], schema, end=(13, "broken")))
    server.ticket(b"good", stream(small(3).to_batches(), schema))
    s = CStream(scan())
    kind, text = s.next()
    assert kind == "error" and text == "Io error: Error calling gRPC endpoint, Internal error, broken"
    assert s.next()[0] == "batch"
    assert [s.next()[0] for _ in range(3)] == ["end", "end", "end"]


# Migrating partitions and retries


@pytest.mark.parametrize("ordered,order", [(True, ["a", "b"]), (False, ["b", "a"])])
def test_migrating_partition_refused_before_headers(server, scan, ordered, order):
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a", b"b"])], ordered=ordered)
    # Six refusals use up the retry layer's attempts; the seventh attempt (after the worker's put-back) answers.
    server.ticket(b"a", *[refuse(UNAVAILABLE, MIGRATING)] * 6, stream(small(2, 100).to_batches(), schema))
    server.ticket(b"b", stream(small(2, 200).to_batches(), schema))
    items = CStream(scan()).items()
    assert errors(items) == []
    starts = {"a": 100, "b": 200}
    assert [r["x"] for r in rows(items)] == [starts[k] + i for k in order for i in range(2)]
    assert len([c for c in server.calls("DoGet")]) == 8


@pytest.mark.parametrize("data_first", [False, True])
def test_migrating_partition_in_trailers_is_one_error_item(server, scan, data_first):
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a", b"b"])])
    server.ticket(b"a", stream(small(2).to_batches(), schema, end=(UNAVAILABLE, MIGRATING)) if data_first
                  else trailers(UNAVAILABLE, MIGRATING))
    server.ticket(b"b", stream(small(1, 50).to_batches(), schema))
    items = CStream(scan()).items()
    assert errors(items) == [f"Io error: Error calling gRPC endpoint, The service is currently unavailable, {MIGRATING}"]
    assert [k for k, _ in items][-1] == "batch" and rows(items)[-1]["x"] == 50
    assert len(server.calls("DoGet")) == 2  # no retry of the trailers answer


RETRY_CASES = {
    # answers of ticket "a", DoGet attempts, rows from "a", error texts, whether "b" is still fetched
    "unavailable-then-ok": ([refuse(UNAVAILABLE, "busy")], 2, True, [], True),
    "unavailable-then-not-found": ([refuse(UNAVAILABLE, "busy"), refuse(5, "gone")], 2, False,
                                   ["Io error: Error calling gRPC endpoint, Some requested entity was not found, gone"],
                                   False),
    "always-unavailable": ([refuse(UNAVAILABLE, "busy")] * 6, 6, False,
                           ["Io error: Error calling gRPC endpoint, The service is currently unavailable, busy"], False),
    "unavailable-in-trailers": ([trailers(UNAVAILABLE, "busy")], 2, True, [], True),
    # A stream whose first message came alone is never sent again. (Trailers that arrive together with the first
    # message are judged like a short answer's, so they come late here.)
    "unavailable-after-a-message": ([stream([], small(1).schema, end=(UNAVAILABLE, "busy"), delay_end=0.5)],
                                    1, False,
                                    ["Io error: Error calling gRPC endpoint, The service is currently unavailable, busy"],
                                    True),
}


@pytest.mark.parametrize("case", RETRY_CASES)
def test_retry_layer(server, scan, case):
    answers, attempts, a_rows, errs, b_fetched = RETRY_CASES[case]
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a", b"b"])])
    ok = stream(small(2).to_batches(), schema)
    server.ticket(b"a", *answers, ok)
    server.ticket(b"b", stream(small(1, 90).to_batches(), schema))
    items = CStream(scan()).items()
    assert errors(items) == errs
    calls = [c for c in server.calls("DoGet") if c["request"] == server_ticket(b"a")]
    assert len(calls) == attempts
    xs = [r["x"] for r in rows(items)]
    assert (0 in xs) == a_rows and (90 in xs) == b_fetched


def server_ticket(ticket: bytes) -> str:
    import base64
    return base64.b64encode(b"\x0a" + bytes([len(ticket)]) + ticket).decode()


def test_retry_pauses_double_with_jitter(hooks, server, transport):
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a"])])
    server.ticket(b"a", refuse(UNAVAILABLE, "busy"))
    scale = 0.02
    CStream(hooks.scan_flight_channel(server.address, "q", scale, transport)).items()
    starts = [c["started"] for c in server.command(op="calls_timed")["calls"] if c["method"] == "DoGet"]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    assert len(gaps) == 5
    for i, gap in enumerate(gaps):
        want = (2 ** i) * scale
        assert want * 0.95 <= gap <= want * 1.05 + 0.5, (i, gap)


# Failures as one item


def test_stream_schema_mismatch_is_one_error(server, scan):
    schema = small(1).schema
    other = pa.table({"x": pa.array([1.5]), "s": ["a"]})
    server.script("q", schema, [dict(tickets=[b"a", b"b"])])
    server.ticket(b"a", stream(other.to_batches(), other.schema))
    server.ticket(b"b", stream(small(1, 7).to_batches(), schema))
    items = CStream(scan()).items()
    [err] = errors(items)
    assert err.startswith("Ipc error: ") and "schema" in err
    assert [r["x"] for r in rows(items)] == [7]


def test_corrupt_body_is_one_error(server, scan):
    table = small(4)
    messages = ipc_messages(table.to_batches(), table.schema)
    header, body = messages[-1]
    corrupt = [messages[0], (header, b"\xff" * len(body))]
    server.script("q", table.schema, [dict(tickets=[b"a", b"b"])])
    server.ticket(b"a", raw_stream(corrupt))
    server.ticket(b"b", stream(small(1, 3).to_batches(), table.schema))
    items = CStream(scan()).items()
    [err] = errors(items)
    assert err.startswith("Ipc error: ")
    assert [r["x"] for r in rows(items)] == [3]


def test_corrupt_batch_mid_stream_ends_that_stream_only(server, scan):
    # The reader decodes what the stream already delivered beyond the corrupt batch: none of it may surface, the
    # call is cancelled, and the next endpoint still comes whole.
    table = small(200)
    messages = ipc_messages(batches_of(table, 1), table.schema)
    header, body = messages[3]
    corrupt = messages[:3] + [(header, b"\xff" * len(body))] + messages[4:]
    server.script("q", table.schema, [dict(tickets=[b"a", b"b"])])
    server.ticket(b"a", raw_stream(corrupt, delay_each=0.02))
    server.ticket(b"b", stream(small(2, 500).to_batches(), table.schema))
    s = CStream(scan())
    items = [s.next(), s.next()]
    time.sleep(0.5)  # the corrupt batch and the ones after it wait in the channel
    items += s.items()
    [err] = errors(items)
    assert err.startswith("Ipc error: ")
    assert [k for k, _ in items].index("error") == 2
    assert [r["x"] for r in rows(items)] == [0, 1, 500, 501]
    assert server.wait_done("DoGet", count=2, timeout=20)
    first = [c for c in server.calls() if c["method"] == "DoGet"][0]
    assert first["cancelled"] and first["sent"] < len(corrupt), first


def test_corrupt_batch_cancels_a_stream_that_has_stalled(server, scan):
    # The failed stream's next message is a second away: the next endpoint must not wait for it.
    table = small(3)
    messages = ipc_messages(batches_of(table, 1), table.schema)
    header, body = messages[1]
    corrupt = [messages[0], (header, b"\xff" * len(body))] + messages[2:]
    server.script("q", table.schema, [dict(tickets=[b"a", b"b"])])
    server.ticket(b"a", raw_stream(corrupt, delay_each=1.0))
    server.ticket(b"b", stream(small(1, 500).to_batches(), table.schema))
    s = CStream(scan())
    assert s.next()[0] == "error"
    started = time.monotonic()
    assert [r["x"] for r in rows(s.items())] == [500]
    assert time.monotonic() - started < 0.7


@pytest.mark.parametrize("corrupt", [None, 11, "dropped"], ids=["whole", "corrupt", "dropped"])
def test_batches_decoded_ahead_come_in_stream_order(server, scan, corrupt):
    # Compressed batches big enough to be decoded on other threads, all arrived before the reader starts, with a
    # dictionary replaced halfway: every batch comes in its place with the dictionary it arrived with, and a
    # corrupt one is the one error after the batches before it. A reader dropped while batches are being decoded
    # for it cancels the call and leaves the decoding threads nothing of it to touch.
    schema = pa.schema([("x", pa.int64()), ("d", pa.dictionary(pa.int32(), pa.string()))])
    n = 20000

    def batch(i):
        words = ["a", "b", "c"] if i < 10 else ["p", "q", "r"]
        indices = pa.array([(i + k) % 3 for k in range(n)], pa.int32())
        return pa.record_batch([pa.array(range(i * n, (i + 1) * n), pa.int64()),
                                pa.DictionaryArray.from_arrays(indices, words)], schema=schema)

    batches = [batch(i) for i in range(24)]
    messages = ipc_messages(batches, schema, compression="zstd")
    # The schema, a dictionary, ten batches, the replacing dictionary, fourteen batches.
    assert len(messages) == 27
    good = batches
    if isinstance(corrupt, int):
        header, body = messages[corrupt + 3]
        messages[corrupt + 3] = (header, b"\xff" * len(body))
        good = batches[:corrupt]
    server.script("q", schema, [dict(tickets=[b"a"])])
    server.ticket(b"a", raw_stream(messages))
    s = CStream(scan())
    time.sleep(0.5)
    if corrupt == "dropped":
        assert [s.next()[0] for _ in range(3)] == ["batch"] * 3
        del s
        assert server.wait_done("DoGet", timeout=20)
        return
    items = s.items()
    if corrupt is not None:
        assert [k for k, _ in items] == ["batch"] * len(good) + ["error"]
        assert errors(items)[0].startswith("Ipc error: ")
    assert rows(items) == pa.Table.from_batches(good).to_pylist()


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def corrupt_stream(table):
    header, body = ipc_messages(table.to_batches(), table.schema)[1]
    return raw_stream([ipc_messages([], table.schema)[0], (header, b"\xff" * len(body))])


def status_error(code_text, message):
    return f"Io error: Error calling gRPC endpoint, {code_text}, {message}"


# the end of "a" (after six batches), the answers of "b", the kinds of the items after a's first batch, their rows,
# the beginnings of the error texts, the DoGet tickets in the order asked for
NEXT_ENDPOINT_CASES = {
    "next refused": (None, [refuse(5, "gone")], ["batch"] * 5 + ["error"], [1, 2, 3, 4, 5],
                     [status_error("Some requested entity was not found", "gone")], "ab"),
    "next migrating, then ok": (None, [refuse(UNAVAILABLE, MIGRATING)] * 6 + [stream(small(1, 50).to_batches(),
                                                                                       small(1).schema)],
                                ["batch"] * 7, [1, 2, 3, 4, 5, 50, 90], [], "a" + "b" * 7 + "c"),
    "current ends in error": ((13, "broken"), [stream(small(1, 50).to_batches(), small(1).schema)],
                              ["batch"] * 5 + ["error"] + ["batch"] * 2, [1, 2, 3, 4, 5, 50, 90],
                              [status_error("Internal error", "broken")], "abc"),
    "next corrupt": (None, [corrupt_stream(small(1, 50))], ["batch"] * 5 + ["error", "batch"], [1, 2, 3, 4, 5, 90],
                     ["Ipc error: "], "abc"),
}


@pytest.mark.parametrize("case", NEXT_ENDPOINT_CASES)
def test_next_endpoint_asked_for_while_the_current_one_is_read(server, scan, transport, case):
    # Over HTTP/2 "b" is asked for once "a" has ended on the wire, while the consumer still holds a's first batch;
    # whatever "b" answers comes after every item of "a", and a refused "b" leaves "c" unfetched (the poller has
    # finished).
    a_end, b_answers, kinds, xs, errs, asked = NEXT_ENDPOINT_CASES[case]
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a", b"b", b"c"])], ordered=True)
    server.ticket(b"a", stream(batches_of(small(6), 1), schema, end=a_end))
    server.ticket(b"b", *b_answers)
    server.ticket(b"c", stream(small(1, 90).to_batches(), schema))
    s = CStream(scan())
    kind, first = s.next()
    assert kind == "batch" and first.column(0).to_pylist() == [0]
    if transport == "h2":
        assert wait_for(lambda: len(server.calls("DoGet")) >= 2)
    items = s.items()
    assert [k for k, _ in items] == kinds
    assert [r["x"] for r in rows(items)] == xs
    got = errors(items)
    assert len(got) == len(errs) and all(g.startswith(e) for g, e in zip(got, errs)), got
    assert [c["request"] for c in server.calls("DoGet")] == [server_ticket(t.encode()) for t in asked]


def test_dropping_the_reader_with_the_next_endpoint_open_cancels_it(server, scan, transport):
    # Over HTTP/2 the reader is dropped while it still holds a's first batch and "b" is already streaming; over
    # grpc++ once b's first batch has come. Either way the open call is cancelled and nothing more is asked for.
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a", b"b", b"c"])])
    server.ticket(b"a", stream(batches_of(small(4), 1), schema))
    server.ticket(b"b", stream(batches_of(small(100, 100), 1), schema, delay_each=0.05))
    server.ticket(b"c", stream(small(1, 900).to_batches(), schema))
    s = CStream(scan())
    seen = [s.next()]
    if transport == "h2":
        assert wait_for(lambda: any(c["sent"] for c in server.calls("DoGet")[1:]))
    else:
        while seen[-1][0] == "batch" and seen[-1][1].column(0).to_pylist() != [100]:
            seen.append(s.next())
    assert [k for k, _ in seen] == ["batch"] * len(seen)
    del s
    assert server.wait_done("DoGet", count=2, timeout=20)
    calls = server.calls("DoGet")
    assert [(c["request"], c["cancelled"]) for c in calls] == [(server_ticket(b"a"), False),
                                                               (server_ticket(b"b"), True)]
    time.sleep(0.3)
    assert len(server.calls("DoGet")) == 2


def test_later_poll_failure_is_one_error_and_announced_endpoints_still_come(server, scan):
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a"], more=True), dict(error=[13, "poll broke"])])
    server.ticket(b"a", stream(small(2).to_batches(), schema))
    items = CStream(scan()).items()
    assert errors(items) == ["Io error: Error calling gRPC endpoint, Internal error, poll broke"]
    assert [r["x"] for r in rows(items)] == [0, 1]


def test_first_poll_without_info(server, scan):
    server.script("q", small(1).schema, [dict(no_info=True)])
    with pytest.raises(ValueError, match="^Protocol error: PollInfo.info missing$"):
        scan()


def test_first_poll_failure_raises_the_status(server, scan):
    server.script("q", small(1).schema, [dict(error=[7, "denied"])])
    with pytest.raises(RuntimeError, match="denied"):
        scan()


# Interrupts and cancellation


def test_ctrl_c_while_waiting_is_an_external_error(server, scan):
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[], more=True), dict(tickets=[b"a"], delay=30)])
    s = CStream(scan())
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        kind, text = s.next()
    finally:
        timer.cancel()
    assert kind == "error" and text.startswith("External error: ") and "KeyboardInterrupt" in text


def test_dropping_the_stream_cancels_both_tasks(server, scan):
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a"], more=True), dict(tickets=[b"a", b"b"], delay=30)])
    server.ticket(b"a", stream([small(1, i) for i in range(200)] and batches_of(small(200), 1), schema,
                               delay_each=0.01))
    s = CStream(scan())
    assert s.next()[0] == "batch"
    del s
    assert server.wait_done("PollFlightInfo", count=2, timeout=20)
    assert server.wait_done("DoGet", count=1, timeout=20)
    calls = server.calls()
    summary = [(c["method"], c["cancelled"], c["sent"], c["answered"], c["ended"]) for c in calls]
    assert ("DoGet", True) in [s[:2] for s in summary], summary
    assert ("PollFlightInfo", True) in [s[:2] for s in summary], summary
    time.sleep(0.3)
    assert len(server.calls()) == len(calls)


def test_dropping_an_unexported_result_cancels_both_tasks(server, scan):
    schema = small(1).schema
    server.script("q", schema, [dict(tickets=[b"a"], more=True), dict(tickets=[b"a"], delay=30)])
    server.ticket(b"a", stream(batches_of(small(100), 1), schema, delay_each=0.01))
    result = scan()
    time.sleep(0.2)
    del result
    assert server.wait_done("PollFlightInfo", count=2, timeout=20)
    assert server.wait_done("DoGet", count=1, timeout=20)
