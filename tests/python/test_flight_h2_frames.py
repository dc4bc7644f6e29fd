"""DoGet on our HTTP/2 client against a server scripted frame by frame (tests/fakes/h2_flight.py): how the retry
layer judges an answer from its frames (trailers-only, trailers first, a message and its trailers in one read),
resets, GOAWAY, lying length prefixes, a peer that stops reading, the read-ahead bound and the reset on drop.
Every case ends in items or a retry, never in a hang."""

import gc
import struct
import time

import pyarrow as pa
import pytest

import support
from test_flight import CStream, errors, rows, wait_for
from fakes.arrow_tables import batches_of, ipc_messages  # noqa: E402  (test_flight puts tests/ on the path)
from fakes.flight_wire import flight_data  # noqa: E402
from fakes.h2_flight import H2FlightServer, grpc_frame  # noqa: E402

SCALE = 0.01
UNAVAILABLE = 14
MIGRATING = "Migrating Partition"
TABLE = pa.table({"x": pa.array(range(4), pa.int64())})
SCHEMA, *BATCHES = [flight_data(h, b) for h, b in ipc_messages(TABLE.to_batches(), TABLE.schema)]
OK = [[("headers",), ("message", SCHEMA), *[("message", b) for b in BATCHES], ("trailers", 0, "")]]
NEXT = pa.table({"x": pa.array([90], pa.int64())})
NEXT_STREAM = [[("headers",), *[("message", flight_data(h, b)) for h, b in ipc_messages(NEXT.to_batches(),
                                                                                           NEXT.schema)],
                ("trailers", 0, "")]]


@pytest.fixture(scope="module")
def hooks():
    return support.load_testing()


@pytest.fixture
def server():
    srv = H2FlightServer()
    yield srv
    srv.close()


def fetch(hooks, server, tickets, keepalive=0.0):
    return CStream(hooks.flight_from_tickets(server.address, TABLE.schema.serialize().to_pybytes(), tickets, SCALE,
                                             keepalive))


def status_text(code_text, message):
    return f"Io error: Error calling gRPC endpoint, {code_text}, {message}"


# answers of ticket "a" (one list of steps per attempt; the last repeats), DoGet attempts of "a", whether "a"'s rows
# arrive, the error items
CASES = {
    "trailers-only unavailable, then ok": ([[("trailers_only", UNAVAILABLE, "busy")], *OK], 2, True, []),
    "always trailers-only unavailable": ([[("trailers_only", UNAVAILABLE, "busy")]], 6, False,
                                         [status_text("The service is currently unavailable", "busy")]),
    "trailers first after headers": ([[("headers",), ("sleep", 0.05), ("trailers", UNAVAILABLE, "busy")], *OK], 2,
                                     True, []),
    # The trailer peek sees the status right behind the first message, in the same read: nothing was handed on yet.
    "message then unavailable at once": ([[("headers",), ("message", SCHEMA), ("trailers", UNAVAILABLE, "busy")],
                                          *OK], 2, True, []),
    "message then unavailable later": ([[("headers",), ("message", SCHEMA), ("sleep", 0.3),
                                         ("trailers", UNAVAILABLE, "busy")], *OK], 1, False,
                                       [status_text("The service is currently unavailable", "busy")]),
    "message then migrating at once": ([[("headers",), ("message", SCHEMA), ("trailers", UNAVAILABLE, MIGRATING)],
                                        *OK], 1, False,
                                       [status_text("The service is currently unavailable", MIGRATING)]),
    "refused stream, then ok": ([[("rst", 7)], *OK], 2, True, []),  # REFUSED_STREAM before any headers
    "reset after a message": ([[("headers",), ("message", SCHEMA), ("sleep", 0.1), ("rst", 2)], *OK], 1, False,
                              [status_text("Internal error", "Stream reset with HTTP/2 error code 2")]),
    "goaway before headers, then ok": ([[("goaway", -1)], *OK], 2, True, []),
    "goaway mid-stream": ([[("headers",), ("message", SCHEMA), ("message", BATCHES[0]), ("sleep", 0.1),
                            ("goaway", 0)], *OK], 1, True,
                          [status_text("The service is currently unavailable", "")]),  # closed or reset
    "length prefix longer than the message": (
        [[("headers",), ("message", SCHEMA), ("raw", b"\x00" + struct.pack(">I", 1000) + b"short"),
          ("trailers", 0, "")]], 1, False, [status_text("Internal error", "the stream ended inside a message")]),
    "compressed flag without an encoding": ([[("headers",), ("raw", b"\x01" + struct.pack(">I", 3) + b"abc"),
                                              ("sleep", 0.2), ("trailers", 0, "")]], 1, False,
                                            [status_text("Internal error",
                                                         "compressed gRPC message without a grpc-encoding")]),
}


@pytest.mark.parametrize("case", CASES)
def test_answers_judged_from_frames(hooks, server, case):
    answers, attempts, a_rows, errs = CASES[case]
    server.ticket(b"a", *answers)
    server.ticket(b"b", *NEXT_STREAM)
    items = fetch(hooks, server, [b"a", b"b"]).items()
    got = errors(items)
    assert len(got) == len(errs) and all(g.startswith(e) for g, e in zip(got, errs)), got
    assert len([c for c in server.calls if c.ticket == b"a"]) == attempts
    xs = [r["x"] for r in rows(items)]
    assert (xs[:1] == [0]) == a_rows, xs
    # The next endpoint follows an error in the stream, not a refused DoGet (the worker waits for more endpoints).
    assert (90 in xs) == (attempts == 1 or a_rows), xs


HTML = b"<html><body><h1>503 Service Unavailable</h1></body></html>"
BODY = [("headers",), ("message", SCHEMA), *[("message", b) for b in BATCHES]]
UNAVAILABLE_TEXT = "The service is currently unavailable"

# answers of ticket "a", DoGet attempts of "a", whether "a"'s rows arrive, the error items, whether "b" follows
STATUS_CASES = {
    # A proxy's or balancer's answer is mapped from its HTTP status as gRPC maps it, and its body is not read.
    "a balancer's 503 page, then ok": ([[("http", 503, "text/html", HTML)], *OK], 2, True, [], True),
    "a balancer's 503 page every time": ([[("http", 503, "text/html", HTML)]], 6, False,
                                         [status_text(UNAVAILABLE_TEXT, "Received http2 header with status: 503")],
                                         False),
    "429 without a body, then ok": ([[("http", 429, None, b"")], *OK], 2, True, [], True),
    "404": ([[("http", 404, "text/plain", b"not found")]], 1, False,
            [status_text("Operation is not implemented or not supported", "Received http2 header with status: 404")],
            False),
    "401": ([[("http", 401, None, b"")]], 1, False,
            [status_text("The request does not have valid authentication credentials",
                         "Received http2 header with status: 401")], False),
    "400": ([[("http", 400, "text/html", HTML)]], 1, False,
            [status_text("Internal error", "Received http2 header with status: 400")], False),
    "500": ([[("http", 500, "text/html", HTML)]], 1, False,
            [status_text("Unknown error", "Received http2 header with status: 500")], False),
    "200 with an HTML page": ([[("http", 200, "text/html", HTML)]], 1, False,
                              [status_text("Unknown error",
                                           "Received http2 header with status: 200 and content-type: text/html")],
                              False),
    "a gRPC status wins over the HTTP status": (
        [[("http", 503, None, b"", [("grpc-status", "5"), ("grpc-message", "gone")])]], 1, False,
        [status_text("Some requested entity was not found", "gone")], False),
    # A call's status is its trailers': one grpc-status there, whatever the response headers said.
    "status only in the response headers": ([[("headers", [("grpc-status", "0")]), *BODY[1:],
                                              ("trailer_fields", [("x-other", "1")])]], 1, True,
                                            [status_text("Unknown error", "missing grpc-status")], True),
    "grpc-status twice in the trailers": ([[*BODY, ("trailer_fields", [("grpc-status", "0"), ("grpc-status", "13")])]],
                                          1, True, [status_text("Internal error",
                                                                "the answer carries more than one grpc-status")],
                                          True),
    # The message is percent-decoded and reaches the consumer whole; a NUL cannot cross the C stream's error text.
    "a message holding a NUL": ([[*BODY, ("trailers", 13, "a%00b%41")]], 1, True,
                                [status_text("Internal error", "a\ufffdbA")], True),
    "an error status in the trailers": ([[*BODY, ("trailers", 9, "not now")]], 1, True,
                                        [status_text("The system is not in a state required for the operation's "
                                                     "execution", "not now")], True),
}


@pytest.mark.parametrize("case", STATUS_CASES)
def test_status_of_answers_that_are_not_plain_grpc(hooks, server, case):
    answers, attempts, a_rows, errs, b_follows = STATUS_CASES[case]
    server.ticket(b"a", *answers)
    server.ticket(b"b", *NEXT_STREAM)
    items = fetch(hooks, server, [b"a", b"b"]).items()
    xs = [r["x"] for r in rows(items)]
    assert errors(items) == errs, items
    assert len([c for c in server.calls if c.ticket == b"a"]) == attempts
    assert (xs[:1] == [0]) == a_rows, xs
    assert (90 in xs) == b_follows, xs


def test_a_message_larger_than_the_read_ahead_arrives(hooks, server):
    # Its bytes pass the read-ahead while the consumer waits for it with nothing else queued.
    big = pa.table({"x": pa.array(range(3 << 20), pa.int64())})  # 24 MiB
    header, body = ipc_messages(big.to_batches(), big.schema)[1]
    message = grpc_frame(flight_data(header, body))
    server.ticket(b"a", [("headers",), ("message", SCHEMA), ("pour", message, len(message), 30), ("trailers", 0, "")])
    items = fetch(hooks, server, [b"a"]).items()
    assert errors(items) == []
    assert sum(v.num_rows for k, v in items if k == "batch") == 3 << 20


def test_concurrent_first_fetches_share_one_connection(hooks, server):
    server.ticket(b"a", *OK)
    results = hooks.flight_from_tickets(server.address, TABLE.schema.serialize().to_pybytes(), [b"a"], SCALE, 0.0, 8)
    for result in results:
        assert [r["x"] for r in rows(CStream(result).items())] == [0, 1, 2, 3]
    assert len(server.calls) == 8
    assert server.connections == 1


def test_length_prefix_shorter_than_the_message_is_one_error(hooks, server):
    lying = b"\x00" + struct.pack(">I", 2) + BATCHES[0]
    server.ticket(b"a", [("headers",), ("message", SCHEMA), ("raw", lying), ("sleep", 0.1), ("trailers", 0, "")])
    server.ticket(b"b", *NEXT_STREAM)
    items = fetch(hooks, server, [b"a", b"b"]).items()
    [err] = errors(items)
    assert err.startswith("Ipc error: ") or err.startswith("Io error: "), err
    assert [r["x"] for r in rows(items)] == [90]


def test_a_server_that_stops_reading_fails_by_keepalive(hooks, server):
    big = pa.table({"x": pa.array(range(1 << 17), pa.int64())})
    header, body = ipc_messages(big.to_batches(), big.schema)[1]
    server.ticket(b"a", [("headers",), ("message", SCHEMA), ("stall",), ("flood", flight_data(header, body), 400)])
    s = fetch(hooks, server, [b"a"], keepalive=0.3)
    started = time.monotonic()
    items = s.items(limit=2000)
    assert errors(items) == [status_text("The service is currently unavailable",
                                         "keepalive watchdog timeout: no answer to a ping")]
    assert time.monotonic() - started < 10


def test_read_ahead_is_bounded_and_dropping_resets_the_stream(hooks, server):
    big = pa.table({"x": pa.array(range(1 << 17), pa.int64())})  # 1 MiB batches
    header, body = ipc_messages(big.to_batches(), big.schema)[1]
    server.ticket(b"a", [("headers",), ("message", SCHEMA), ("flood", flight_data(header, body), 200)])
    s = fetch(hooks, server, [b"a"])
    kind, _ = s.next()
    assert kind == "batch"
    time.sleep(1.0)  # the consumer holds still: the server may run ahead by the read-ahead bound only
    [call] = server.calls
    assert 16 << 20 <= call.most_ahead <= 18 << 20, call.most_ahead
    del s
    gc.collect()  # the C stream wrapper sits in a reference cycle
    deadline = time.monotonic() + 5
    while call.reset_by_client is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert call.reset_by_client == 8  # CANCEL


def test_bodies_arrive_64_byte_aligned(hooks, server):
    table = pa.table({"x": pa.array(range(1000), pa.int64()), "y": pa.array(range(1000), pa.float64())})
    messages = [flight_data(h, b) for h, b in ipc_messages(batches_of(table, 100), table.schema)]
    server.ticket(b"a", [("headers",), *[("message", m) for m in messages], ("trailers", 0, "")])
    stream = CStream(hooks.flight_from_tickets(server.address, table.schema.serialize().to_pybytes(), [b"a"]))
    batches = [v for k, v in stream.items() if k == "batch"]
    assert pa.Table.from_batches(batches).equals(table)
    for batch in batches:
        assert batch.column(0).buffers()[1].address % 64 == 0


def calls_of(server, ticket):
    return [c for c in server.calls if c.ticket == ticket]


def test_next_endpoint_is_asked_for_once_the_stream_has_ended_on_the_wire(hooks, server):
    # The consumer holds the first batch of "a": "b" is asked for as soon as "a" has ended on the wire, never before,
    # and "c" not until the reader has taken every message of "a" (no more than two streams hold messages).
    many = pa.table({"x": pa.array(range(20), pa.int64())})
    a = [flight_data(h, b) for h, b in ipc_messages(batches_of(many, 1), many.schema)]
    server.ticket(b"a", [("headers",), *[("message", m) for m in a], ("sleep", 0.3), ("trailers", 0, "")])
    server.ticket(b"b", *NEXT_STREAM)
    server.ticket(b"c", [("headers",), *[("message", flight_data(h, b))
                                         for h, b in ipc_messages([pa.record_batch([pa.array([95], pa.int64())],
                                                                                   names=["x"])], NEXT.schema)],
                         ("trailers", 0, "")])
    s = fetch(hooks, server, [b"a", b"b", b"c"])
    assert s.next()[0] == "batch"
    assert wait_for(lambda: calls_of(server, b"b"))
    [call_a], [call_b] = calls_of(server, b"a"), calls_of(server, b"b")
    assert call_a.ended is not None and call_b.started >= call_a.ended
    time.sleep(0.3)
    assert calls_of(server, b"c") == []
    items = s.items()
    assert errors(items) == []
    assert [r["x"] for r in rows(items)] == list(range(1, 20)) + [90, 95]


def test_dropping_the_reader_with_the_next_stream_open_resets_it(hooks, server):
    server.ticket(b"a", *OK)
    server.ticket(b"b", [("headers",), ("message", SCHEMA), ("message", BATCHES[0]), ("sleep", 10),
                         ("trailers", 0, "")])
    server.ticket(b"c", *NEXT_STREAM)
    s = fetch(hooks, server, [b"a", b"b", b"c"])
    assert s.next()[0] == "batch"
    assert wait_for(lambda: calls_of(server, b"b"))
    time.sleep(0.1)  # the answer's first message is on its way
    del s
    gc.collect()  # the C stream wrapper sits in a reference cycle
    [call_a], [call_b] = calls_of(server, b"a"), calls_of(server, b"b")
    assert wait_for(lambda: call_b.reset_by_client is not None)
    assert call_b.reset_by_client == 8  # CANCEL
    assert call_a.reset_by_client is None  # it had ended
    # Nothing holds the client's connection any more: it says GOAWAY and closes.
    assert wait_for(lambda: server.closed == server.connections == 1)
    assert calls_of(server, b"c") == []
