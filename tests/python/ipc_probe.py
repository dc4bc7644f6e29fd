"""Child process that reads hostile streams with the module and judges every exported batch with pyarrow, so that a
crash shows up as a dead child instead of a dead test run.

One JSON request per stdin line, one JSON answer per stdout line:
  {"ipc": b64 of an encapsulated IPC stream}        read through the IPC test hook
  {"flight": [address, query_id]}                    read through the Flight fetch of a scripted query
  "compare": b64 of the same stream, encapsulated    (optional) pyarrow's own reader reads it too
Answer: {"items": [["batch", {"rows": n, "invalid": text|null, "invalid_full": text|null}] | ["error", text]],
         "rss_growth_kib": peak RSS growth while reading,
         "differs": null, or which batch differs from the one pyarrow's reader makes (where that one is valid)}
Or {"hold": [address, b64 IPC schema, [b64 ticket, ...], seconds, read_rest]}: DoGet of the tickets over the HTTP/2
client; the first item is read and held for `seconds` while the server goes on, then the rest is read or dropped.
Answer: {"first": item, "rest": [item, ...], "rss_growth_kib": the peak of resident memory while holding, above
what it was when the fetch started}
"""

import base64
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import pyarrow as pa

import support


class Capsule:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, schema=None):
        return self.capsule


MAX_ROWS_READ = 100_000  # lengths can be huge without memory behind them (null columns): only check those


def judge(batch: pa.RecordBatch) -> dict:
    out = {"rows": batch.num_rows, "invalid": None, "invalid_full": None}
    try:
        batch.validate()
    except pa.ArrowInvalid as e:
        out["invalid"] = str(e)
        return out  # reading the content of a batch that fails this check may crash the consumer
    try:
        batch.validate(full=True)
    except pa.ArrowInvalid as e:
        out["invalid_full"] = str(e)
        return out
    if batch.num_rows <= MAX_ROWS_READ:
        for read in [batch.to_pylist] + [c.to_pylist for c in batch.columns]:
            try:
                read()
            except (ValueError, OverflowError, pa.ArrowException):
                pass  # values Python cannot hold (nanosecond durations, invalid UTF-8): raised, not crashed
    return out


def read(source, batches: list | None = None) -> list:
    items = []
    try:
        reader = pa.RecordBatchReader.from_stream(source)
    except (ValueError, OSError) as e:
        return [["error", str(e)]]
    while True:
        try:
            batch = reader.read_next_batch()
        except StopIteration:
            return items
        except (pa.ArrowException, ValueError, OSError) as e:
            items.append(["error", str(e)])
            return items
        items.append(["batch", judge(batch)])
        if batches is not None:
            batches.append(batch)


def differs(items: list, ours: list, data: bytes) -> str | None:
    """Which of our valid batches differs from pyarrow's reading of the same stream, where pyarrow's is valid too."""
    if not ours:
        return None
    print("pyarrow's reader follows", file=sys.stderr, flush=True)
    judged = [v for k, v in items if k == "batch"]
    try:
        reader = pa.ipc.open_stream(data)
        if not reader.schema.equals(ours[0].schema):
            return None
        for i, theirs in enumerate(reader):
            if i >= len(ours):
                break
            theirs.validate(full=True)
            if judged[i]["invalid"] is None and judged[i]["invalid_full"] is None and not ours[i].equals(theirs):
                return f"batch {i}"
    except (pa.ArrowException, ValueError, OSError):
        pass
    return None


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def item_of(reader) -> list:
    try:
        return ["batch", {"rows": reader.read_next_batch().num_rows}]
    except StopIteration:
        return ["end", None]
    except (pa.ArrowException, ValueError, OSError) as e:
        return ["error", str(e)]


def hold(hooks, address: str, schema: bytes, tickets: list, seconds: float, read_rest: bool) -> dict:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    before = status_kib("VmRSS")
    reader = pa.RecordBatchReader.from_stream(hooks.flight_from_tickets(address, schema, tickets, 0.01))
    first = item_of(reader)
    time.sleep(seconds)
    growth = status_kib("VmHWM") - before
    rest = []
    while read_rest and (not rest or rest[-1][0] == "batch") and len(rest) < 1000:
        rest.append(item_of(reader))
    return {"first": first, "rest": rest, "rss_growth_kib": growth}


def main():
    sys.path[:0] = [str(support.MODULE_DIR), str(support.make_site(support.BUILD_DIR / "test-site"))]
    hooks = support.load_testing()
    for line in sys.stdin:
        request = json.loads(line)
        if "hold" in request:
            address, schema, tickets, seconds, read_rest = request["hold"]
            tickets = [base64.b64decode(t) for t in tickets]
            print(json.dumps(hold(hooks, address, base64.b64decode(schema), tickets, seconds, read_rest)), flush=True)
            continue
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        if "ipc" in request:
            try:
                source = Capsule(hooks.ipc_stream(base64.b64decode(request["ipc"])))
            except ValueError as e:
                items = [["error", str(e)]]
            else:
                items = read(source)
        else:
            address, query_id = request["flight"]
            batches = []
            items = read(hooks.scan_flight_channel(address, query_id, 0.01), batches)
        growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        difference = differs(items, batches, base64.b64decode(request["compare"])) if "compare" in request else None
        print(json.dumps({"items": items, "rss_growth_kib": growth, "differs": difference}), flush=True)


class Probe:
    """The parent's end: one child for many requests; a child that dies fails the request that killed it, and the
    next request starts a new one."""

    def __init__(self, env: dict | None = None, timeout: float = 120):
        self.env = {**os.environ, **(env or {})}
        self.timeout = timeout
        self.proc = None

    def _start(self):
        self.stderr = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen([sys.executable, __file__], cwd=pathlib.Path(__file__).parent,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     text=True, env=self.env)

    def ask(self, request: dict) -> dict:
        if self.proc is None or self.proc.poll() is not None:
            self._start()
        try:
            self.proc.stdin.write(json.dumps(request) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except BrokenPipeError:
            line = ""
        if not line:
            self.proc.wait(timeout=self.timeout)
            self.stderr.seek(0)
            raise AssertionError(f"the reading child died (exit status {self.proc.returncode}):\n"
                                 f"{self.stderr.read()[-3000:]}")
        return json.loads(line)

    def ipc(self, data: bytes) -> dict:
        return self.ask({"ipc": base64.b64encode(data).decode()})

    def flight(self, address: str, query_id: str, compare: bytes | None = None) -> dict:
        request = {"flight": [address, query_id]}
        if compare is not None:
            request["compare"] = base64.b64encode(compare).decode()
        return self.ask(request)

    def hold(self, address: str, schema: bytes, tickets: list, seconds: float, read_rest: bool) -> dict:
        encoded = [base64.b64encode(t).decode() for t in tickets]
        return self.ask({"hold": [address, base64.b64encode(schema).decode(), encoded, seconds, read_rest]})

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait(timeout=self.timeout)
            self.stderr.close()


if __name__ == "__main__":
    main()
