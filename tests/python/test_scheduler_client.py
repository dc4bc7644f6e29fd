"""SchedulerClient against the fake cluster (grpcio scheduler and an HTTP observatory), over h2c and real TLS."""

import datetime
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

import support
from scheduler_support import FakeCluster, field, metadata, query_id

QID = uuid.UUID("0123ABCD-0000-4000-8000-00000000FFFF")


@pytest.fixture(scope="module")
def cluster():
    with FakeCluster() as fake:
        yield fake


@pytest.fixture
def fake(cluster):
    cluster.reset()
    return cluster


def options(kc, fake, scheme="http", **kw):
    return kc.ClientOptions(f"{scheme}://127.0.0.1:{fake.port}", **kw)


def observatory(kc, fake, scheme="http", path="", **kw):
    return kc.ClientOptions(f"{scheme}://127.0.0.1:{fake.observatory_port}{path}", **kw)


@pytest.fixture
def client(kc, fake):
    return kc.SchedulerClient(options(kc, fake), observatory(kc, fake))


def settings(kc):
    return kc.serialize_query_settings(engine="auto", plan_dot=False, shuffle_opts=kc.PyShuffleOpts.new(
        "auto", "auto", None), n_retries=0, n_workers=None, distributed_settings=None, optimization_flags=None,
        flight_ttl=None, flight_maintain_order=None)


# ---- construction


def test_construction_by_position_or_keyword(kc, fake):
    s, o = options(kc, fake), observatory(kc, fake)
    kc.SchedulerClient(s, o)
    kc.SchedulerClient(scheduler=s, observatory=o)
    with pytest.raises(TypeError):
        kc.SchedulerClient(s)
    with pytest.raises(TypeError) as e:
        kc.SchedulerClient(s, "http://x:1")
    assert e.value.__notes__ == ["while processing 'observatory'"]
    assert kc.SchedulerClient.__text_signature__ == "(scheduler, observatory)"


def test_bad_observatory_options_fail_before_connecting(kc):
    # The scheduler is unreachable: construction fails at once, without a connection attempt.
    obs = kc.ClientOptions("https://obs-7:8443", domain_name="obs-7")
    started = time.monotonic()
    with pytest.raises(ValueError) as e:
        kc.SchedulerClient(kc.ClientOptions("http://127.0.0.1:1"), obs)
    assert str(e.value) == "URI host must be an IP address when `domain_name` is set, got: obs-7:8443"
    assert time.monotonic() - started < 1


def test_tls_with_ca_cert_and_domain_name(kc, tmp_path):
    with FakeCluster("--tls", str(tmp_path), "--names", "obs-7") as fake:
        ca = open(fake.hello["ca"], "rb").read()
        tls = kc.TLSOptions(ca_cert=ca)
        # The certificate names obs-7 only: the connection to 127.0.0.1 succeeds because obs-7 is the TLS name.
        sched = options(kc, fake, "https", domain_name="obs-7", tls_options=tls)
        obs = observatory(kc, fake, "https", domain_name="obs-7", tls_options=tls)
        client = kc.SchedulerClient(sched, obs)
        fake.script("GetComputeVersions", {"bytes_hex": field(1, b"").hex()})
        client.get_compute_versions(None)
        assert fake.requests("GetComputeVersions")[0]["authority"] == f"obs-7:{fake.port}"
        fake.observatory({"status": 404})
        with pytest.raises(RuntimeError, match="^Request failed with status: 404 Not Found$"):
            client.get_query_details(QID, None)
        http = fake.requests("HTTP")[0]
        assert ["Host", f"obs-7:{fake.observatory_port}"] in http["headers"]


def test_tls_options_with_an_http_uri_use_tls(kc, tmp_path):
    with FakeCluster("--tls", str(tmp_path)) as fake:
        tls = kc.TLSOptions(ca_cert=open(fake.hello["ca"], "rb").read())
        client = kc.SchedulerClient(options(kc, fake, "http", tls_options=tls), observatory(kc, fake, "https",
                                                                                           tls_options=tls))
        fake.script("GetComputeVersions", {"bytes_hex": field(1, b"").hex()})
        client.get_compute_versions("secret")
        assert metadata(fake.requests("GetComputeVersions")[0], "authorization") == ["Bearer secret"]


def test_insecure_accepts_a_self_signed_certificate(kc, tmp_path):
    with FakeCluster("--self-signed", str(tmp_path)) as fake:
        tls = kc.TLSOptions(insecure=True)
        client = kc.SchedulerClient(options(kc, fake, "https", tls_options=tls),
                                    observatory(kc, fake, "https", tls_options=tls))
        fake.script("GetComputeVersions", {"bytes_hex": field(1, field(1, b"9")).hex()})
        assert client.get_compute_versions(None).compute_plane_version == "9"
        fake.observatory({"status": 503})
        with pytest.raises(RuntimeError, match="503 Service Unavailable"):
            client.get_query_details(QID, None)


def test_unreadable_ca_cert_fails_at_once(kc):
    bad = kc.TLSOptions(ca_cert=b"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Error setting up gRPC connection, transport error\ninvalid certificate"):
        kc.SchedulerClient(kc.ClientOptions("https://127.0.0.1:1", tls_options=bad),
                           kc.ClientOptions("http://127.0.0.1:1"))
    with pytest.raises(RuntimeError, match="^Error calling REST endpoint"):
        kc.SchedulerClient(kc.ClientOptions("https://127.0.0.1:1"),
                           kc.ClientOptions("https://127.0.0.1:1", tls_options=bad))
    assert time.monotonic() - started < 2


# CA certificates that give the channel no roots fail before its first attempt, instead of after the 60 s of connect
# retries. A child process each, with a time-out: it sets SSL_CERT_FILE, and a wait would not hold up the suite.

CONSTRUCT = """
import time
import kavelo_cloud as kc
started = time.monotonic()
try:
    kc.SchedulerClient(kc.ClientOptions({scheduler!r}, tls_options={tls}), kc.ClientOptions({observatory!r}))
    print("connected")
except RuntimeError as e:
    print(repr(str(e)))
print(time.monotonic() - started)
"""


def construct_in_child(fake, tls: str, ssl_cert_file: pathlib.Path):
    """The outcome of one SchedulerClient(...) against `fake` with `tls` (Python source), and its seconds."""
    code = CONSTRUCT.format(scheduler=f"https://127.0.0.1:{fake.port}", tls=tls,
                            observatory=f"http://127.0.0.1:{fake.observatory_port}")
    env = support.subprocess_env(support.make_site(support.BUILD_DIR / "test-site"), SSL_CERT_FILE=str(ssl_cert_file))
    done = subprocess.run([sys.executable, "-S", "-c", code], env=env, capture_output=True, text=True, timeout=15)
    assert done.returncode == 0, done.stderr
    outcome, seconds = done.stdout.splitlines()
    return outcome, float(seconds)


@pytest.fixture(scope="module")
def tls_cluster(tmp_path_factory):
    with FakeCluster("--tls", str(tmp_path_factory.mktemp("tls"))) as fake:
        yield fake


def write_crl(ca: pathlib.Path, path: pathlib.Path) -> None:
    """A PEM file holding only the (empty) revocation list of the CA whose key lies beside `ca`."""
    d = path.parent
    (d / "index.txt").write_text("")
    (d / "ca.cnf").write_text("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\ndefault_md = sha256\n"
                              "default_crl_days = 1\n")
    subprocess.run(["openssl", "ca", "-gencrl", "-config", "ca.cnf", "-cert", str(ca), "-keyfile",
                    str(ca.parent / "ca.key"), "-out", str(path)], cwd=d, check=True, capture_output=True)


BAD_BLOCK = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"
NO_ROOTS = "cannot read the CA certificates given in TLSOptions: no certificate found"


@pytest.mark.parametrize("ssl_cert_file, ca_cert, reason", [
    ("missing", None, "No such file or directory"),
    ("a directory", None, "Is a directory"),
    ("", None, "no certificate or crl found"),
    ("no certificate here\n", None, "no certificate or crl found"),
    (BAD_BLOCK, None, "bad base64 decode"),
    ("CRLs only", None, "no certificate found, only certificate revocation lists"),
    ("the CA", b"", NO_ROOTS),
    ("the CA", b"no certificate here\n", NO_ROOTS),
], ids=["missing", "directory", "empty", "garbage", "bad block", "CRLs only", "ca_cert empty", "ca_cert garbage"])
def test_ca_certificates_without_roots_fail_at_once(tls_cluster, tmp_path, ssl_cert_file, ca_cert, reason):
    path = tmp_path / "roots.pem"
    if ssl_cert_file == "a directory":
        path.mkdir()
    elif ssl_cert_file == "CRLs only":
        write_crl(pathlib.Path(tls_cluster.hello["ca"]), path)
    elif ssl_cert_file == "the CA":
        path = pathlib.Path(tls_cluster.hello["ca"])
    elif ssl_cert_file != "missing":
        path.write_text(ssl_cert_file)
    tls = "None" if ca_cert is None else f"kc.TLSOptions(ca_cert={ca_cert!r})"
    outcome, seconds = construct_in_child(tls_cluster, tls, path)
    cause = reason if ca_cert is not None else f"cannot read the CA certificates of {path}: {reason}"
    assert outcome == repr(f"Error setting up gRPC connection, transport error\n{cause}\n"
                           "Hint: you may need to restart the query if this error persists")
    assert seconds < 5


def test_insecure_tls_ignores_an_unusable_ssl_cert_file(tls_cluster, tmp_path):
    outcome, _ = construct_in_child(tls_cluster, "kc.TLSOptions(insecure=True)", tmp_path / "missing.pem")
    assert outcome == "connected"


@pytest.mark.parametrize("headers", [{"x!y": "a"}, {"x-a": "zoë"}, {"x-a": "a\tb"}, {"grpc-x": "a"}])
def test_extra_headers_grpc_cannot_carry_are_refused(kc, headers):
    with pytest.raises(ValueError, match="cannot be sent to the scheduler as gRPC metadata"):
        kc.SchedulerClient(kc.ClientOptions("http://127.0.0.1:1", extra_headers=headers),
                           kc.ClientOptions("http://127.0.0.1:1"))


def test_connect_retries_until_the_scheduler_listens(kc, tmp_path):
    with FakeCluster("--listen-after", "2.5") as fake:
        started = time.monotonic()
        client = kc.SchedulerClient(options(kc, fake), observatory(kc, fake))
        elapsed = time.monotonic() - started
        # Refused at once, after 1 s and after 3 s; the third attempt, 3 s in, connects.
        assert 2.9 < elapsed < 8
        fake.script("GetComputeVersions", {"bytes_hex": field(1, b"").hex()})
        client.get_compute_versions(None)


INTERRUPT = """
import sys, time
sys.path[:0] = {paths!r}
import kavelo_cloud as kc
print("ready", flush=True)
started = time.monotonic()
try:
    kc.SchedulerClient(kc.ClientOptions("http://127.0.0.1:1"), kc.ClientOptions("http://127.0.0.1:1"))
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started, flush=True)
"""


def interrupt_after(code, delay):
    site = support.make_site(support.BUILD_DIR / "test-site")
    paths = [str(support.MODULE_DIR), str(site)]
    proc = subprocess.Popen([sys.executable, "-c", code.format(paths=paths)], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(delay)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    return out, time.monotonic() - sent


def test_interrupt_during_connect(kc):
    out, after = interrupt_after(INTERRUPT, 1.5)
    assert out.startswith("interrupted")
    assert after < 3


# ---- metadata


def test_metadata_rules(kc, fake):
    headers = {"x-client-version": "9.9.9", "authorization": "Basic extra", "x-kavelo-user": "extra", "x-team": "t"}
    client = kc.SchedulerClient(options(kc, fake, extra_headers=headers), observatory(kc, fake))
    fake.script("SubmitQuery", {"bytes_hex": field(1, query_id(QID)).hex()})
    assert client.do_query(b"P", settings(kc), "tok", username="u" * 70) == QID
    assert client.do_query(b"P", settings(kc), None) == QID
    with_token, without = fake.requests("SubmitQuery")
    assert metadata(with_token, "x-client-version") == [support.client_version()]
    assert metadata(with_token, "x-kavelo-version") == [support.HOST_VERSION]
    assert metadata(with_token, "authorization") == ["Bearer tok"]
    assert metadata(with_token, "x-kavelo-user") == ["u" * 64]
    assert metadata(with_token, "x-team") == ["t"]
    assert metadata(without, "authorization") == ["Basic extra"]
    assert metadata(without, "x-kavelo-user") == ["extra"]
    assert with_token["metadata"][0][1].startswith(f"kavelo-cloud/{support.client_version()} ")


@pytest.mark.parametrize("username,token,message", [
    ("a\nb", "\n", "Invalid username"),            # the user name is looked at first
    ("u" * 63 + "é", None, "Invalid username"),      # gRPC metadata carries visible ASCII only
    ("u", "a\tb", "Invalid token"),
    ("u", "zoë", "Invalid token"),
    ("u", "a\x00", "Invalid token"),
])
def test_unsendable_metadata_is_refused_without_sending(kc, client, fake, username, token, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        client.do_query(b"P", settings(kc), token, username=username)
    assert fake.requests() == []


def test_username_cut_and_empty_values(kc, client, fake):
    fake.script("SubmitQuery", {"bytes_hex": field(1, query_id(QID)).hex()})
    client.do_query(b"P", settings(kc), "", username="u" * 64 + "\n")
    client.do_query(b"", settings(kc), None, username="")
    first, second = fake.requests("SubmitQuery")
    assert metadata(first, "x-kavelo-user") == ["u" * 64]
    assert metadata(first, "authorization") == ["Bearer "]
    assert metadata(second, "x-kavelo-user") == [""]
    assert second["body_hex"] == "0a06080112002803"


# ---- submission


def test_do_query_request_and_answers(kc, client, fake):
    lineage = kc.PyLineageContext("ns", "job")
    fake.script("SubmitQuery", {"bytes_hex": field(1, field(1, QID.hex.upper().encode())).hex()},
                {"bytes_hex": field(1, field(1, b"nope")).hex()}, {"bytes_hex": ""},
                {"code": 3, "message": "bad plan", "details_hex": b"PlanError: no".hex()},
                {"code": 13, "message": "boom"})
    assert client.do_query(bytearray(b"PL"), settings(kc), None, labels=["a"], execution_id="",
                           lineage_context=lineage) == QID
    body = bytes.fromhex(fake.requests("SubmitQuery")[0]["body_hex"])
    info = field(1, field(1, b"a")) + field(2, b"") + field(3, field(1, b"ns") + field(2, b"job"))
    assert body == field(1, bytes.fromhex("080112002803")) + field(2, b"PL") + field(3, info)
    with pytest.raises(ValueError, match="^invalid query identifier$"):
        client.do_query(b"P", settings(kc), None)
    with pytest.raises(RuntimeError, match="no query id"):
        client.do_query(b"P", settings(kc), None)
    with pytest.raises(kc.EncodedKaveloError, match="^PlanError: no$"):
        client.do_query(b"P", settings(kc), None)
    with pytest.raises(RuntimeError, match="^Error calling gRPC endpoint, Internal error, boom$"):
        client.do_query(b"P", settings(kc), None)
    for bad in ({"plan": "text"}, {"labels": "ab"}, {"settings": None}, {"lineage_context": 1}):
        args = dict(plan=b"P", settings=settings(kc), token=None)
        args.update(bad)
        with pytest.raises(TypeError) as e:
            client.do_query(**args)
        assert e.value.__notes__ == [f"while processing '{next(iter(bad))}'"]


# ---- status and plans


@pytest.mark.parametrize("code,expected", [(1, "Scheduled"), (2, "InProgress"), (3, "Success"), (4, "Failed"),
                                           (5, "Canceled"), (6, "InProgress")])
def test_status_mapping(kc, client, fake, code, expected):
    fake.script("GetQueryStatus", {"stream": [field(1, code).hex()]})
    assert client.get_direct_query_status(QID, "t") is getattr(kc.QueryStatusCodeModel, expected)
    assert bytes.fromhex(fake.requests("GetQueryStatus")[0]["body_hex"]) == field(1, query_id(QID))


@pytest.mark.parametrize("stream", [[field(1, 0).hex()], [field(1, 7).hex()], [field(1, -1).hex()]])
def test_unknown_status_codes(client, fake, stream):
    fake.script("GetQueryStatus", {"stream": stream})
    with pytest.raises(RuntimeError, match="^Server returned unknown query status code$"):
        client.get_direct_query_status(QID, None)


def test_status_stream_ends_and_errors(kc, client, fake):
    fake.script("GetQueryStatus", {"stream": []}, {"code": 14, "message": "down"},
                {"stream": [field(1, 3).hex(), field(1, 4).hex()], "hold": 20})
    with pytest.raises(ValueError, match="^Unexpected End-of-Stream$"):
        client.get_direct_query_status(QID, None)
    with pytest.raises(RuntimeError, match="^Error calling gRPC endpoint, The service is currently unavailable, down"):
        client.get_direct_query_status(QID, None)
    started = time.monotonic()
    assert client.get_direct_query_status(QID, None) is kc.QueryStatusCodeModel.Success
    assert time.monotonic() - started < 5  # the open stream is not awaited
    with pytest.raises(TypeError, match="^Expected a `uuid.UUID` instance.") as e:
        client.get_direct_query_status(str(QID), None)
    assert e.value.__notes__ == ["while processing 'query_id'"]


def plans(fmt, ir=None, phys=None):
    body = field(1, fmt)
    if ir is not None:
        body += field(2, ir.encode())
    if phys is not None:
        body += field(3, phys.encode())
    return {"bytes_hex": field(1, body).hex()}


def test_plans_retry_unavailable(kc, client, fake):
    fake.script("GetQueryPlans", *[{"code": 14}] * 4, plans(1, ir="digraph {}"))
    started = time.monotonic()
    result = client.get_direct_query_plan(QID, "t", ir=True, phys=True)
    assert time.monotonic() - started >= 0.6
    assert (result.ir_plan, result.phys_plan) == ("digraph {}", None)
    assert result.format is kc.PlanFormatPy.Dot
    reqs = fake.requests("GetQueryPlans")
    assert len(reqs) == 5
    assert all(metadata(r, "authorization") == ["Bearer t"] for r in reqs)
    mask = field(1, b"plans.ir") + field(1, b"plans.phys")
    assert bytes.fromhex(reqs[0]["body_hex"]) == field(1, query_id(QID)) + field(2, mask)


def test_plans_answers(kc, client, fake):
    fake.script("GetQueryPlans", plans(2, phys="P"), plans(0, ir="x"), plans(3), {"bytes_hex": ""},
                {"code": 5, "message": "gone"})
    r = client.get_direct_query_plan(QID, None)
    assert (r.ir_plan, r.phys_plan, r.format) == (None, "P", kc.PlanFormatPy.Explain)
    assert bytes.fromhex(fake.requests("GetQueryPlans")[0]["body_hex"]) == field(1, query_id(QID)) + field(2, b"")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Cluster returned unrecognized query plan format$"):
            client.get_direct_query_plan(QID, None)
    with pytest.raises(RuntimeError, match="no query plans"):
        client.get_direct_query_plan(QID, None)
    with pytest.raises(RuntimeError, match="Some requested entity was not found, gone"):
        client.get_direct_query_plan(QID, None)
    with pytest.raises(AttributeError):
        r.ir_plan = "x"
    with pytest.raises(TypeError):
        kc.QueryPlansPy()


def test_plan_format_enum(kc):
    dot, explain = kc.PlanFormatPy.Dot, kc.PlanFormatPy.Explain
    assert dot == 0 and explain == 1 and dot != explain and int(explain) == 1
    assert (dot == "Dot") is False
    assert repr(explain) == "PlanFormatPy.Explain"
    with pytest.raises(TypeError):
        dot < explain
    with pytest.raises(TypeError):
        kc.PlanFormatPy()


# ---- result wait


def result_answer(status=3, head=None):
    info = b"" if head is None else field(1, head)
    return {"bytes_hex": (field(1, field(1, 2)) + field(2, info) + field(3, status)).hex()}


def test_result_wait_retries_unavailable_with_fresh_tokens(kc, client, fake):
    tokens = iter(["t1", "t2", "t3", None])
    fake.script("GetQueryResult", {"code": 14}, {"code": 14}, {"code": 14}, result_answer(6, b"HEAD"))
    started = time.monotonic()
    info = client.get_direct_query_result(QID, lambda: next(tokens), 20_000)
    assert time.monotonic() - started >= 2.9
    assert info.status is kc.QueryStatusCodeModel.InProgress and info.head == b"HEAD" and info.total_stages == 2
    auth = [metadata(r, "authorization") for r in fake.requests("GetQueryResult")]
    assert auth == [["Bearer t1"], ["Bearer t2"], ["Bearer t3"], []]
    assert all(metadata(r, "grpc-timeout") == [] for r in fake.requests())  # grpcio hides it; sent by grpc++


def test_result_wait_time_outs(kc, client, fake):
    calls = []

    def factory():
        calls.append(1)
        return "t"

    with pytest.raises(TimeoutError, match="^timed out waiting for the query result$"):
        client.get_direct_query_result(QID, factory, 0)
    with pytest.raises(TimeoutError):
        client.get_direct_query_result(QID, 42, 0)  # never called
    assert calls == [] and fake.requests() == []
    fake.script("GetQueryResult", {"code": 14})
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        client.get_direct_query_result(QID, factory, 300)
    assert time.monotonic() - started < 1.5 and calls == [1]
    fake.script("GetQueryResult", {"code": 4, "message": "late"})
    with pytest.raises(TimeoutError):
        client.get_direct_query_result(QID, factory, 5000)
    fake.script("GetQueryResult", {"sleep": 3, "bytes_hex": ""})
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        client.get_direct_query_result(QID, factory, 500)
    assert time.monotonic() - started < 2.5


def test_result_wait_errors(kc, client, fake):
    with pytest.raises(TypeError):
        client.get_direct_query_result(QID, lambda: 5, 1000)
    with pytest.raises(ZeroDivisionError):
        client.get_direct_query_result(QID, lambda: 1 / 0, 1000)
    with pytest.raises(TypeError):
        client.get_direct_query_result(QID, "not callable", 1000)
    assert fake.requests() == []
    for bad in (-1, 2**64):
        with pytest.raises((OverflowError, TypeError)) as e:
            client.get_direct_query_result(QID, lambda: None, bad)
        assert e.value.__notes__ == ["while processing 'timeout_ms'"]
    fake.script("GetQueryResult", result_answer(0), result_answer(7), {"code": 9, "message": "no"},
                {"bytes_hex": field(1, b"").hex()}, result_answer(3, b""))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Server returned unknown query status code$"):
            client.get_direct_query_result(QID, lambda: None, 2**64 - 1)
    with pytest.raises(RuntimeError, match="not in a state required"):
        client.get_direct_query_result(QID, lambda: None, 1000)
    with pytest.raises(RuntimeError, match="incomplete"):
        client.get_direct_query_result(QID, lambda: None, 1000)
    assert client.get_direct_query_result(QID, lambda: None, 1000).head == b""


# ---- cancel, delete, versions


def test_cancel_and_delete_return_none(kc, client, fake):
    fake.script("CancelQuery", {"bytes_hex": "0a00"}, {"code": 5})
    fake.script("DeleteQueryResult", {"code": 14})
    assert client.cancel_direct_query(QID, None) is None
    assert client.cancel_direct_query(QID, "") is None
    assert client.delete_direct_query_result(QID, "x") is None
    assert client.delete_direct_query_result(QID, "x") is None
    cancel = fake.requests("CancelQuery")
    assert bytes.fromhex(cancel[0]["body_hex"]) == field(1, query_id(QID))
    assert str(QID) == str(QID).lower() and query_id(QID) == field(1, b"0123abcd-0000-4000-8000-00000000ffff")
    assert metadata(cancel[0], "authorization") == [] and metadata(cancel[1], "authorization") == ["Bearer "]
    unreachable = kc.SchedulerClient.__new__  # noqa: F841
    with pytest.raises(TypeError):
        client.cancel_direct_query(QID)
    with pytest.raises(ValueError, match="Invalid token"):
        client.cancel_direct_query(QID, "\n")


def test_cancel_while_unreachable_returns_none(kc, tmp_path):
    with FakeCluster() as fake:
        client = kc.SchedulerClient(options(kc, fake), observatory(kc, fake))
    assert client.cancel_direct_query(QID, None) is None
    assert client.delete_direct_query_result(QID, None) is None
    with pytest.raises(RuntimeError, match="^Error calling gRPC endpoint, Unknown error, Service was not ready: "):
        client.get_compute_versions(None)


def test_compute_versions(kc, client, fake):
    fake.script("GetComputeVersions", {"bytes_hex": field(1, field(1, b"1") + field(3, b"r")).hex()},
                {"bytes_hex": ""}, {"code": 14, "message": "down"},
                {"code": 3, "message": "m", "details_hex": b"Bad: thing".hex()})
    v = client.get_compute_versions("t")
    assert (v.compute_plane_version, v.kavelo_python_version, v.kavelo_rust_revision) == ("1", "", "r")
    with pytest.raises(RuntimeError, match="no compute versions"):
        client.get_compute_versions(None)
    with pytest.raises(RuntimeError, match="^Error calling gRPC endpoint, The service is currently unavailable, down$"):
        client.get_compute_versions(None)
    with pytest.raises(kc.EncodedKaveloError, match="^Bad: thing$"):
        client.get_compute_versions(None)
    with pytest.raises(TypeError):
        client.get_compute_versions()
    with pytest.raises(TypeError):
        kc.ComputeVersionsPy()


def test_two_threads_share_one_client(kc, client, fake):
    fake.script("GetQueryStatus", {"stream": [field(1, 3).hex()], "sleep": 2})
    fake.script("GetComputeVersions", {"bytes_hex": field(1, field(1, b"1")).hex()})
    order = []

    def slow():
        client.get_direct_query_status(QID, None)
        order.append("slow")

    t = threading.Thread(target=slow)
    t.start()
    time.sleep(0.3)
    client.get_compute_versions(None)
    order.append("fast")
    t.join(10)
    assert order == ["fast", "slow"]


PLAN_INTERRUPT = """
import sys, uuid
sys.path[:0] = {paths!r}
import kavelo_cloud as kc
c = kc.SchedulerClient(kc.ClientOptions("http://127.0.0.1:%d"), kc.ClientOptions("http://127.0.0.1:1"))
print("ready", flush=True)
try:
    c.get_direct_query_plan(uuid.uuid4(), None)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_interrupt_ends_an_endless_plan_retry(fake):
    fake.script("GetQueryPlans", {"code": 14})
    out, after = interrupt_after(PLAN_INTERRUPT % fake.port, 0.8)
    assert out.strip() == "interrupted"
    assert after < 2


# ---- query detail


def detail(**overrides):
    record = {"id": str(QID), "user": {"name": "ann"}, "status": "Canceled",
              "request_time": "2025-01-31T14:34:56.5+02:00", "start_time": None,
              "query_plan_timing": {"plan_start_time": "2025-01-31T12:00:00Z"}, "in_progress_stages": [3, 1, 3, 2],
              "finished_stages": [], "total_node_time_ns": 5, "engine": "Auto", "query_type": "Distributed",
              "percentage_time_shuffling": 12, "errors": [], "total_bytes_read": -(2**63)}
    record.update(overrides)
    return {k: v for k, v in record.items() if v is not Ellipsis}


def ask(client, fake, body, status=200):
    fake.observatory({"status": status, "body": body if isinstance(body, str) else json.dumps(body)})
    return client.get_query_details(QID, None)


def test_details_request_and_conversion(kc, fake):
    for path in ("", "/", "//", "/obs", "/obs/"):
        client = kc.SchedulerClient(options(kc, fake), observatory(kc, fake, path=path))
        fake.reset()
        d = ask(client, fake, detail())
        prefix = "/obs" if path.startswith("/obs") else ""
        assert fake.requests("HTTP")[0]["path"] == f"{prefix}/api/v1/query/{str(QID).lower()}"
    assert d.id == "0123abcd-0000-4000-8000-00000000ffff" and d.user_name == "ann" and d.status == "Canceled"
    assert d.request_time == "2025-01-31T12:34:56.500+00:00" and d.start_time is None and d.end_time is None
    t = d.query_plan_timing
    assert t.plan_start_time == "2025-01-31T12:00:00+00:00" and t.plan_end_time is None
    assert d.query_plan_timing is not t
    assert d.in_progress_stages == [1, 2, 3] and d.finished_stages == []
    assert d.percentage_time_shuffling == 12.0 and isinstance(d.percentage_time_shuffling, float)
    assert d.errors == [] and d.engine == "Auto" and d.query_type == "Distributed" and d.total_num_stages is None
    assert not hasattr(d, "total_bytes_read")
    with pytest.raises(TypeError):
        kc.QueryDetailPy()


def test_details_token_header(kc, client, fake):
    fake.observatory({"status": 200, "body": json.dumps(detail())})
    client.get_query_details(QID, "tök")
    client.get_query_details(QID, "")
    client.get_query_details(QID, None)
    auth = [[v for k, v in r["headers"] if k.lower() == "authorization"] for r in fake.requests("HTTP")]
    assert auth[1:] == [["Bearer "], []]
    assert len(auth[0]) == 1 and auth[0][0].encode("latin-1").decode() == "Bearer tök"
    with pytest.raises(RuntimeError, match="^builder error$"):
        client.get_query_details(QID, "a\nb")
    assert len(fake.requests("HTTP")) == 3


@pytest.mark.parametrize("body,status", [
    ("", 204), ("{}", 200), (detail(status="Cancelled"), 200), (detail(status="canceled"), 200),
    (detail(finished_stages=...), 200), (detail(query_plan_timing=None), 200), (detail(total_num_stages=-1), 200),
    (detail(total_num_stages=2**32), 200), (detail(total_node_time_ns=1.5), 200), (detail(total_bytes_read=2**63), 200),
    (detail(request_time=1700000000), 200), (detail(id="nope"), 200), (detail(user=None), 200),
    (json.dumps(detail()) + "{}", 200), ('{"id": "a", "id": "b"}', 200),
    (json.dumps(detail())[:-1] + ', "errors": null}', 200),
    (detail(extra=[[[[[[[[[[0]]]]]]]]]]) | {"deep": json.loads("[" * 129 + "]" * 129)}, 200),
    (list(detail().values())[:23], 200),
])
def test_details_refused_bodies(client, fake, body, status):
    fake.observatory({"status": status, "body": body if isinstance(body, str) else json.dumps(body)})
    port = fake.observatory_port
    with pytest.raises(RuntimeError) as e:
        client.get_query_details(QID, None)
    assert str(e.value) == f"error decoding response body for url (http://127.0.0.1:{port}/api/v1/query/{QID})"


@pytest.mark.parametrize("body,check", [
    (json.dumps(detail(extra={"x": [1, {"y": None}]}, engine={"InMemory": None})) + "\n",
     lambda d: d.engine == "InMemory"),
    (json.dumps(detail(deep=json.loads("[" * 127 + "]" * 127))), lambda d: True),
    (json.dumps(dict(reversed(list(detail().items())))), lambda d: d.user_name == "ann"),
    (json.dumps(detail(request_time="2025-01-31T12:34:56.000001Z")),
     lambda d: d.request_time == "2025-01-31T12:34:56.000001+00:00"),
    (json.dumps(detail(request_time="2025-01-31T12:34:56.000000001Z")),
     lambda d: d.request_time == "2025-01-31T12:34:56.000000001+00:00"),
    (json.dumps([str(QID), ["bob"], "Success", "2025-01-01T00:00:00Z", None, None, [None] * 6, 4, 1, [2, 2], [1],
                 -1, 0, 0.5, 2**64 - 1, 0, 7, 8, ["e"], "Gpu", "Single", "s3://x", 1, 2]),
     lambda d: (d.user_name, d.finished_stages, d.in_progress_stages, d.total_num_files, d.output_rows,
                d.total_bytes_shuffled) == ("bob", [1], [2], 2**64 - 1, 2, -1)),
])
def test_details_accepted_forms(client, fake, body, check):
    fake.observatory({"status": 200, "body": body})
    assert check(client.get_query_details(QID, None))


def test_details_transport_failure(kc, fake):
    client = kc.SchedulerClient(options(kc, fake), kc.ClientOptions("http://127.0.0.1:1"))
    with pytest.raises(RuntimeError, match=r"^error sending request for url \(http://127.0.0.1:1/api/v1/query/"):
        client.get_query_details(QID, None)
