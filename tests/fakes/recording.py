"""What the socket fakes record (requests and connection events) and the JSON-line command loop that reports it."""

from __future__ import annotations

import json
import sys
import threading
import time
from typing import Callable


class Recorder:
    """Requests and connection events ({"connection": n, "event": "open" | "close"}) under one lock."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.requests: list = []
        self.events: list[dict] = []

    def reset(self) -> None:
        with self.lock:
            self.requests.clear()
            self.events.clear()

    def wait_for(self, predicate: Callable[[], bool], timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if predicate():
                    return True
            time.sleep(0.01)
        with self.lock:
            return predicate()

    def _note(self, connection: int, event: str) -> None:
        with self.lock:
            self.events.append({"connection": connection, "event": event})


def serve_commands(recorder: Recorder, extra: dict[str, Callable[[dict], dict]] | None = None) -> None:
    """Answers one JSON line on stdout for each command line on stdin ("requests", "events", "wait_closed",
    "reset", and the `extra` operations) until stdin closes."""
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        if extra and op in extra:
            answer = extra[op](cmd)
        elif op == "requests":
            with recorder.lock:
                answer = {"requests": [r if isinstance(r, dict) else r.to_json() for r in recorder.requests]}
        elif op == "events":
            with recorder.lock:
                answer = {"events": list(recorder.events)}
        elif op == "wait_closed":
            count = cmd.get("count", 1)
            ok = recorder.wait_for(lambda: sum(e["event"] == "close" for e in recorder.events) >= count,
                                   cmd.get("timeout", 5.0))
            answer = {"ok": ok}
        elif op == "reset":
            recorder.reset()
            answer = {"ok": True}
        else:
            answer = {"error": f"unknown op {op!r}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
