"""The interpreter exits while a daemon thread is inside a call of the module: the process ends with the status the
script gave and writes nothing. The script keeps the interpreter in its finalization for half a second (an object
whose finalizer sleeps, freed only there), so that the blocked thread always wakes up in it and finds it shut; a
token factory called on a runtime thread waits for that moment before it takes the interpreter lock back."""

import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor

import pyarrow as pa
import pytest

import cli_support
import support
from flight_support import FlightOnCluster, stream
from scheduler_support import FakeCluster, field

SCRIPT = """
import os, sys, threading, time, types, uuid
sys.path[:0] = {paths!r}
import kavelo_cloud as kc

finalizing = threading.Event()

class SlowFinalizer:
    def __init__(self):
        self.finalizing, self.sleep = finalizing, time.sleep

    def __del__(self):
        self.finalizing.set()
        self.sleep(0.5)

# Held by a module of its own, which only the interpreter's finalization frees.
holder = types.ModuleType("slow_exit")
holder.keep = SlowFinalizer()
sys.modules["slow_exit"] = holder
del holder

started = threading.Event()
QID = uuid.UUID({qid!r})
CALL = {call!r}

def work():
    if CALL == "rest":
        client = kc.ApiClient()
        started.set()
        while True:
            client.get_organizations(None)
    scheduler = kc.SchedulerClient(kc.ClientOptions({scheduler!r}), kc.ClientOptions({scheduler!r}))
    if CALL == "scheduler":
        started.set()
        scheduler.get_direct_query_status(QID, None)
    elif CALL == "token_factory":
        def token():
            started.set()
            finalizing.wait()  # lets the interpreter lock go, and wants it back in the finalization
            return "tok"
        scheduler.get_direct_query_result(QID, token, 60_000)
    elif CALL == "flight":
        import pyarrow as pa
        reader = pa.RecordBatchReader.from_stream(scheduler.scan_flight(QID, None))
        reader.read_next_batch()
        started.set()
        reader.read_all()

threading.Thread(target=work, daemon=True).start()
if not started.wait(30):
    os._exit(99)
time.sleep(0.3)
{ending}
"""

ENDINGS = {"end of script": ("pass", 0), "sys.exit(0)": ("sys.exit(0)", 0), "sys.exit(3)": ("sys.exit(3)", 3)}


@pytest.fixture
def service(tmp_path):
    svc = cli_support.Service(tmp_path)
    yield svc
    svc.close()


@pytest.fixture
def cluster():
    c = FakeCluster()
    yield c
    c.close()


def prepare(case, request, qid):
    """The call's server and the environment of the child."""
    if case == "rest blocked":
        port = request.getfixturevalue("silent_port")
        return "rest", "", {"KAVELO_CLOUD_API_ADDR": f"http://127.0.0.1:{port}",
                            "KAVELO_CLOUD_ACCESS_TOKEN": cli_support.mint(3600)}
    if case == "rest looping":
        svc = request.getfixturevalue("service")
        return "rest", "", {k: v for k, v in svc.env.items() if k.startswith("KAVELO_CLOUD_")}
    cluster = request.getfixturevalue("cluster")
    scheduler = f"http://127.0.0.1:{cluster.port}"
    if case == "scheduler blocked":
        cluster.script("GetQueryStatus", {"stream": [], "hold": 60})  # no status, the stream stays open
        return "scheduler", scheduler, {}
    if case == "token_factory due":
        cluster.script("GetQueryResult", {"code": 14, "message": "not yet"})  # retried, asking for a new token
        return "token_factory", scheduler, {}
    table = pa.table({"n": pa.array(range(100), pa.int64())})
    cluster.script("GetQueryStatus", {"stream": [field(1, 3).hex()]})
    flight = FlightOnCluster(cluster)
    flight.script(str(qid), table.schema, [dict(tickets=[b"t"])])
    flight.ticket(b"t", stream(table.to_batches(max_chunksize=1), table.schema, delay_each=0.5))
    return "flight", scheduler, {}


CASES = ["rest blocked", "rest looping", "scheduler blocked", "token_factory due", "flight read"]


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("case", CASES)
def test_exit_during_a_call_keeps_the_status(case, ending, request):
    qid = uuid.uuid4()
    call, scheduler, env = prepare(case, request, qid)
    code, expected = ENDINGS[ending]
    site = support.make_site(support.BUILD_DIR / "test-site")
    script = SCRIPT.format(paths=[str(support.MODULE_DIR), str(site)], qid=str(qid), call=call, scheduler=scheduler,
                           ending=code)
    full_env = support.subprocess_env(site, **env)
    # Not -S: the Flight case reads with pyarrow from the environment's site-packages.
    r = subprocess.run([sys.executable, "-c", script], env=full_env, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr, r.stdout) == (expected, "", "")


# The interpreter exits a few milliseconds after a daemon thread started a call over TLS: the module's threads are
# then inside OpenSSL (loading CA certificates, in a handshake) while the process runs its exit handlers, OpenSSL's
# teardown among them when OpenSSL was initialised before the module (here by Python's ssl).

TLS_SCRIPT = """
import os, sys, threading, time
sys.path[:0] = {paths!r}
if {ssl_first!r}:
    import ssl
import kavelo_cloud as kc

CALL, TARGET, CA = {call!r}, {target!r}, {ca!r}
started = threading.Event()

def work():
    if CALL == "rest":
        client = kc.ApiClient()
        started.set()
        while True:
            try:
                client.get_organizations(None)
            except Exception:
                pass
    tls = kc.TLSOptions(ca_cert=open(CA, "rb").read())
    options = kc.ClientOptions(TARGET, tls_options=tls)
    if CALL == "scheduler":
        started.set()
        while True:
            kc.SchedulerClient(options, options)
    import pyarrow as pa
    scheduler = kc.SchedulerClient(options, options)
    started.set()
    pa.RecordBatchReader.from_stream(scheduler.scan_flight(__import__("uuid").UUID({qid!r}), None)).read_all()

threading.Thread(target=work, daemon=True).start()
if not started.wait(30):
    os._exit(99)
time.sleep({delay})
{ending}
"""


@pytest.fixture
def fake_service(tmp_path):
    from fakes.service import FakeService
    with FakeService(tmp_path / "service") as s:
        yield s


def prepare_tls(case, request, qid):
    """The call, its target and CA file, and the environment of the child."""
    if case.startswith("rest silent"):
        port = request.getfixturevalue("silent_port")
        return "rest", "", "", {"KAVELO_CLOUD_API_ADDR": f"https://127.0.0.1:{port}",
                                "KAVELO_CLOUD_ACCESS_TOKEN": cli_support.mint(3600)}
    if case == "service account":  # the token comes from the identity provider over https, through a proxy
        svc = request.getfixturevalue("fake_service")
        return "rest", "", "", dict(svc.env, KAVELO_CLOUD_CLIENT_ID=svc.client_id,
                                    KAVELO_CLOUD_CLIENT_SECRET=svc.client_secret)
    cluster = FakeCluster("--tls", str(request.getfixturevalue("tmp_path") / "tls"))
    request.addfinalizer(cluster.close)
    target = f"https://127.0.0.1:{cluster.port}"
    if case == "scheduler":
        return "scheduler", target, cluster.hello["ca"], {}
    table = pa.table({"n": pa.array(range(100), pa.int64())})
    cluster.script("GetQueryStatus", {"stream": [field(1, 3).hex()]})
    flight = FlightOnCluster(cluster)
    flight.script(str(qid), table.schema, [dict(tickets=[b"t"])])
    flight.ticket(b"t", stream(table.to_batches(max_chunksize=1), table.schema, delay_each=0.05))
    return "flight", target, cluster.hello["ca"], {}


TLS_CASES = ["rest silent", "rest silent, ssl imported first", "service account", "scheduler", "flight"]
DELAYS_MS = range(0, 21, 2)


@pytest.mark.parametrize("case", TLS_CASES)
def test_exit_while_a_thread_is_inside_openssl(case, request):
    qid = uuid.uuid4()
    call, target, ca, env = prepare_tls(case, request, qid)
    site = support.make_site(support.BUILD_DIR / "test-site")
    full_env = support.subprocess_env(site, **env)

    def run(i, delay_ms):
        code, expected = ("pass", 0) if i % 2 == 0 else ("sys.exit(4)", 4)
        script = TLS_SCRIPT.format(paths=[str(support.MODULE_DIR), str(site)], ssl_first="ssl" in case, call=call,
                                   target=target, ca=ca, qid=str(qid), delay=delay_ms / 1000, ending=code)
        r = subprocess.run([sys.executable, "-c", script], env=full_env, capture_output=True, text=True, timeout=60)
        return delay_ms, (r.returncode, r.stderr, r.stdout), (expected, "", "")

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(run, range(len(DELAYS_MS)), DELAYS_MS))
    assert [o for o in outcomes if o[1] != o[2]] == []


# The interpreter exits while a daemon thread reads Flight results into pyarrow, many small batches arriving. Once
# the interpreter finalizes, the reader must get no further batch: pyarrow would build its buffers from libarrow's
# static objects while the exit handlers destroy them. A C exit handler registered before pyarrow is imported
# sleeps after libarrow's teardown, so a batch handed out late always meets a torn-down libarrow.

READER_SCRIPT = """
import ctypes, os, sys, threading, time, uuid
sys.path[:0] = {paths!r}
if {grpc_first!r}:
    import grpc
libc = ctypes.CDLL(None)
libc.__cxa_atexit(libc.usleep, ctypes.c_void_p(200_000), None)  # usleep(200 ms), after libarrow's teardown
import pyarrow as pa
import kavelo_cloud as kc

TARGET, CA, QID = {target!r}, {ca!r}, uuid.UUID({qid!r})
started = threading.Event()

def work():
    tls = kc.TLSOptions(ca_cert=open(CA, "rb").read()) if CA else None
    options = kc.ClientOptions(TARGET, tls_options=tls)
    scheduler = kc.SchedulerClient(options, options)
    while True:
        reader = pa.RecordBatchReader.from_stream(scheduler.scan_flight(QID, None))
        started.set()
        reader.read_all()

threading.Thread(target=work, daemon=True).start()
if not started.wait(30):
    os._exit(99)
time.sleep({delay})
{ending}
"""

READER_CASES = ["h2c", "tls", "tls, grpc imported first"]
READER_ENDINGS = [("pass", 0), ("sys.exit(5)", 5), ("raise SystemExit(0)", 0)]


@pytest.mark.parametrize("case", READER_CASES)
def test_exit_while_a_thread_reads_a_flight_result(case, tmp_path):
    qid = uuid.uuid4()
    tls = case.startswith("tls")
    cluster = FakeCluster(*(["--tls", str(tmp_path / "tls")] if tls else []))
    try:
        table = pa.table({"n": pa.array(range(400), pa.int64()), "s": pa.array([f"row {i}" for i in range(400)])})
        cluster.script("GetQueryStatus", {"stream": [field(1, 3).hex()]})
        flight = FlightOnCluster(cluster)
        flight.script(str(qid), table.schema, [dict(tickets=[b"t"])])
        flight.ticket(b"t", stream(table.to_batches(max_chunksize=1), table.schema, delay_each=0.0005))
        target = f"{'https' if tls else 'http'}://127.0.0.1:{cluster.port}"
        site = support.make_site(support.BUILD_DIR / "test-site")
        env = support.subprocess_env(site)

        def run(i):
            delay_ms = i % 21
            code, expected = READER_ENDINGS[i % len(READER_ENDINGS)]
            script = READER_SCRIPT.format(paths=[str(support.MODULE_DIR), str(site)], grpc_first="grpc" in case,
                                          target=target, ca=cluster.hello["ca"] if tls else "", qid=str(qid),
                                          delay=delay_ms / 1000, ending=code)
            r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
            return delay_ms, code, (r.returncode, r.stderr, r.stdout), (expected, "", "")

        with ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(run, range(64)))
        assert [o for o in outcomes if o[2] != o[3]] == []
    finally:
        cluster.close()
