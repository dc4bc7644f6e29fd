"""Fake compute cluster: the scheduler's gRPC service (grpcio) and the observatory's REST endpoint.

    python scheduler.py [--tls DIR [--names a,b] | --self-signed DIR] [--listen-after SECONDS] [--ipv6] [--port N]

First stdout line: {"port": N, "observatory_port": M} (with "ca": path under --tls). Under --listen-after the
scheduler port is chosen at once but refuses connections for that many seconds; --ipv6 serves it on ::1 too;
--port serves it on that port (a scheduler back where an earlier one was) instead of a free one.
Then commands on stdin, one JSON answer line each:
  {"op": "script", "method": M, "answers": [...]}   -> {"ok": true}   answers of one gRPC method, used in order,
        the last one repeating. An answer: {"bytes_hex": H} (unary), {"stream": [H, ...], "hold": S} (streaming:
        the messages, then the stream stays open S seconds before it ends), {"code": C, "message": T,
        "details_hex": H} (a status, after any stream messages), and "sleep": S to delay it.
  {"op": "observatory", "answers": [{"status": 200, "body": T}, ...]}   -> {"ok": true}
  {"op": "requests"}  -> {"requests": [...]}   gRPC: {"method", "metadata": [[k, v]], "authority", "peer", "body_hex"};
                                               observatory: {"method": "HTTP", "path", "headers": [[k, v]]}
  {"op": "reset"}     -> {"ok": true}
  {"op": "flight.<op>", ...}   a command of the Arrow Flight fake served on the scheduler's port (flight.py)
The servers stop when stdin closes.
"""

import argparse
import http.server
import json
import pathlib
import socket
import sys
import threading
import time
from concurrent import futures

import grpc

try:
    from . import tls
    from .flight import FlightFake
except ImportError:  # run as a script
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import tls  # noqa: E402
    from flight import FlightFake  # noqa: E402

SERVICE = "kavelo_cloud.compute_plane.client.v1.ClientService"
UNARY = ("SubmitQuery", "GetQueryResult", "GetQueryPlans", "CancelQuery", "DeleteQueryResult", "GetComputeVersions")
STREAMING = ("GetQueryStatus",)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}
        self.positions = {}
        self.requests = []

    def next(self, key, default):
        with self.lock:
            answers = self.scripts.get(key) or [default]
            i = self.positions.get(key, 0)
            self.positions[key] = i + 1
            return answers[min(i, len(answers) - 1)]

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)


def status_code(code):
    return next(c for c in grpc.StatusCode if c.value[0] == code)


def grpc_record(state, method, request, context):
    try:
        authority = context._rpc_event.call_details.host.decode()  # the request's :authority
    except Exception:  # noqa: BLE001
        authority = None
    state.record({
        "method": method,
        "metadata": [[k, v if isinstance(v, str) else v.hex()] for k, v in context.invocation_metadata()],
        "authority": authority,
        "peer": context.peer(),  # the client's address: which connection carried the call
        "body_hex": request.hex(),
    })


def finish(answer, context):
    if "code" in answer:
        if "details_hex" in answer:
            context.set_trailing_metadata((("grpc-status-details-bin", bytes.fromhex(answer["details_hex"])),))
        context.abort(status_code(answer["code"]), answer.get("message", ""))


def unary_handler(state, method):
    def handle(request, context):
        grpc_record(state, method, request, context)
        answer = state.next(method, {"bytes_hex": ""})
        time.sleep(answer.get("sleep", 0))
        finish(answer, context)
        return bytes.fromhex(answer.get("bytes_hex", ""))

    return grpc.unary_unary_rpc_method_handler(handle)


def stream_handler(state, method):
    def handle(request, context):
        grpc_record(state, method, request, context)
        answer = state.next(method, {"stream": []})
        time.sleep(answer.get("sleep", 0))
        for message in answer.get("stream", []):
            yield bytes.fromhex(message)
        end = time.monotonic() + answer.get("hold", 0)
        while context.is_active() and time.monotonic() < end:
            time.sleep(0.05)
        finish(answer, context)

    return grpc.unary_stream_rpc_method_handler(handle)


def observatory_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):  # noqa: N802
            state.record({"method": "HTTP", "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
            answer = state.next("observatory", {"status": 404, "body": ""})
            time.sleep(answer.get("sleep", 0))
            body = answer.get("body", "").encode()
            self.send_response(answer.get("status", 200))
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


class Cluster:
    """The scheduler's gRPC service with the Flight fake on one grpcio server (listening once `listen` is called),
    and the observatory's HTTP server (serving at once on `observatory_port`)."""

    def __init__(self, credentials=None, context=None):
        self.state = State()
        self.credentials = credentials
        handlers = {m: unary_handler(self.state, m) for m in UNARY}
        handlers.update({m: stream_handler(self.state, m) for m in STREAMING})
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        self.flight = FlightFake()  # Arrow Flight on the scheduler's port
        self.flight.add_to_server(self.server)
        self.observatory = http.server.ThreadingHTTPServer(("127.0.0.1", 0), observatory_handler(self.state))
        if context:
            self.observatory.socket = context.wrap_socket(self.observatory.socket, server_side=True)
        self.observatory_port = self.observatory.server_address[1]
        threading.Thread(target=self.observatory.serve_forever, daemon=True).start()

    def listen(self, port=0, ipv6=False):
        """Binds the scheduler's port on 127.0.0.1 (0: any free one), and the same port on ::1 too when `ipv6`,
        and starts serving; returns the port."""
        def add(address):
            if self.credentials:
                return self.server.add_secure_port(address, self.credentials)
            return self.server.add_insecure_port(address)

        bound = add(f"127.0.0.1:{port}")
        if ipv6:
            add(f"[::1]:{bound}")
        self.server.start()
        return bound

    def stop(self):
        self.server.stop(0)
        self.observatory.shutdown()
        self.observatory.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls")
    parser.add_argument("--self-signed")
    parser.add_argument("--names", default="")
    parser.add_argument("--listen-after", type=float, default=0)
    parser.add_argument("--ipv6", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    names = tuple(n for n in args.names.split(",") if n)
    hello = {}
    credentials = None
    context = None
    if args.tls or args.self_signed:
        if args.tls:
            certs = tls.make_certificates(args.tls, names)
            hello["ca"] = str(certs["ca"])
        else:
            certs = tls.make_self_signed(args.self_signed, names)
            hello["cert"] = str(certs["cert"])
        key, cert = certs["key"].read_bytes(), certs["cert"].read_bytes()
        credentials = grpc.ssl_server_credentials([(key, cert)])
        context = tls.server_context(certs["cert"], certs["key"])

    cluster = Cluster(credentials, context)
    state, flight = cluster.state, cluster.flight
    if args.listen_after:
        port = args.port or free_port()
        threading.Timer(args.listen_after, cluster.listen, (port,)).start()
    else:
        port = cluster.listen(args.port, args.ipv6)

    hello.update(port=port, observatory_port=cluster.observatory_port)
    print(json.dumps(hello), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        if op.startswith("flight."):
            print(json.dumps(flight.handle(dict(cmd, op=op.removeprefix("flight.")))), flush=True)
            continue
        with state.lock:
            if op == "script":
                state.scripts[cmd["method"]] = cmd["answers"]
                state.positions[cmd["method"]] = 0
                answer = {"ok": True}
            elif op == "observatory":
                state.scripts["observatory"] = cmd["answers"]
                state.positions["observatory"] = 0
                answer = {"ok": True}
            elif op == "requests":
                answer = {"requests": list(state.requests)}
            elif op == "reset":
                state.scripts.clear()
                state.positions.clear()
                state.requests.clear()
                answer = {"ok": True}
            else:
                answer = {"error": f"unknown op {op!r}"}
        print(json.dumps(answer), flush=True)
    cluster.stop()


if __name__ == "__main__":
    main()
