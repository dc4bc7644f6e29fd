"""What a hostile DoGet server can make our HTTP/2 client hold: the peak resident memory of a child process while
its consumer holds one batch and the server goes on (header lists blown up through HPACK references, endless empty
and tiny messages, a length prefix that announces 4 GiB and is fed for ever), and how far flow control lets the
server run ahead."""

import os
import struct

import pyarrow as pa
import pytest

import flight_support  # noqa: F401  (puts tests/ on the path)
from fakes.arrow_tables import ipc_messages  # noqa: E402
from fakes.flight_wire import flight_data  # noqa: E402
from fakes.h2_flight import H2FlightServer, grpc_frame  # noqa: E402

MIB = 1 << 20
READ_AHEAD = 16 * MIB  # the README's bound per stream
# Besides the read-ahead: the pages of a message block, allocator slack, the held batch.
SLACK = 6 * MIB
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

TABLE = pa.Table.from_batches([pa.record_batch({"x": pa.array([i, i + 1], pa.int64())}) for i in (0, 2)])
SCHEMA, *BATCHES = [flight_data(h, b) for h, b in ipc_messages(TABLE.to_batches(), TABLE.schema)]
START = [("headers",), ("message", SCHEMA), ("message", BATCHES[0])]
EMPTY = grpc_frame(b"") * 10_000
APP_METADATA_ONLY = grpc_frame(b"\x1a\x00") * 10_000  # FlightData with an empty app_metadata: 2 bytes
HOLD = 2.0  # seconds the consumer holds its batch while the server goes on


@pytest.fixture(scope="module")
def probe():
    from ipc_probe import Probe
    p = Probe()
    yield p
    p.close()


@pytest.fixture
def server():
    srv = H2FlightServer()
    yield srv
    srv.close()


def resource_exhausted(text):
    return text.startswith("Io error: Error calling gRPC endpoint, Some resource has been exhausted, ") and \
        "metadata size exceeds limit" in text


# answer after the warm-up, how the held item looks, what follows it when read, the most the server may pour
CASES = {
    "header bomb in the response headers": ([("bomb", "headers", 200_000), ("trailers", 0, "")], "error", None, 0),
    "header bomb in the trailers": ([*START, ("bomb", "trailers", 200_000)], "batch", "error", 0),
    "endless empty messages": ([*START, ("pour", EMPTY, 1 << 40, HOLD + 1)], "batch", None, 2 * READ_AHEAD),
    "endless tiny messages": ([*START, ("pour", APP_METADATA_ONLY, 1 << 40, HOLD + 1)], "batch", None,
                              2 * READ_AHEAD),
    "a prefix of 4 GiB fed 300 MiB": ([*START, ("raw", b"\x00\xff\xff\xff\xff"),
                                        ("pour", b"\x00" * MIB, 300 * MIB, HOLD + 1)], "batch", None, 2 * READ_AHEAD),
}


@pytest.mark.parametrize("case", CASES)
def test_a_hostile_server_cannot_inflate_memory(probe, server, case):
    answer, first, then, most_poured = CASES[case]
    server.ticket(b"warm", [*START, ("message", BATCHES[1]), ("trailers", 0, "")])
    server.ticket(b"a", answer)
    schema = TABLE.schema.serialize().to_pybytes()
    warm = probe.hold(server.address, schema, [b"warm"], 0, True)  # threads, libraries and the first block
    assert [k for k, _ in [warm["first"], *warm["rest"]]] == ["batch", "batch", "end"], warm
    got = probe.hold(server.address, schema, [b"a"], HOLD, then is not None)
    assert got["first"][0] == first, got
    if first == "error":
        assert resource_exhausted(got["first"][1]), got
    if then == "error":
        assert resource_exhausted(got["rest"][-1][1]), got
    [call] = [c for c in server.calls if c.ticket == b"a"]
    if most_poured:
        assert call.poured <= most_poured, (call.poured, call.most_ahead)
    if not SANITIZED:  # the sanitizer's shadow memory and quarantine are not the client's
        assert got["rss_growth_kib"] * 1024 <= READ_AHEAD + SLACK, got
