"""Drives the fake Flight service (tests/fakes/flight.py) in a child process: grpcio's own gRPC core must not
share a process with the module's."""

import base64
import json
import pathlib
import subprocess
import sys

import pyarrow as pa

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS))
from fakes.arrow_tables import ipc_messages, schema_ipc  # noqa: E402


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class FlightServer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-m", "fakes.flight"], cwd=TESTS, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.address = f"http://127.0.0.1:{self.port}"

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def script(self, query_id: str, schema: pa.Schema, polls: list, ordered: bool = False):
        """polls: dicts as the fake takes them, with tickets as bytes."""
        wire = []
        for p in polls:
            p = dict(p)
            p["tickets"] = [b64(t) if isinstance(t, bytes) else [b64(t[0]) if t[0] is not None else None, t[1]]
                            for t in p.get("tickets", [])]
            wire.append(p)
        return self.command(op="script", query_id=query_id, schema=b64(schema_ipc(schema)), polls=wire,
                            ordered=ordered)

    def ticket(self, ticket: bytes, *answers):
        return self.command(op="ticket", ticket=b64(ticket), answers=list(answers))

    def calls(self, method: str | None = None):
        calls = self.command(op="calls")["calls"]
        return [c for c in calls if method is None or c["method"] == method]

    def wait_done(self, method: str, count: int = 1, timeout: float = 20.0) -> bool:
        return self.command(op="wait_done", method=method, count=count, timeout=timeout)["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


class FlightOnCluster(FlightServer):
    """The Flight fake's commands, sent through the cluster fake (scheduler_support.FakeCluster) that hosts it."""

    def __init__(self, cluster):
        self.cluster = cluster

    def command(self, **cmd):
        cmd["op"] = "flight." + cmd["op"]
        return self.cluster.command(**cmd)


def stream(batches, schema, end=None, send_headers=True, delay_each=0.0, delay_end=0.0, **options) -> dict:
    return raw_stream(ipc_messages(batches, schema, **options), end, send_headers, delay_each, delay_end)


def raw_stream(messages, end=None, send_headers=True, delay_each=0.0, delay_end=0.0) -> dict:
    """An answer of (data_header, data_body) pairs as given, damaged ones included."""
    answer = {"messages": [[b64(h), b64(b)] for h, b in messages], "send_headers": send_headers,
              "delay_each": delay_each, "delay_end": delay_end}
    if end:
        answer["end"] = list(end)
    return answer


def trailers(code: int, message: str) -> dict:
    """Response headers, then at once the trailers with the status: no message at all."""
    return {"messages": [], "end": [code, message]}


def refuse(code: int, message: str) -> dict:
    return {"refuse": [code, message]}
