"""The fake control plane on HTTP/1.1, for tests and the demo.

    python control_plane_server.py [--port N] [--no-seed]

Prints "PORT <n>" once listening on 127.0.0.1 and serves until its standard input closes. Requests under
/api/v1/ go to `ControlPlane.handle` and are recorded raw (request line, headers as received, body bytes).
A small control surface under /__fake/ lets a test in another process steer it:

- POST /__fake/requests: the recorded requests since the last call, as JSON, and forgets them;
- POST /__fake/script: {"method", "path" (or "path_regex"), "status", "body", "headers", "times", "delay"};
- POST /__fake/config: {"max_page_size", "accepted_tokens", "cluster_steps"};
- POST /__fake/call: {"fn", "args"}: one of the state helpers, answered with its result;
- POST /__fake/reset: {"seed": bool}: fresh state.
"""

import argparse
import base64
import json
import os
import pathlib
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from control_plane import ControlPlane, dumps  # noqa: E402

HELPERS = ("add_organization", "add_workspace", "add_query", "complete_aws_connection", "set_cluster_status",
           "find_manifest_public")


class Service:
    def __init__(self, seed: bool):
        self.lock = threading.Lock()
        self.plane = ControlPlane(seed=seed)
        self.raw: list[dict] = []

    def control(self, name: str, body: dict):
        if name == "requests":
            with self.lock:
                taken, self.raw = self.raw, []
            self.plane.take_requests()
            return taken
        if name == "script":
            path = re.compile(body["path_regex"]) if "path_regex" in body else body["path"]
            self.plane.script(body["method"], path, body["status"], body.get("body", ""), body.get("headers"),
                              body.get("times", 1), body.get("delay", 0.0))
            return None
        if name == "config":
            for key in ("max_page_size", "cluster_steps"):
                if key in body:
                    setattr(self.plane, key, body[key])
            if "accepted_tokens" in body:
                tokens = body["accepted_tokens"]
                self.plane.accepted_tokens = None if tokens is None else set(tokens)
            return None
        if name == "call" and body.get("fn") in HELPERS:
            return getattr(self.plane, body["fn"])(*body.get("args", []))
        if name == "reset":
            self.plane = ControlPlane(seed=body.get("seed", True))
            with self.lock:
                self.raw = []
            return None
        raise KeyError(name)


def make_handler(service: Service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out in two writes

        def log_message(self, *args):  # keep the test output clean
            pass

        def _answer(self, status: int, headers: dict, body: bytes) -> None:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _serve(self) -> None:
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length) if length else b""
            target = self.path
            path, _, query = target.partition("?")
            if path.startswith("/__fake/"):
                try:
                    result = service.control(path[len("/__fake/"):], json.loads(body or b"{}"))
                except (KeyError, TypeError, ValueError) as e:
                    self._answer(400, {"content-type": "text/plain"}, str(e).encode())
                    return
                self._answer(200, {"content-type": "application/json"}, dumps(result))
                return
            with service.lock:
                service.raw.append({
                    "request_line": self.requestline,
                    "method": self.command,
                    "target": target,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body_b64": base64.b64encode(body).decode(),
                })
            status, headers, out = service.plane.handle(self.command, path, query, self.headers.items(), body)
            self._answer(status, headers, out)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _serve

    return Handler


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--no-seed", action="store_true")
    args = parser.parse_args()
    service = Service(seed=not args.no_seed)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(service))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        sys.stdin.read()  # the parent closing our input ends the service
    except KeyboardInterrupt:
        pass
    server.shutdown()
    os._exit(0)


if __name__ == "__main__":
    main()
