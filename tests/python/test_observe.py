"""The profile export against the fake control plane: QueryCloudObserver and QueryMetricPoller driven by a fake host
engine in a child interpreter, whose log lines are captured by the test sink."""

import base64
import json
import pathlib
import re
import subprocess
import sys
import threading
import time
import uuid
from http.server import ThreadingHTTPServer

import msgpack
import pytest

import support

sys.path.insert(0, str(support.ROOT / "tests" / "fakes"))
import control_plane_server  # noqa: E402

OBSERVER = "kavelo_cloud::cloud_export::observer"
CLIENT = "kavelo_cloud::cloud_export::client"
METRICS = "kavelo_cloud::cloud_export::metrics"
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$")

# The child's side: the module, the log capture and a host engine whose snapshot the test chooses.
PRELUDE = """
import importlib.machinery, importlib.util, json, os, signal, sys, threading, time, uuid
import kavelo_cloud as kc
_loader = importlib.machinery.ExtensionFileLoader("_kavelo_observe_testing", kc.__file__)
_spec = importlib.util.spec_from_file_location("_kavelo_observe_testing", kc.__file__, loader=_loader)
hooks = importlib.util.module_from_spec(_spec)
_loader.exec_module(hooks)
hooks.capture_start()
WS = uuid.UUID(os.environ["TEST_WORKSPACE"])
OUT = {}

class Host:
    def __init__(self, snapshot):
        self.snapshot = snapshot
        self.calls = 0
    def snapshot_query_metrics(self):
        self.calls += 1
        return self.snapshot

def wait_for_first_request():
    import urllib.request
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        req = urllib.request.Request(os.environ["KAVELO_CLOUD_API_ADDR"] + "/__fake/requests", data=b"{}")
        if json.load(urllib.request.urlopen(req)):
            return
        time.sleep(0.05)
    raise TimeoutError("the handler sent nothing")

def interrupt_after(seconds):
    main = threading.main_thread().ident
    threading.Timer(seconds, lambda: signal.pthread_kill(main, signal.SIGINT)).start()

def ops_done():
    print("OPS DONE", flush=True)
    sys.stdin.readline()
    OUT["events"] = hooks.capture_events()
    print(json.dumps(OUT), flush=True)
"""


def jwt():
    payload = json.dumps({"exp": int(time.time()) + 3600, "sub": "u"}).encode()
    return "eyJhbGciOiJub25lIn0." + base64.urlsafe_b64encode(payload).rstrip(b"=").decode() + ".c2ln"


@pytest.fixture(scope="module")
def service():
    svc = control_plane_server.Service(seed=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), control_plane_server.make_handler(svc))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    svc.url = f"http://127.0.0.1:{server.server_address[1]}"
    yield svc
    server.shutdown()


@pytest.fixture
def plane(service, tmp_path):
    service.control("reset", {"seed": True})
    service.tmp = tmp_path
    return service


def workspace(svc):
    return svc.plane.user["default_workspace_id"]


def reports(svc, kind=None):
    with svc.plane.lock:
        return [r for r in svc.plane.query_reports if kind is None or r[1] == kind]


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def run_child(svc, body, until=lambda: True, timeout=60.0, data=None):
    """Runs PRELUDE + data + body in a child interpreter that ends by calling ops_done(); once `until()` holds on
    the fake, the child reports its captured log events. Returns (output dict, completed process)."""
    code = PRELUDE + "".join(f"{k} = {v!r}\n" for k, v in (data or {}).items()) + body
    env = support.subprocess_env(support.make_site(support.BUILD_DIR / "test-site"),
                                 KAVELO_CLOUD_API_ADDR=svc.url, KAVELO_CLOUD_ACCESS_TOKEN=jwt(),
                                 KAVELO_CLOUD_CONFIG_DIR=str(svc.tmp / "config"), TEST_WORKSPACE=workspace(svc))
    child = subprocess.Popen([sys.executable, "-S", "-c", code], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(child.stdout), daemon=True)
    reader.start()
    try:
        ready = wait_for(lambda: any(line.startswith("OPS DONE") for line in lines) or child.poll() is not None,
                         timeout)
        if not ready or child.poll() is not None or not wait_for(until, timeout):
            child.kill()
            raise AssertionError(f"child output {lines!r}, errors:\n{child.stderr.read()}")
        child.stdin.write("\n")
        child.stdin.flush()
        child.wait(timeout)
    finally:
        if child.poll() is None:
            child.kill()
    reader.join(5)
    stderr = child.stderr.read()
    assert child.returncode == 0, stderr
    result = json.loads(lines[-1])
    return result, stderr


def events(out, target=None, level=None, message=None):
    return [e for e in out["events"] if (target is None or e[0] == target) and (level is None or e[1] == level)
            and (message is None or e[2] == message)]


def logical_plan():
    """Nodes 1, 2, 3: node 1 reads 2 and 3, node 2 reads 3."""
    return msgpack.packb([
        {"id": 1, "input_ids": [2, 3], "properties": {"type": "Select", "exprs": ["a", "b"]}},
        {"id": 2, "input_ids": [3], "properties": {"type": "Filter", "predicate": ["a > 1"]}},
        {"id": 3, "input_ids": [], "properties": {"type": "DataFrameScan", "n_rows": 4, "schema_names": ["a"]}},
    ])


def physical_plan():
    return msgpack.packb([
        {"id": 10, "input_ids": [11], "properties": {"type": "InMemorySink"}},
        {"id": 11, "input_ids": [], "properties": {"type": "InMemorySource", "n_rows": 4, "schema_names": ["a"]}},
        {"id": 12, "input_ids": [], "properties": {"type": "Filter", "predicate": "a > 1"}},
    ])


def snapshot(*keys, done=False):
    return msgpack.packb([{"phys_node_key": k, "total_polls": 7, "rows_sent": 3 + i, "done": done}
                          for i, k in enumerate(keys)])


def test_started_planned_and_failed_bodies(plane):
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
observer.on_query_started(q)
observer.on_query_planned(q, Host(None), IR, PHYS).close()
observer.on_query_failed(query_id=q, err="")
ops_done()
""", until=lambda: len(reports(plane)) == 3,
        data={"QUERY": str(uuid.uuid4()), "IR": logical_plan(), "PHYS": physical_plan()})
    (qs, started, body_s), (qp, planned, body_p), (qf, failed, body_f) = reports(plane)
    assert (started, planned, failed) == ("started", "update", "failed")
    assert list(body_s) == ["timestamp"] and TIMESTAMP.match(body_s["timestamp"])
    assert body_p["metrics"] is None and body_p["is_final"] is False
    assert body_p["plan"]["ir_plan"] == {
        "edges": [{"source": 1, "target": 2}, {"source": 1, "target": 3}, {"source": 2, "target": 3}],
        "nodes": [
            {"id": 1, "properties": {"exprs": ["a", "b"]}, "subtitle": "a, b", "title": None, "type_id": "Select"},
            {"id": 2, "properties": {"predicate": ["a > 1"]}, "subtitle": "a > 1", "title": None, "type_id": "Filter"},
            {"id": 3, "properties": {"n_rows": 4, "schema_names": ["a"]}, "subtitle": None, "title": None,
             "type_id": "DataFrameScan"},
        ],
        "num_roots": 1,
        "title": "",
    }
    phys = body_p["plan"]["phys_plan"]
    assert phys["num_roots"] == 2 and phys["edges"] == [{"source": 10, "target": 11}]
    assert [n["warnings"] for n in phys["nodes"]] == [[{"id": "MemoryIntensive"}]] * 2 + [[]]
    assert body_f == {"timestamp": body_f["timestamp"], "error": ""}
    # The raw body keeps the update's own key order and the documents' byte order.
    raw = [r for r in plane.control("requests", {}) if r["method"] == "PUT"][0]
    text = base64.b64decode(raw["body_b64"]).decode()
    assert text.startswith('{"timestamp":"') and '"plan":{"ir_plan":{"edges":[' in text
    assert text.endswith('"metrics":null,"is_final":false}')
    # An empty snapshot sends no final update.
    assert len(reports(plane, "update")) == 1
    q = str(qs)
    assert [(e[1], e[2], e[3]) for e in events(out, OBSERVER)] == [
        ("DEBUG", "initializing new QueryCloudObserver", {"workspace_id": workspace(plane)}),
        ("DEBUG", "received `on_query_started` hook", {"query_id": q}),
        ("DEBUG", "received `on_query_planned` hook", {"query_id": q}),
        ("DEBUG", "received `on_query_failed` hook", {"query_id": q}),
    ]


def test_close_sends_exactly_one_final_update_after_the_earlier_ones(plane):
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
host = Host(SNAP)
observer.on_query_started(q)
poller = observer.on_query_planned(q, host, IR, PHYS)
OUT["first"] = poller.close()
OUT["second"] = poller.close()
OUT["calls"] = host.calls
ops_done()
""", until=lambda: len(reports(plane)) == 3,
        data={"QUERY": str(uuid.uuid4()), "IR": logical_plan(), "PHYS": physical_plan(), "SNAP": snapshot(10, 11, 12)})
    kinds = [(r[1], r[2]["is_final"] if r[1] == "update" else None) for r in reports(plane)]
    assert kinds == [("started", None), ("update", False), ("update", True)]
    final = reports(plane)[-1][2]
    assert final["plan"] is None
    assert [(m["phys_node_key"], m["query_phys_node_kind"], m["rows_sent"]) for m in final["metrics"]] == [
        (10, "Sink", 3), (11, "Scan", 4), (12, "Other", 5)]
    assert out["first"] is None and out["second"] is None and out["calls"] == 1
    assert [(e[1], e[2]) for e in events(out, METRICS)] == [("INFO", "close guard called, finishing query")]


def test_deleting_an_unclosed_poller_takes_the_final_sample(plane):
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
poller = observer.on_query_planned(q, Host(SNAP), IR, PHYS)
del poller
OUT["after_delete"] = len(hooks.capture_events())
ops_done()
""", until=lambda: len(reports(plane)) == 2,
        data={"QUERY": str(uuid.uuid4()), "IR": logical_plan(), "PHYS": physical_plan(), "SNAP": snapshot(10)})
    assert reports(plane)[-1][2]["is_final"] is True
    assert events(out, METRICS, "INFO", "close guard called, finishing query")


@pytest.mark.parametrize("host, phys, snap, expect", [
    ("object()", "PHYS", "b''", ("WARN", "failed to sample query metrics",
                                   "AttributeError: 'object' object has no attribute 'snapshot_query_metrics'")),
    ("Host('text')", "PHYS", "b''", ("WARN", "failed to sample query metrics", "TypeError")),
    ("Host(b'\\xc1')", "PHYS", "b''", ("WARN", "failed to deserialize query metrics", None)),
    ("Host(SNAP)", "None", "b''", ("DEBUG", "cannot deserialize metrics correctly without phys plan", None)),
    ("Host(SNAP_UNKNOWN)", "PHYS", "b''", ("WARN", "metrics contained phys_node_key which was not in the plan", None)),
])
def test_sample_failures_are_logged_and_send_nothing(plane, host, phys, snap, expect):
    out, _ = run_child(plane, f"""
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
observer.on_query_planned(q, {host}, IR, {phys}).close()
ops_done()
""", until=lambda: len(reports(plane)) == 1,
        data={"QUERY": str(uuid.uuid4()), "IR": logical_plan(), "PHYS": physical_plan(), "SNAP": snapshot(10),
              "SNAP_UNKNOWN": snapshot(10, 99)})
    level, message, error = expect
    found = events(out, METRICS, level, message)
    assert len(found) == 1, out["events"]
    if error is not None:
        assert found[0][3]["error"].startswith(error)
    assert [r[1] for r in reports(plane)] == ["update"]  # the plan only: no final update


def test_failed_submissions_warn_and_the_handler_goes_on(plane):
    query = str(uuid.uuid4())
    plane.plane.script("POST", f"/api/v1/workspace/{workspace(plane)}/query/{query}/started", 404,
                       {"message": "no such query"})
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
observer.on_query_started(q)
observer.on_query_failed(q, "boom")
ops_done()
""", until=lambda: len(reports(plane, "failed")) == 1, data={"QUERY": query})
    warns = events(out, OBSERVER, "WARN", "failed to handle message")
    assert len(warns) == 1
    assert warns[0][3]["message_type"] == "Started"
    assert warns[0][3]["error"].startswith("failed to register query: ")
    assert reports(plane, "failed")[0][2]["error"] == "boom"


def test_plans_that_cannot_be_decoded_are_sent_as_null(plane):
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
observer.on_query_planned(q, Host(b''), b'', b'\\x93\\x01')
observer.on_query_planned(q, Host(b''), bytearray(IR), b'\\xc0')
ops_done()
""", until=lambda: len(reports(plane)) == 2, data={"QUERY": str(uuid.uuid4()), "IR": logical_plan()})
    first, second = (r[2]["plan"] for r in reports(plane))
    assert first == {"ir_plan": None, "phys_plan": None}
    assert second["ir_plan"]["num_roots"] == 1 and second["phys_plan"] is None
    ir_warn = events(out, CLIENT, "WARN", "failed to serialize IR plan")
    phys_warn = events(out, CLIENT, "WARN", "failed to serialize physical plan")
    assert len(ir_warn) == 1 and len(phys_warn) == 1  # nil logs nothing
    assert ir_warn[0][3]["error"].startswith("failed to parse IR plan")
    assert phys_warn[0][3]["error"].startswith("failed to parse physical plan")
    assert set(ir_warn[0][3]) == {"query_id", "error"}


def test_ninth_hook_blocks_while_the_control_plane_hangs(plane):
    query = str(uuid.uuid4())
    # The first report hangs for 3 s (a scripted answer, not recorded as a report).
    plane.plane.script("POST", f"/api/v1/workspace/{workspace(plane)}/query/{query}/started", 204, times=1,
                       delay=3.0)
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
observer.on_query_started(q)      # taken by the handler, whose submission hangs
wait_for_first_request()
took = []
for _ in range(9):
    t = time.monotonic()
    observer.on_query_started(q)
    took.append(time.monotonic() - t)
OUT["took"] = took
ops_done()
""", until=lambda: len(reports(plane, "started")) == 9, data={"QUERY": query})
    took = out["took"]
    assert max(took[:8]) < 1.0, took
    assert took[8] > 1.5, took


def test_interrupt_ends_a_blocked_hook_and_drops_its_message(plane):
    query = str(uuid.uuid4())
    plane.plane.script("POST", f"/api/v1/workspace/{workspace(plane)}/query/{query}/started", 204, times=1,
                       delay=3.0)
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
observer.on_query_started(q)
wait_for_first_request()
for _ in range(8):
    observer.on_query_started(q)
interrupt_after(0.5)
t = time.monotonic()
try:
    observer.on_query_failed(q, "never queued")
    OUT["raised"] = None
except KeyboardInterrupt:
    OUT["raised"] = "KeyboardInterrupt"
OUT["took"] = time.monotonic() - t
ops_done()
""", until=lambda: len(reports(plane, "started")) == 8, data={"QUERY": query})  # the scripted answer is not recorded
    assert out["raised"] == "KeyboardInterrupt" and out["took"] < 2.5
    warns = events(out, OBSERVER, "WARN", "failed to queue message")
    assert len(warns) == 1 and warns[0][3]["message_type"] == "Failed"
    time.sleep(0.3)
    assert reports(plane, "failed") == []


def test_interrupt_ends_close_waiting_for_a_slot(plane):
    query = str(uuid.uuid4())
    plane.plane.script("POST", f"/api/v1/workspace/{workspace(plane)}/query/{query}/started", 204, times=1,
                       delay=3.0)
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
observer.on_query_started(q)
wait_for_first_request()
poller = observer.on_query_planned(q, Host(SNAP), IR, PHYS)   # queued: 1 of 8
for _ in range(7):
    observer.on_query_started(q)
interrupt_after(0.5)
try:
    poller.close()
    OUT["raised"] = None
except KeyboardInterrupt:
    OUT["raised"] = "KeyboardInterrupt"
OUT["again"] = poller.close()
ops_done()
""", until=lambda: len(reports(plane, "started")) == 7,
        data={"QUERY": query, "IR": logical_plan(), "PHYS": physical_plan(), "SNAP": snapshot(10)})
    assert out["raised"] == "KeyboardInterrupt" and out["again"] is None
    drops = events(out, METRICS, "WARN", "failed to submit query metrics")
    assert len(drops) == 1 and "interrupted" in drops[0][3]["error"]
    time.sleep(0.3)
    assert all(not r[2]["is_final"] for r in reports(plane, "update"))


def test_runtime_thread_close_raises_and_drop_does_not_wait(plane):
    out, _ = run_child(plane, """
q = uuid.UUID(QUERY)
observer = kc.QueryCloudObserver(WS)
other = observer.on_query_planned(uuid.uuid4(), Host(SNAP), IR, PHYS)

class Closer:
    def snapshot_query_metrics(self):
        global other
        try:
            other.close()
            OUT["close"] = None
        except RuntimeError as e:
            OUT["close"] = str(e)
        other = None          # the last reference: dropped on the runtime thread
        return SNAP

observer.on_query_planned(q, Closer(), IR, PHYS).close()
ops_done()
""", until=lambda: sum(1 for r in reports(plane, "update") if r[2]["is_final"]) == 2,
        data={"QUERY": str(uuid.uuid4()), "IR": logical_plan(), "PHYS": physical_plan(), "SNAP": snapshot(10)})
    assert out["close"] == "Cannot block on the shared runtime from one of its own worker threads"
    assert len(events(out, METRICS, "INFO", "close guard called, finishing query")) == 2


def test_interpreter_exits_cleanly_with_an_unclosed_poller(plane):
    env = support.subprocess_env(support.make_site(support.BUILD_DIR / "test-site"),
                                 KAVELO_CLOUD_API_ADDR=plane.url, KAVELO_CLOUD_ACCESS_TOKEN=jwt(),
                                 KAVELO_CLOUD_CONFIG_DIR=str(plane.tmp / "config"))
    code = f"""
import uuid, kavelo_cloud as kc
class Host:
    def snapshot_query_metrics(self):
        return {snapshot(10)!r}
observer = kc.QueryCloudObserver(uuid.UUID({workspace(plane)!r}))
kept = observer.on_query_planned(uuid.uuid4(), Host(), {logical_plan()!r}, {physical_plan()!r})
cycle = [kept]
cycle.append(cycle)   # freed only by the collector at exit, if at all
print("bye", flush=True)
"""
    r = subprocess.run([sys.executable, "-S", "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "bye\n" and "Fatal" not in r.stderr


def test_argument_checks(plane):
    out, _ = run_child(plane, """
observer = kc.QueryCloudObserver(WS)
results = {}
def attempt(name, f):
    try:
        f()
        results[name] = None
    except Exception as e:
        results[name] = f"{type(e).__name__}: {e}"
q = uuid.uuid4()
attempt("str query id", lambda: observer.on_query_started(str(q)))
attempt("str plan", lambda: observer.on_query_planned(q, None, "plan", None))
attempt("bad element", lambda: observer.on_query_planned(q, None, [1, 300], None))
attempt("missing physical plan", lambda: observer.on_query_planned(q, None, b""))
attempt("bad err", lambda: observer.on_query_failed(q, b"x"))
attempt("str workspace", lambda: kc.QueryCloudObserver(str(WS)))
attempt("no constructor", lambda: type(observer.on_query_planned(q, None, [0x90], None))())
OUT["results"] = results
OUT["signature"] = [kc.QueryCloudObserver.__text_signature__, kc.QueryCloudObserver.on_query_planned.__text_signature__]
ops_done()
""", until=lambda: len(reports(plane)) == 1)
    r = out["results"]
    assert "TypeError" in r["str query id"] and "'query_id'" in r["str query id"]
    assert "TypeError" in r["str plan"] and "'ir_plan'" in r["str plan"]
    assert "TypeError" in r["bad element"] and "'ir_plan'" in r["bad element"]
    assert "TypeError" in r["missing physical plan"] and "physical_plan" in r["missing physical plan"]
    assert "TypeError" in r["bad err"] and "'err'" in r["bad err"]
    assert "TypeError" in r["str workspace"] and "'workspace_id'" in r["str workspace"]
    assert r["no constructor"].startswith("TypeError: cannot create")
    assert out["signature"] == ["(workspace_id)", "($self, query_id, metric_exporter_handle, ir_plan, physical_plan)"]
    # Only the list-of-integers plan got through.
    assert [r[2]["plan"]["ir_plan"] for r in reports(plane)] == [{"edges": [], "nodes": [], "num_roots": 0,
                                                                 "title": ""}]
