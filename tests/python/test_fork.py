"""The module in a process forked after its first call (os.fork, multiprocessing's "fork" start method): the runtime's
threads stayed in the parent, so a call there fails at once and says what to do instead; the child leaves the
parent's connections alone, also when it frees the module's objects as it ends, and the parent goes on using them."""

import json
import subprocess
import sys
import uuid

import pyarrow as pa
import pytest

import cli_support
import support
from flight_support import FlightOnCluster, stream
from scheduler_support import FakeCluster, field

FORKED_CHILD_ERROR = (
    "kavelo_cloud cannot be used in a process forked after it started its threads (os.fork, or multiprocessing's "
    '"fork" start method): its threads and connections stay with the parent. Start such processes with '
    'multiprocessing\'s "spawn" or "forkserver" start method, or fork them before the process makes its first '
    "ApiClient, SchedulerClient or QueryCloudObserver or calls resolve_compute_context_specs or cli_main.")

SCRIPT = """
import json, multiprocessing, os, signal, sys, time
sys.path[:0] = {paths!r}
import kavelo_cloud as kc

CASE, TARGET, CA = {case!r}, {target!r}, {ca!r}
client = None

def call():  # the first one makes the client
    global client
    if CASE == "rest":
        client = client or kc.ApiClient()
        return len(client.get_organizations(None))
    if client is None:
        options = kc.ClientOptions(TARGET, tls_options=kc.TLSOptions(ca_cert=open(CA, "rb").read()))
        client = kc.SchedulerClient(options, options)
    return client.get_compute_versions(None) is not None

def in_child():
    signal.alarm(10)  # a call that hangs ends the child
    start = time.monotonic()
    try:
        outcome = ("returned", call())
    except Exception as e:
        outcome = (type(e).__name__, str(e))
    return outcome, time.monotonic() - start

def report(**fields):
    print(json.dumps(fields), flush=True)

if {early!r}:  # forked before the first call: the child has a runtime of its own
    pid = os.fork()
    if pid == 0:
        report(how="fork before the first call", outcome=in_child()[0])
        sys.exit(0)
    os.waitpid(pid, 0)

report(how="parent", outcome=call())
pid = os.fork()
if pid == 0:
    outcome, seconds = in_child()
    report(how="os.fork", outcome=outcome, seconds=seconds)
    sys.exit(0)  # ends as a script does: the interpreter frees the client and the module
_, status = os.waitpid(pid, 0)
report(how="os.fork status", outcome=os.waitstatus_to_exitcode(status))

with multiprocessing.get_context("fork").Pool(1) as pool:
    outcome, seconds = pool.apply_async(in_child).get(timeout=20)
report(how="multiprocessing fork", outcome=outcome, seconds=seconds)

report(how="parent after", outcome=call())
"""


@pytest.fixture
def service(tmp_path):
    svc = cli_support.Service(tmp_path)
    yield svc
    svc.close()


def prepare(case, request):
    if case == "rest":
        svc = request.getfixturevalue("service")
        return "", "", {k: v for k, v in svc.env.items() if k.startswith("KAVELO_CLOUD_")}, None
    cluster = FakeCluster("--tls", str(request.getfixturevalue("tmp_path") / "tls"))
    request.addfinalizer(cluster.close)
    cluster.script("GetComputeVersions", {"bytes_hex": field(1, b"").hex()})
    return f"https://127.0.0.1:{cluster.port}", cluster.hello["ca"], {}, cluster


@pytest.mark.parametrize("case", ["rest", "scheduler over TLS"])
@pytest.mark.parametrize("early", [False, True], ids=["", "forked before the first call too"])
def test_a_forked_child_fails_at_once_and_leaves_the_parent_working(case, early, request):
    target, ca, env, cluster = prepare(case, request)
    site = support.make_site(support.BUILD_DIR / "test-site")
    script = SCRIPT.format(paths=[str(support.MODULE_DIR), str(site)], case=case, target=target, ca=ca, early=early)
    r = subprocess.run([sys.executable, "-c", script], env=support.subprocess_env(site, **env), capture_output=True,
                       text=True, timeout=90)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    reports = {entry["how"]: entry for entry in map(json.loads, r.stdout.splitlines())}
    result = 1 if case == "rest" else True  # the seeded organization / a versions record

    for how in ("os.fork", "multiprocessing fork"):
        kind, text = reports[how]["outcome"]
        assert (kind, text) == ("RuntimeError", FORKED_CHILD_ERROR), reports[how]
        assert reports[how]["seconds"] < 1.0
    assert reports["os.fork status"]["outcome"] == 0
    assert reports["parent"]["outcome"] == reports["parent after"]["outcome"] == result
    if early:
        assert reports["fork before the first call"]["outcome"] == ["returned", result]
    if cluster:
        # The parent's calls before and after the children went over one connection: no child closed it.
        peers = [req["peer"] for req in cluster.requests("GetComputeVersions")]
        assert len(set(peers[-2:] if early else peers)) == 1, peers


FLIGHT_SCRIPT = """
import os, signal, sys, uuid
sys.path[:0] = {paths!r}
import pyarrow as pa
import kavelo_cloud as kc

options = kc.ClientOptions({target!r})
scheduler = kc.SchedulerClient(options, options)
unread = scheduler.scan_flight(uuid.UUID({qid!r}), None)
reader = pa.RecordBatchReader.from_stream(scheduler.scan_flight(uuid.UUID({qid!r}), None))
reader.read_next_batch()
pid = os.fork()
if pid == 0:
    signal.alarm(10)
    for read in (reader.read_all, lambda: pa.RecordBatchReader.from_stream(unread).read_all()):
        try:
            read()
            print("read")
        except OSError as e:
            print(e)
    sys.exit(0)
os.waitpid(pid, 0)
print(reader.read_all().num_rows, pa.RecordBatchReader.from_stream(unread).read_all().num_rows)
"""


def test_flight_results_of_the_parent_fail_in_a_forked_child(tmp_path):
    """Streams made by the parent (one half read): the child's reads fail at once, the parent's go on."""
    qid = uuid.uuid4()
    cluster = FakeCluster()
    try:
        table = pa.table({"n": pa.array(range(50), pa.int64())})
        cluster.script("GetQueryStatus", {"stream": [field(1, 3).hex()]})
        flight = FlightOnCluster(cluster)
        flight.script(str(qid), table.schema, [dict(tickets=[b"t"])])
        flight.ticket(b"t", stream(table.to_batches(max_chunksize=5), table.schema, delay_each=0.01))
        site = support.make_site(support.BUILD_DIR / "test-site")
        script = FLIGHT_SCRIPT.format(paths=[str(support.MODULE_DIR), str(site)],
                                      target=f"http://127.0.0.1:{cluster.port}", qid=str(qid))
        r = subprocess.run([sys.executable, "-c", script], env=support.subprocess_env(site), capture_output=True,
                           text=True, timeout=60)
    finally:
        cluster.close()
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    child = r.stdout.splitlines()[:2]
    assert [line.startswith("kavelo_cloud cannot be used in a process forked") for line in child] == [True, True]
    assert r.stdout.splitlines()[2:] == ["45 50"]

MADE_BEFORE_THE_FORK = {
    # Nothing that starts threads: the child is a process of its own.
    "import and options": "kc.ClientOptions(TARGET, tls_options=kc.TLSOptions(insecure=True)); "
                          "kc.serialize_query_settings(engine='auto', plan_dot=False, "
                          "shuffle_opts=kc.PyShuffleOpts.new('auto', 'auto', None), n_retries=0, n_workers=None, "
                          "distributed_settings=None, optimization_flags=None, flight_ttl=None, "
                          "flight_maintain_order=None)",
    # Making any of these starts the threads, though nothing is called.
    "ApiClient": "kc.ApiClient()",
    "QueryCloudObserver": "kc.QueryCloudObserver(uuid.uuid4())",
    "SchedulerClient": "kc.SchedulerClient(kc.ClientOptions(TARGET), kc.ClientOptions(TARGET))",
}

CHILD_SCRIPT = """
import json, os, signal, sys, uuid
sys.path[:0] = {paths!r}
import pyarrow as pa
import kavelo_cloud as kc

TARGET, QID = {target!r}, uuid.UUID({qid!r})
made = {made}
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    outcome = {{}}
    try:
        outcome["organizations"] = len(kc.ApiClient().get_organizations(None))
        scheduler = kc.SchedulerClient(kc.ClientOptions(TARGET), kc.ClientOptions(TARGET))
        outcome["rows"] = pa.RecordBatchReader.from_stream(scheduler.scan_flight(QID, None)).read_all().num_rows
    except Exception as e:
        outcome["error"] = [type(e).__name__, str(e)]
    print(json.dumps(outcome), flush=True)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("made", MADE_BEFORE_THE_FORK)
def test_what_the_parent_made_before_the_fork_decides_whether_the_child_can_work(made, service):
    """The error names what must come after the fork; what it does not name leaves the child a working process."""
    qid = uuid.uuid4()
    with FakeCluster() as cluster:
        table = pa.table({"n": pa.array(range(7), pa.int64())})
        cluster.script("GetQueryStatus", {"stream": [field(1, 3).hex()]})
        flight = FlightOnCluster(cluster)
        flight.script(str(qid), table.schema, [dict(tickets=[b"t"])])
        flight.ticket(b"t", stream(table.to_batches(), table.schema))
        script = CHILD_SCRIPT.format(paths=[str(support.MODULE_DIR), str(service.site)],
                                     target=f"http://127.0.0.1:{cluster.port}", qid=str(qid),
                                     made=MADE_BEFORE_THE_FORK[made])
        env = {k: v for k, v in service.env.items() if k.startswith("KAVELO_CLOUD_")}
        r = subprocess.run([sys.executable, "-c", script], env=support.subprocess_env(service.site, **env),
                           capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    child, status = r.stdout.splitlines()
    assert status == "0"
    if made == "import and options":
        assert json.loads(child) == {"organizations": 1, "rows": 7}
    else:
        assert json.loads(child) == {"error": ["RuntimeError", FORKED_CHILD_ERROR]}
