"""Fake Arrow Flight service (grpcio): PollFlightInfo and DoGet of "arrow.flight.protocol.FlightService".

Mount it on any grpcio server with `FlightFake.add_to_server(server)`, so it shares the scheduler's port. Results
are scripted per query id: the PollInfo answers in order (growing endpoint lists, a descriptor while more is to
come) and, per ticket, the answer of each DoGet attempt in order (the last one repeats):

    fake.script(query_id, polls=[Poll([b"t1"], more=True), Poll([b"t1", b"t2"])], ordered=False)
    fake.tickets[b"t1"] = [Refuse(14, "Migrating Partition"), Stream(ipc_messages(table))]

Streams are IPC streams written by pyarrow, cut into FlightData messages. The fake records every call with its
metadata and whether the client cancelled it.
"""

import threading
import time
from concurrent import futures
from dataclasses import dataclass, field

import grpc
import pyarrow as pa

try:
    from .arrow_tables import ipc_messages, schema_ipc  # noqa: F401
    from .flight_wire import field as _field, flight_data, varint as _varint  # noqa: F401
except ImportError:  # loaded as a top-level module next to it (the scheduler fake)
    from arrow_tables import ipc_messages, schema_ipc  # noqa: F401
    from flight_wire import field as _field, flight_data, varint as _varint  # noqa: F401

SERVICE = "arrow.flight.protocol.FlightService"


def _bool_field(number: int, value: bool) -> bytes:
    return _varint(number << 3) + _varint(1) if value else b""


def _read_varint(data: bytes, i: int) -> tuple[int, int]:
    """The varint at data[i:] and the position after it."""
    value = 0
    shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def _fields(data: bytes):
    """(number, wire type, value) of a protobuf message; length-delimited values as bytes."""
    i = 0
    while i < len(data):
        key, i = _read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _read_varint(data, i)
        elif wire == 2:
            length, i = _read_varint(data, i)
            value = data[i:i + length]
            i += length
        elif wire == 1:
            value = data[i:i + 8]
            i += 8
        elif wire == 5:
            value = data[i:i + 4]
            i += 4
        else:
            raise ValueError(f"wire type {wire}")
        yield number, wire, value


def descriptor_path(request: bytes) -> list[str]:
    return [v.decode() for n, w, v in _fields(request) if n == 3 and w == 2]


def ticket_bytes(request: bytes) -> bytes:
    return b"".join(v for n, w, v in _fields(request) if n == 1 and w == 2)


def encode_descriptor(path: list[str]) -> bytes:
    return _varint(1 << 3) + _varint(1) + b"".join(_field(3, p.encode()) for p in path)


@dataclass
class Poll:
    tickets: list  # every endpoint so far, as ticket bytes (or (ticket, [locations]) pairs)
    more: bool = False  # a descriptor to poll again
    error: tuple | None = None  # (code, message) instead of an answer
    delay: float = 0.0
    no_info: bool = False


@dataclass
class Stream:
    messages: list  # (header, body) pairs
    end: tuple | None = None  # (code, message) in trailers after the messages
    send_headers: bool = True
    delay_each: float = 0.0  # seconds before each message
    delay_end: float = 0.0  # seconds before the trailers


@dataclass
class Refuse:
    """A status without response headers (trailers-only)."""
    code: int
    message: str


@dataclass
class Scenario:
    schema: pa.Schema
    polls: list
    ordered: bool = False
    index: int = 0


@dataclass
class Call:
    method: str
    request: bytes
    metadata: dict
    started: float
    done: threading.Event = field(default_factory=threading.Event)
    cancelled: bool = False  # the handler stopped before its answer was complete
    answered: bool = False
    ended: float = 0.0
    sent: int = 0


class FlightFake:
    def __init__(self):
        self.lock = threading.Lock()
        self.scenarios: dict[str, Scenario] = {}
        self.tickets: dict[bytes, list] = {}
        self.attempts: dict[bytes, int] = {}
        self.calls: list[Call] = []

    def script(self, query_id: str, schema: pa.Schema, polls: list, ordered: bool = False):
        with self.lock:
            self.scenarios[query_id] = Scenario(schema, polls, ordered)

    def add_to_server(self, server: grpc.Server):
        handlers = {
            "PollFlightInfo": grpc.unary_unary_rpc_method_handler(self._poll),
            "DoGet": grpc.unary_stream_rpc_method_handler(self._do_get),
        }
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))

    def calls_of(self, method: str) -> list[Call]:
        with self.lock:
            return [c for c in self.calls if c.method == method]

    def _record(self, method, request, context) -> Call:
        call = Call(method, request, dict(context.invocation_metadata()), time.monotonic())
        with self.lock:
            self.calls.append(call)
        return call

    def _poll(self, request, context):
        call = self._record("PollFlightInfo", request, context)
        try:
            return self._poll_answer(call, request, context)
        finally:
            call.cancelled = not call.answered
            call.ended = time.monotonic()
            call.done.set()

    def _poll_answer(self, call, request, context):
        path = descriptor_path(request)
        with self.lock:
            scenario = self.scenarios.get(path[0] if path else "")
            if scenario is None:
                poll = Poll([], error=(grpc.StatusCode.NOT_FOUND, "no such query"))
            else:
                poll = scenario.polls[min(scenario.index, len(scenario.polls) - 1)]
                scenario.index += 1
        if poll.delay:
            deadline = time.monotonic() + poll.delay
            while time.monotonic() < deadline and context.is_active():
                time.sleep(0.01)
            if not context.is_active():
                call.cancelled = True
                return b""
        call.answered = True
        if poll.error:
            code = poll.error[0] if isinstance(poll.error[0], grpc.StatusCode) else _code(poll.error[0])
            context.abort(code, poll.error[1])
        endpoints = b""
        for t in poll.tickets:
            ticket, locations = (t, []) if isinstance(t, bytes) else t
            ep = (_field(1, _field(1, ticket)) if ticket is not None else b"") + b"".join(
                _field(2, _field(1, loc.encode())) for loc in locations)
            endpoints += _field(3, ep)
        info = _field(1, schema_ipc(scenario.schema)) + endpoints + _bool_field(6, scenario.ordered)
        answer = b"" if poll.no_info else _field(1, info)
        if poll.more:
            answer += _field(2, encode_descriptor(path))
        return answer

    def _do_get(self, request, context):
        call = self._record("DoGet", request, context)
        try:
            yield from self._do_get_answer(call, request, context)
        finally:
            call.cancelled = not call.answered
            call.ended = time.monotonic()
            call.done.set()

    def _do_get_answer(self, call, request, context):
        ticket = ticket_bytes(request)
        with self.lock:
            answers = self.tickets.get(ticket) or [Refuse(5, "no such ticket")]
            n = self.attempts.get(ticket, 0)
            self.attempts[ticket] = n + 1
            answer = answers[min(n, len(answers) - 1)]
        if isinstance(answer, Refuse):
            call.answered = True
            context.abort(_code(answer.code), answer.message)
        if answer.send_headers:
            context.send_initial_metadata(())
        try:
            for header, body in answer.messages:
                if answer.delay_each:
                    time.sleep(answer.delay_each)
                if not context.is_active():
                    call.cancelled = True
                    return
                yield flight_data(header, body)
                call.sent += 1
        except GeneratorExit:
            call.cancelled = True
            raise
        call.answered = True
        if answer.end:
            if answer.delay_end:
                time.sleep(answer.delay_end)
            context.abort(_code(answer.end[0]), answer.end[1])


    def handle(self, cmd: dict) -> dict:
        """One JSON command (see `main`); the answer as a dict."""
        import base64

        op = cmd["op"]
        if op == "script":
            schema = pa.ipc.read_schema(pa.py_buffer(base64.b64decode(cmd["schema"])))
            polls = []
            for p in cmd["polls"]:
                tickets = [base64.b64decode(t) if isinstance(t, str) else
                           (base64.b64decode(t[0]) if t[0] is not None else None, t[1]) for t in p.get("tickets", [])]
                polls.append(Poll(tickets, p.get("more", False), tuple(p["error"]) if p.get("error") else None,
                                  p.get("delay", 0.0), p.get("no_info", False)))
            self.script(cmd["query_id"], schema, polls, cmd.get("ordered", False))
            answer = {"ok": True}
        elif op == "ticket":
            with self.lock:
                self.tickets[base64.b64decode(cmd["ticket"])] = [_answer_from_json(a) for a in cmd["answers"]]
            answer = {"ok": True}
        elif op == "calls":
            with self.lock:
                calls = list(self.calls)
            answer = {"calls": [{"method": c.method, "metadata": c.metadata,
                                 "request": base64.b64encode(c.request).decode(), "done": c.done.is_set(),
                                 "cancelled": c.cancelled, "sent": c.sent, "answered": c.answered,
                                 "ended": c.ended - c.started if c.ended else None} for c in calls]}
        elif op == "calls_timed":
            with self.lock:
                answer = {"calls": [{"method": c.method, "started": c.started} for c in self.calls]}
        elif op == "wait_done":
            deadline = time.monotonic() + cmd.get("timeout", 10.0)
            ok = False
            while time.monotonic() < deadline:
                calls = self.calls_of(cmd["method"])
                if len(calls) >= cmd.get("count", 1) and all(c.done.is_set() for c in calls):
                    ok = True
                    break
                time.sleep(0.01)
            answer = {"ok": ok}
        else:
            answer = {"error": f"unknown op {op!r}"}
        return answer


def _code(number: int) -> grpc.StatusCode:
    for c in grpc.StatusCode:
        if c.value[0] == number:
            return c
    raise ValueError(number)


def serve(fake: FlightFake, port: int = 0, workers: int = 8):
    """A grpcio server on 127.0.0.1 with the fake mounted; returns (server, port)."""
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers),
                         options=[("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)])
    fake.add_to_server(server)
    port = server.add_insecure_port(f"127.0.0.1:{port}")
    server.start()
    return server, port


def _answer_from_json(a: dict):
    import base64

    if "refuse" in a:
        return Refuse(a["refuse"][0], a["refuse"][1])
    messages = [(base64.b64decode(h), base64.b64decode(b)) for h, b in a.get("messages", [])]
    end = tuple(a["end"]) if a.get("end") else None
    return Stream(messages, end, a.get("send_headers", True), a.get("delay_each", 0.0), a.get("delay_end", 0.0))


def main() -> int:
    """`python -m fakes.flight`: serves the fake on 127.0.0.1 and takes JSON-line commands on stdin.

    First output line: {"port": N}. Commands, one answer line each:
      {"op": "script", "query_id": Q, "schema": b64 IPC schema, "ordered": bool,
       "polls": [{"tickets": [b64 | [b64 | null, [uri...]]], "more": bool, "error": [code, msg],
                  "delay": s, "no_info": bool}]}                            -> {"ok": true}
      {"op": "ticket", "ticket": b64, "answers": [{"messages": [[b64 header, b64 body]], "end": [code, msg],
       "send_headers": bool, "delay_each": s, "delay_end": s} | {"refuse": [code, msg]}]}  -> {"ok": true}
      {"op": "calls"}  -> {"calls": [{"method", "metadata", "request": b64, "done", "cancelled", "sent"}]}
      {"op": "wait_done", "method": M, "count": N, "timeout": s}             -> {"ok": bool}
    """
    import json
    import sys

    fake = FlightFake()
    server, port = serve(fake)
    print(json.dumps({"port": port}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        print(json.dumps(fake.handle(json.loads(line))), flush=True)
    server.stop(0)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
