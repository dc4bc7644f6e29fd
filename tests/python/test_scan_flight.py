"""SchedulerClient.scan_flight against the fake cluster, whose scheduler port also serves the fake Flight service:
the status wait, None for failed and cancelled queries, and the result through the Arrow C stream."""

import re
import time
import uuid

import pyarrow as pa
import pytest

from flight_support import FlightOnCluster, stream
from scheduler_support import FakeCluster, field


@pytest.fixture
def cluster():
    c = FakeCluster()
    yield c
    c.close()


@pytest.fixture
def client(kc, cluster):
    return kc.SchedulerClient(kc.ClientOptions(f"http://127.0.0.1:{cluster.port}"),
                              kc.ClientOptions(f"http://127.0.0.1:{cluster.observatory_port}"))


def statuses(*codes, end=None):
    answer = {"stream": [field(1, c).hex() for c in codes]}
    if end:
        answer.update(code=end[0], message=end[1])
    return answer


TABLE = pa.table({"n": pa.array([1, 2, 3], pa.int32()), "s": ["a", None, "c"]})


def script_result(cluster, qid):
    flight = FlightOnCluster(cluster)
    flight.script(str(qid), TABLE.schema, [dict(tickets=[b"t"])])
    flight.ticket(b"t", stream(TABLE.to_batches(), TABLE.schema))
    return flight


@pytest.mark.parametrize("codes", [(1, 6, 2), (3,), ()], ids=["queued-then-running", "done", "no-message"])
def test_status_wait_then_the_result(client, cluster, codes):
    qid = uuid.uuid4()
    cluster.script("GetQueryStatus", statuses(*codes))
    flight = script_result(cluster, qid)
    result = client.scan_flight(qid, "secret")
    assert pa.RecordBatchReader.from_stream(result).read_all().equals(TABLE)
    [status_call] = cluster.requests("GetQueryStatus")
    assert ["authorization", "Bearer secret"] in status_call["metadata"]
    for call in flight.calls():
        assert "authorization" not in call["metadata"]
    poll = flight.calls("PollFlightInfo")[0]
    assert str(qid).encode() in __import__("base64").b64decode(poll["request"])


@pytest.mark.parametrize("code", [4, 5])
def test_failed_or_cancelled_query_gives_none(client, cluster, code):
    qid = uuid.uuid4()
    cluster.script("GetQueryStatus", statuses(1, code))
    flight = script_result(cluster, qid)
    assert client.scan_flight(qid, None) is None
    assert flight.calls() == []


@pytest.mark.parametrize("code", [7, -1, 0])
def test_unknown_status(client, cluster, code):
    cluster.script("GetQueryStatus", statuses(code))
    with pytest.raises(RuntimeError, match="^Error calling gRPC endpoint, Internal error, Unknown query status$"):
        client.scan_flight(uuid.uuid4(), None)


def test_status_stream_error(client, cluster):
    cluster.script("GetQueryStatus", statuses(1, end=(5, "no such query")))
    with pytest.raises(RuntimeError, match="no such query"):
        client.scan_flight(uuid.uuid4(), None)


def test_reserved_extra_headers_are_the_transport_s_own_on_every_call(kc, cluster):
    # The channel sends its own te, content-type and user-agent whatever the extra headers say; DoGet does the same
    # (a second "te: gzip" would make the server refuse the call).
    extra = {"te": "gzip", "content-type": "text/plain", "user-agent": "someone else", "x-team": "a"}
    client = kc.SchedulerClient(kc.ClientOptions(f"http://127.0.0.1:{cluster.port}", extra_headers=extra),
                                kc.ClientOptions(f"http://127.0.0.1:{cluster.observatory_port}"))
    qid = uuid.uuid4()
    cluster.script("GetQueryStatus", statuses(3))
    flight = script_result(cluster, qid)
    assert pa.RecordBatchReader.from_stream(client.scan_flight(qid, None)).read_all().equals(TABLE)
    [poll] = flight.calls("PollFlightInfo")
    [get] = flight.calls("DoGet")
    for call in (poll, get):
        metadata = call["metadata"]
        assert metadata["x-team"] == "a" and metadata["user-agent"].startswith("kavelo-cloud/"), call
        assert "te" not in metadata and "content-type" not in metadata, call


def test_arguments(client):
    with pytest.raises(TypeError, match="Expected a `uuid.UUID` instance."):
        client.scan_flight(str(uuid.uuid4()), None)
    assert client.scan_flight.__text_signature__ == "($self, query_id, token)"


# Result streams over TLS: DoGet has a connection of its own, made with the scheduler channel's settings.

TLS_CASES = {
    # fake cluster arguments (DIR: a fresh folder), scheme, ClientOptions keywords (ca: the fake's CA as ca_cert)
    "ca-cert": (["--tls", "DIR"], "https", dict(tls_options="ca")),
    # The certificate names obs-7 only: the TLS name and authority come from the domain name.
    "domain-name": (["--tls", "DIR", "--names", "obs-7"], "https", dict(domain_name="obs-7", tls_options="ca")),
    "insecure": (["--self-signed", "DIR"], "https", dict(tls_options="insecure")),
    "tls-options-with-http": (["--tls", "DIR"], "http", dict(tls_options="ca")),
}


@pytest.mark.parametrize("case", TLS_CASES)
def test_result_over_tls(kc, tmp_path, case):
    args, scheme, keywords = TLS_CASES[case]
    args = [str(tmp_path) if a == "DIR" else a for a in args]
    with FakeCluster(*args) as fake:
        tls = keywords.get("tls_options")
        if tls == "ca":
            keywords["tls_options"] = kc.TLSOptions(ca_cert=open(fake.hello["ca"], "rb").read())
        elif tls == "insecure":
            keywords["tls_options"] = kc.TLSOptions(insecure=True)
        client = kc.SchedulerClient(kc.ClientOptions(f"{scheme}://127.0.0.1:{fake.port}", **keywords),
                                    kc.ClientOptions(f"http://127.0.0.1:{fake.observatory_port}"))
        qid = uuid.uuid4()
        fake.script("GetQueryStatus", statuses(3))
        script_result(fake, qid)
        assert pa.RecordBatchReader.from_stream(client.scan_flight(qid, None)).read_all().equals(TABLE)


def test_result_stream_checks_the_certificate(hooks, tmp_path):
    # Without the test CA the server's certificate does not verify: every DoGet attempt fails its handshake.
    with FakeCluster("--tls", str(tmp_path)) as fake:
        flight = FlightOnCluster(fake)
        flight.ticket(b"t", stream(TABLE.to_batches(), TABLE.schema))
        result = hooks.flight_from_tickets(f"https://127.0.0.1:{fake.port}", TABLE.schema.serialize().to_pybytes(),
                                           [b"t"], 0.001)
        with pytest.raises(OSError, match="certificate verify failed"):
            pa.RecordBatchReader.from_stream(result).read_all()
        assert flight.calls() == []


@pytest.fixture(scope="module")
def hooks():
    import support
    return support.load_testing()


# ca_cert is read the same way for the channel and for DoGet: only its certificates count, and a text without any
# is refused when the client is built, although the roots of SSL_CERT_FILE alone would do.
CA_CERT_CASES = {
    "certificate-among-other-blocks": lambda ca, key: b"the test CA\n" + ca + key,
    "text-without-certificate": lambda ca, key: b"no certificate here\n",
    "key-without-certificate": lambda ca, key: key,
}


@pytest.mark.parametrize("case", CA_CERT_CASES)
def test_ca_cert_on_both_paths(kc, hooks, monkeypatch, tmp_path, case):
    with FakeCluster("--tls", str(tmp_path)) as fake:
        ca = open(fake.hello["ca"], "rb").read()
        monkeypatch.setenv("SSL_CERT_FILE", fake.hello["ca"])
        ca_cert = CA_CERT_CASES[case](ca, (tmp_path / "server.key").read_bytes())
        scheduler = kc.ClientOptions(f"https://127.0.0.1:{fake.port}", tls_options=kc.TLSOptions(ca_cert=ca_cert))
        observatory = kc.ClientOptions(f"http://127.0.0.1:{fake.observatory_port}")
        if case != "certificate-among-other-blocks":
            with pytest.raises(RuntimeError, match="\ncannot read the CA certificates given in TLSOptions: "
                                                   "no certificate found\n"):
                kc.SchedulerClient(scheduler, observatory)
            return
        client = kc.SchedulerClient(scheduler, observatory)
        qid = uuid.uuid4()
        fake.script("GetQueryStatus", statuses(3))
        script_result(fake, qid)
        result = hooks.scan_flight_scaled(client, qid, None, 0.001)
        assert pa.RecordBatchReader.from_stream(result).read_all().equals(TABLE)


# The scheduler goes away while a PollFlightInfo is held (its process killed: the connection drops, the port then
# refuses). The retry layer sends the poll again after each pause (1, 2, 4, 8 and 16 s, times `scale`), each
# attempt failing fast with the transport's UNAVAILABLE while nothing listens, until a scheduler is back on the same
# port or the attempts are spent.
RESTART_CASES = {
    # pause scale, seconds until a scheduler serves the port again (None: never)
    "back-after-3s": (1.0, 3.0),
    "stays-away": (0.1, None),
}
PART_1 = pa.table({"n": pa.array([1, 2], pa.int32()), "s": ["a", "b"]})
PART_2 = pa.table({"n": pa.array([3], pa.int32()), "s": [None]}, schema=PART_1.schema)


@pytest.mark.parametrize("case", RESTART_CASES)
def test_scheduler_gone_during_a_held_poll(kc, hooks, case):
    from test_flight import wait_for

    scale, back_after = RESTART_CASES[case]
    qid = uuid.uuid4()
    with FakeCluster() as first:
        port = first.port
        client = kc.SchedulerClient(kc.ClientOptions(f"http://127.0.0.1:{port}"),
                                    kc.ClientOptions(f"http://127.0.0.1:{first.observatory_port}"))
        first.script("GetQueryStatus", statuses(3))
        flight = FlightOnCluster(first)
        flight.script(str(qid), PART_1.schema, [dict(tickets=[b"a"], more=True),
                                                dict(tickets=[b"a"], more=True, delay=60)])
        flight.ticket(b"a", stream(PART_1.to_batches(), PART_1.schema))
        reader = pa.RecordBatchReader.from_stream(hooks.scan_flight_scaled(client, qid, None, scale))
        assert reader.read_next_batch().to_pylist() == PART_1.to_pylist()
        assert flight.wait_done("DoGet")
        assert wait_for(lambda: len(flight.calls("PollFlightInfo")) == 2)  # the second poll is held
        first.kill()
    gone = time.monotonic()
    if back_after is not None:
        time.sleep(back_after)
        with FakeCluster("--port", str(port)) as second:
            flight = FlightOnCluster(second)
            flight.script(str(qid), PART_1.schema, [dict(tickets=[b"a", b"b"])])
            flight.ticket(b"b", stream(PART_2.to_batches(), PART_2.schema))
            rest = reader.read_all()
            print(f"result complete {time.monotonic() - gone:.2f} s after the scheduler went away")
            assert rest.to_pylist() == PART_2.to_pylist()
            assert [c["method"] for c in flight.calls()] == ["PollFlightInfo", "DoGet"]
        return
    with pytest.raises(OSError) as failure:
        reader.read_next_batch()
    waited = time.monotonic() - gone
    print(f"result failed {waited:.2f} s after the scheduler went away: {failure.value}")
    assert re.fullmatch(r"Io error: Error calling gRPC endpoint, The service is currently unavailable, "
                        r"failed to connect to all addresses; .*Connection refused", str(failure.value))
    pauses = sum(2 ** i for i in range(5)) * scale
    assert pauses <= waited <= pauses * 1.05 + 5
