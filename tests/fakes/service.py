"""The whole local service in one process: the control plane's REST routes and its gRPC service on one port, and
the identity provider over TLS under its real host name, reached through an HTTP CONNECT proxy.

    python -m fakes.service DIR

writes its certificates under DIR, prints one JSON line {"env": {...}, "client_id", "client_secret",
"workspace_id", "organization_id", "cluster": {"scheduler", "observatory"}} and serves until its standard input
closes. `env` holds the environment a client process needs to use it: the API address, the service domain, the
proxy, the test CA and a token folder. The service account (client_id, client_secret) is known to the identity
provider; `cluster` holds the base addresses of the fake compute cluster's scheduler and observatory.

The gRPC service answers SubmitQuery with a new query id and GetQueryResult with the summary of a finished query,
unless a test queued answers of its own; every call is recorded (method, metadata, body bytes).

With `cluster=True` (always so as a program) the fake compute cluster of scheduler.py runs beside it, its
scheduler's gRPC service and Arrow Flight on one port: every query the control plane answers by default is done
there, and its result, the table of `order_summary`, waits to be fetched over Flight.
"""

from __future__ import annotations

import json
import pathlib
import socket
import sys
import threading
import time
import uuid
from collections import deque
from concurrent import futures

import grpc

from .control_plane import install
from .front import pipe, relay
from .identity_provider import IdentityProvider
from .rest import RestControlPlane
from .tls import make_certificates, server_context

SERVICE = "kavelo_cloud.control_plane.client.v1.ClientService"
DOMAIN = "kavelo.test"
MESSAGE_LIMIT = 64 * 1024 * 1024


# ---- Protocol Buffers, by hand: the few messages the service answers with --------------------------------------


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def field(number: int, value: bytes | str | int) -> bytes:
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    data = value.encode() if isinstance(value, str) else value
    return varint(number << 3 | 2) + varint(len(data)) + data


def submit_answer(query_id: str) -> bytes:
    """SubmitQueryResponse {query_id: QueryId {query_id}}."""
    return field(1, field(1, query_id))


def query_result(total=1, finished=1, failed=0, errors=(), destinations=None, file_type=1, rows=0) -> bytes:
    """GetQueryResultResponse {result: QueryResult}; `destinations` None leaves the output out."""
    out = b"".join(field(n, v) for n, v in ((1, total), (2, finished), (3, failed)) if v)
    out += b"".join(field(4, field(1, e)) for e in errors)
    if destinations is not None:
        output = b"".join(field(1, field(1, d)) for d in destinations)
        output += (field(2, file_type) if file_type else b"") + (field(3, rows) if rows else b"")
        out += field(5, output)
    return field(1, out)


class Status:
    """A gRPC status answer."""

    def __init__(self, code: grpc.StatusCode, message: str = "", details: bytes | None = None):
        self.code, self.message, self.details = code, message, details


class GrpcControlPlane:
    """The ClientService on 127.0.0.1 (h2c). `queue(method, *answers)`: bytes, a Status, or ("sleep", seconds)
    followed by the answer; without queued answers the defaults above apply."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls: list[dict] = []
        self.answers: dict[str, deque] = {"SubmitQuery": deque(), "GetQueryResult": deque()}
        self.on_submit = None  # called with the id of each query answered by default
        self.result_rows = 42
        self.server = grpc.server(
            futures.ThreadPoolExecutor(max_workers=8),
            options=[("grpc.max_receive_message_length", MESSAGE_LIMIT),
                     ("grpc.max_send_message_length", MESSAGE_LIMIT)],
        )
        handlers = {m: grpc.unary_unary_rpc_method_handler(self._handler(m)) for m in self.answers}
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def queue(self, method: str, *answers) -> None:
        with self.lock:
            self.answers[method].extend(answers)

    def take_calls(self) -> list[dict]:
        with self.lock:
            taken, self.calls = self.calls, []
            return taken

    def _handler(self, method: str):
        def handle(request: bytes, context: grpc.ServicerContext):
            with self.lock:
                self.calls.append({"method": method, "metadata": list(context.invocation_metadata()),
                                   "body": request})
                answer = self.answers[method].popleft() if self.answers[method] else None
            while isinstance(answer, tuple) and answer[0] == "sleep":
                time.sleep(answer[1])
                answer = answer[2] if len(answer) > 2 else None
            if answer is None and method == "SubmitQuery":
                query_id = str(uuid.uuid4())
                if self.on_submit:
                    self.on_submit(query_id)
                answer = submit_answer(query_id)
            elif answer is None:
                answer = query_result(total=3, finished=3, destinations=["s3://results/q.parquet"], file_type=1,
                                      rows=self.result_rows)
            if isinstance(answer, Status):
                if answer.details is not None:
                    context.set_trailing_metadata((("grpc-status-details-bin", answer.details),))
                context.abort(answer.code, answer.message)
            return answer

        return handle

    def stop(self) -> None:
        self.server.stop(0)


class Listener:
    """Accepts connections on 127.0.0.1 and hands each to `serve` on a thread of its own."""

    def __init__(self, serve):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self._serve = serve
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def stop(self) -> None:
        self.sock.close()


class ConnectProxy(Listener):
    """An HTTP proxy that tunnels every CONNECT to one local port and records the requested targets."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.targets: list[str] = []
        super().__init__(self._tunnel)

    def _tunnel(self, client: socket.socket) -> None:
        head = b""
        client.settimeout(10)
        try:
            while b"\r\n\r\n" not in head and len(head) < 16384:
                chunk = client.recv(4096)
                if not chunk:
                    break
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            if len(line) != 3 or line[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
                return
            self.targets.append(line[1])
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
        except OSError:
            client.close()
            return
        client.settimeout(None)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)
        back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
        back.start()
        pipe(client, upstream)
        back.join()
        client.close()
        upstream.close()


def order_summary():
    """The result every query on the fake cluster gives: orders and revenue per region and month of 2024."""
    import datetime
    import decimal

    import pyarrow as pa

    regions = ("Americas", "Asia Pacific", "Europe", "Middle East & Africa")
    rows = [(datetime.date(2024, m, 1), r, 900 + 37 * m + 211 * i + (m * i * 53) % 97)
            for m in range(1, 13) for i, r in enumerate(regions)]
    revenue = [decimal.Decimal(o * (4180 + (o * 7919) % 2300)) / 100 for _, _, o in rows]
    return pa.table({
        "month": pa.array([m for m, _, _ in rows], pa.date32()),
        "region": pa.array([r for _, r, _ in rows], pa.string()).dictionary_encode(),
        "orders": pa.array([o for _, _, o in rows], pa.int64()),
        "revenue": pa.array(revenue, pa.decimal128(14, 2)),
    })


class LocalCluster:
    """The fake compute cluster, where each submitted query is done and its result served over Flight from two
    endpoints, in order: the first half of the table, then the second."""

    def __init__(self, plane: GrpcControlPlane):
        from .scheduler import Cluster

        self.cluster = Cluster()
        self.port = self.cluster.listen(0)
        done = field(1, 3).hex()  # GetQueryStatusResponse {status: DONE}
        self.cluster.state.scripts["GetQueryStatus"] = [{"stream": [done]}]
        self.table = order_summary()
        self.addresses = {"scheduler": f"http://127.0.0.1:{self.port}",
                          "observatory": f"http://127.0.0.1:{self.cluster.observatory_port}"}
        plane.result_rows = self.table.num_rows
        plane.on_submit = self.serve_result

    def serve_result(self, query_id: str) -> None:
        from .arrow_tables import ipc_messages
        from .flight import Poll, Stream

        flight, half = self.cluster.flight, self.table.num_rows // 2
        tickets = [f"{query_id}/{i}".encode() for i in range(2)]
        for ticket, part in zip(tickets, (self.table.slice(0, half), self.table.slice(half))):
            with flight.lock:
                flight.tickets[ticket] = [Stream(ipc_messages(part.to_batches(), self.table.schema))]
        flight.script(query_id, self.table.schema, [Poll(tickets)], ordered=True)

    def stop(self) -> None:
        self.cluster.stop()


class FakeService:
    def __init__(self, directory: pathlib.Path | str, cluster: bool = False):
        directory = pathlib.Path(directory)
        certs = make_certificates(directory / "tls", names=("127.0.0.1", "localhost", f"auth.{DOMAIN}"))
        self.rest = RestControlPlane()
        self.plane = install(self.rest)
        self.grpc = GrpcControlPlane()
        self.front = Listener(lambda conn: relay(conn, self.rest.port, self.grpc.port))
        self.idp = IdentityProvider(tls=server_context(certs["cert"], certs["key"]))
        self.proxy = ConnectProxy(self.idp.server.port)
        self.cluster = LocalCluster(self.grpc) if cluster else None
        self.client_id, self.client_secret = str(uuid.uuid4()), "s3cr3t-" + uuid.uuid4().hex
        self.idp.accounts[self.client_id] = self.client_secret
        config = directory / "config"
        config.mkdir(parents=True, exist_ok=True)
        self.base_url = f"http://127.0.0.1:{self.front.port}"
        self.env = {
            "KAVELO_CLOUD_API_ADDR": self.base_url,
            "KAVELO_CLOUD_DOMAIN": DOMAIN,
            "KAVELO_CLOUD_CONFIG_DIR": str(config),
            "https_proxy": f"http://127.0.0.1:{self.proxy.port}",
            "no_proxy": "127.0.0.1,localhost",
            "SSL_CERT_FILE": str(certs["ca"]),
        }

    def seeded(self) -> tuple[str, str]:
        """The seeded organization and workspace ids."""
        with self.plane.lock:
            ws = next(iter(self.plane.workspaces.values()))
            return ws["organization_id"], ws["id"]

    def stop(self) -> None:
        for part in (self.front, self.proxy):
            part.stop()
        self.grpc.stop()
        self.rest.stop()
        self.idp.server.stop()
        if self.cluster:
            self.cluster.stop()

    def __enter__(self) -> "FakeService":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: python -m fakes.service DIR", file=sys.stderr)
        return 2
    with FakeService(argv[0], cluster=True) as service:
        organization_id, workspace_id = service.seeded()
        print(json.dumps({"env": service.env, "client_id": service.client_id, "client_secret": service.client_secret,
                          "organization_id": organization_id, "workspace_id": workspace_id,
                          "cluster": service.cluster.addresses}), flush=True)
        sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
