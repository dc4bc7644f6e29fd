"""The control plane's REST routes over realistic in-memory state.

`ControlPlane.handle(method, path, query, headers, body)` answers one request with `(status, headers, body)`.
It knows nothing of sockets: the HTTP front of the fake service calls it, and tests may call it directly.
State covers organizations, workspaces (plain, AWS and on-premises), cluster defaults, AWS connections,
compute clusters whose status moves on as they are observed, manifests, queries with their observation
reports, the logged-in user and workspace tokens. Listings answer in pages with `total_pages`.

Scripted answers (`script`) take precedence over the routes, so a test can make any route fail once or
answer with exact bytes, and every request is kept in `requests` as received.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
import json
import re
import secrets
import threading
import time
import uuid
from typing import Any, Callable
from urllib.parse import parse_qsl

JSON = {"content-type": "application/json"}
UUID_RE = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"

COMPUTE_STATUSES = ("Starting", "Idle", "Running", "Stopping", "Stopped", "Failed")
QUERY_STATUSES = ("Queued", "Scheduled", "InProgress", "Success", "Failed", "Canceled")
FINAL_QUERY_STATUSES = ("Success", "Failed", "Canceled")
ARCHITECTURES = ("X86_64", "Arm64")
MODES = ("Proxy", "Direct")
LOG_LEVELS = ("Trace", "Debug", "Info")
NODE_KINDS = ("Other", "Scan", "Sink")
METRIC_KEYS = (
    "phys_node_key", "query_phys_node_kind", "total_polls", "total_stolen_polls", "total_poll_time_ns",
    "max_poll_time_ns", "total_state_updates", "total_state_update_time_ns", "max_state_update_time_ns",
    "morsels_sent", "rows_sent", "largest_morsel_sent", "morsels_received", "rows_received",
    "largest_morsel_received", "io_total_active_ns", "io_total_bytes_requested", "io_total_bytes_received",
    "io_total_bytes_sent", "total_time_ns", "done",
)  # fmt: skip
TIMESTAMP_RE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?Z$")
VERSION_RE = re.compile(r"^\d+\.\d+\.\d+((b|rc)\d+)?$")


def dumps(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def rfc3339(t: dt.datetime) -> str:
    return t.astimezone(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class HttpError(Exception):
    def __init__(self, status: int, message: str, errors: dict | None = None):
        super().__init__(message)
        self.status, self.message, self.errors = status, message, errors or {}


@dataclasses.dataclass
class Request:
    method: str
    path: str
    query: str
    headers: dict[str, str]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


@dataclasses.dataclass
class Scripted:
    method: str
    path: str | re.Pattern
    status: int
    body: bytes
    headers: dict[str, str]
    times: int
    delay: float = 0.0

    def matches(self, method: str, path: str) -> bool:
        if self.method != method:
            return False
        if isinstance(self.path, re.Pattern):
            return self.path.fullmatch(path) is not None
        return self.path == path


class ControlPlane:
    """In-memory control plane. Thread-safe: one lock guards all state."""

    def __init__(self, *, seed: bool = True, max_page_size: int = 1000, clock: Callable[[], dt.datetime] | None = None):
        self.lock = threading.RLock()
        self.clock = clock or (lambda: dt.datetime.now(dt.timezone.utc))
        self.max_page_size = max_page_size
        # None accepts any "Bearer <token>"; a set accepts only those tokens.
        self.accepted_tokens: set[str] | None = None
        # How many reads of a cluster it takes to move on from Starting (to Idle) and from Stopping (to Stopped).
        self.cluster_steps = 1
        self.requests: list[Request] = []
        self.scripts: list[Scripted] = []
        self.organizations: dict[str, dict] = {}
        self.workspaces: dict[str, dict] = {}
        self.cluster_defaults: dict[str, dict] = {}
        self.aws_connections: dict[str, dict] = {}
        self.clusters: dict[str, dict] = {}
        self.cluster_reads: dict[str, int] = {}
        self.cluster_tokens: dict[str, dict] = {}
        self.manifests: dict[tuple[str, str], dict] = {}
        self.queries: dict[str, dict] = {}
        self.query_reports: list[tuple[str, str, Any]] = []  # (query id, kind, decoded body)
        self.tokens: dict[str, dict] = {}  # token id -> record with secret and name
        self.user = {
            "id": str(uuid.uuid4()),
            "email": "ada@example.com",
            "first_name": "Ada",
            "last_name": "Lovelace",
            "avatar_url": None,
            "default_workspace_id": None,
            "newsletter_updates": False,
            "personal_emails": True,
        }
        self.routes = self._routes()
        if seed:
            org = self.add_organization("Analytical Engines")
            ws = self.add_workspace(org["id"], "default")
            self.user["default_workspace_id"] = ws["id"]

    # ---- scripting and inspection -------------------------------------------------------------

    def script(self, method: str, path: str | re.Pattern, status: int, body: bytes | str | Any = b"",
               headers: dict[str, str] | None = None, times: int = 1, delay: float = 0.0) -> None:
        """Answer the next `times` matching requests with this status and body instead of the route, after
        `delay` seconds."""
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, bytes):
            body = dumps(body)
        with self.lock:
            self.scripts.append(Scripted(method, path, status, body, dict(headers or {}), times, delay))

    def take_requests(self) -> list[Request]:
        with self.lock:
            taken, self.requests = self.requests, []
            return taken

    # ---- state helpers (also used by other fakes and demos) -----------------------------------

    def now(self) -> str:
        return rfc3339(self.clock())

    def add_organization(self, name: str) -> dict:
        with self.lock:
            now = self.now()
            org = {
                "id": str(uuid.uuid4()), "name": name, "description": "", "avatar_url": None,
                "creator_id": self.user["id"], "subscription_state": "Trial", "trial_started_at": now,
                "trial_expires_at": None, "tier": "FreeTier", "created_at": now, "updated_at": now,
                "deleted_at": None,
            }  # fmt: skip
            self.organizations[org["id"]] = org
            return org

    def add_workspace(self, organization_id: str, name: str, deployment: str = "Aws", status: str = "Active") -> dict:
        with self.lock:
            now = self.now()
            ws = {
                "id": str(uuid.uuid4()), "organization_id": organization_id, "name": name, "description": "",
                "deployment": deployment, "creator_id": self.user["id"], "status": status,
                "idle_timeout_mins": 60, "created_at": now, "updated_at": now, "deleted_at": None,
            }  # fmt: skip
            self.workspaces[ws["id"]] = ws
            return ws

    def complete_aws_connection(self, workspace_id: str) -> dict:
        """What the user's CloudFormation stack does: the connection completes and the workspace goes active."""
        with self.lock:
            conn = self.aws_connections[workspace_id]
            conn.update(status="Completed", stack_name=f"kavelo-{workspace_id[:8]}", region="eu-west-1",
                        account_id="123456789012", cfn_template_version=conn["latest_cfn_template_version"],
                        worker_role_arn="arn:aws:iam::123456789012:role/kavelo-worker",
                        console_url=f"https://console.aws.example/cloudformation/{workspace_id}")
            self.workspaces[workspace_id]["status"] = "Active"
            return conn

    def add_query(self, workspace_id: str, cluster_id: str | None = None, query_id: str | None = None,
                  status: str = "Queued") -> dict:
        with self.lock:
            now = self.now()
            q = {
                "id": query_id or str(uuid.uuid4()), "workspace_id": workspace_id, "cluster_id": cluster_id,
                "user_id": self.user["id"], "request_time": now, "output_location": None, "query_type": "Single",
                "engine": "Streaming", "status_code": status, "status_updated_at": now, "started_at": None,
                "ended_at": None, "created_at": now, "updated_at": now, "deleted_at": None,
                "_timing": {"final_known_state": None, "final_status_time": None, "last_known_state": status,
                            "last_known_status_time": now, "last_progress_time": None, "latest_status": status,
                            "latest_status_time": now},
                "_result": None, "_label_ids": [],
            }  # fmt: skip
            self.queries[q["id"]] = q
            return q

    def set_cluster_status(self, cluster_id: str, status: str) -> None:
        with self.lock:
            self.clusters[cluster_id]["status"] = status
            self.cluster_reads[cluster_id] = 0

    # ---- entry ---------------------------------------------------------------------------------

    def handle(self, method: str, path: str, query: str, headers: Any, body: bytes) -> tuple[int, dict, bytes]:
        hdrs = {k.lower(): v for k, v in (headers.items() if hasattr(headers, "items") else headers)}
        req = Request(method, path, query, hdrs, bytes(body or b""))
        scripted = None
        with self.lock:
            self.requests.append(req)
            for s in self.scripts:
                if s.matches(method, path):
                    s.times -= 1
                    if s.times <= 0:
                        self.scripts.remove(s)
                    scripted = s
                    break
        if scripted is not None:
            time.sleep(scripted.delay)  # outside the lock: other requests go on meanwhile
            return scripted.status, dict(scripted.headers), scripted.body
        with self.lock:
            try:
                self._authorize(hdrs)
                for m, pattern, fn in self.routes:
                    match = pattern.fullmatch(path)
                    if match and m == method:
                        return fn(req, *match.groups())
                if any(p.fullmatch(path) for _, p, _ in self.routes):
                    raise HttpError(405, "Method Not Allowed")
                raise HttpError(404, "Not Found")
            except HttpError as e:
                return e.status, dict(JSON), dumps({"message": e.message, "errors": e.errors})

    def _authorize(self, headers: dict[str, str]) -> None:
        value = headers.get("authorization", "")
        if not value.startswith("Bearer ") or len(value) == len("Bearer "):
            raise HttpError(401, "Unauthorized")
        if self.accepted_tokens is not None and value[len("Bearer "):] not in self.accepted_tokens:
            raise HttpError(401, "Unauthorized")

    def _routes(self) -> list[tuple[str, re.Pattern, Callable]]:
        u = f"({UUID_RE})"
        ws = f"/api/v1/workspace/{u}"
        table = [
            ("GET", "/api/v1/organization", self.list_organizations),
            ("POST", "/api/v1/organization", self.create_organization),
            ("GET", f"/api/v1/organization/{u}", self.get_organization),
            ("DELETE", f"/api/v1/organization/{u}", self.delete_organization),
            ("GET", "/api/v1/workspace", self.list_workspaces),
            ("POST", "/api/v1/workspace", self.create_workspace),
            ("POST", "/api/v1/workspace/aws", self.create_aws_workspace),
            ("GET", f"/api/v1/workspace/aws/{u}/setup-url", self.aws_setup_url),
            ("GET", f"/api/v1/workspace/aws/{u}/stack", self.aws_stack),
            ("POST", "/api/v1/workspace/on-prem", self.create_on_prem_workspace),
            ("DELETE", f"/api/v1/workspace/on-prem/{u}", self.delete_on_prem_workspace),
            ("GET", ws, self.get_workspace),
            ("DELETE", ws, self.delete_workspace),
            ("GET", f"{ws}/aws", self.get_aws_connection),
            ("DELETE", f"{ws}/aws", self.delete_aws_connection),
            ("GET", f"{ws}/cluster-defaults", self.get_cluster_defaults),
            ("PUT", f"{ws}/cluster-defaults", self.put_cluster_defaults),
            ("GET", f"{ws}/compute", self.list_clusters),
            ("POST", f"{ws}/compute/start", self.start_cluster),
            ("GET", f"{ws}/compute/{u}", self.get_cluster),
            ("POST", f"{ws}/compute/{u}/stop", self.stop_cluster),
            ("GET", f"{ws}/compute/{u}/public_info", self.public_info),
            ("GET", f"{ws}/compute/{u}/token", self.cluster_token),
            ("GET", f"{ws}/compute/{u}/node", self.list_nodes),
            ("GET", f"{ws}/manifest/find", self.find_manifest),
            ("POST", f"{ws}/manifest", self.register_manifest),
            ("DELETE", f"{ws}/manifest", self.unregister_manifest),
            ("POST", f"{ws}/manifest/start", self.start_manifest),
            ("GET", f"{ws}/query", self.list_queries),
            ("GET", f"{ws}/query/{u}", self.get_query),
            ("PUT", f"{ws}/query/{u}", self.observe_update),
            ("POST", f"{ws}/query/{u}/cancel", self.cancel_query),
            ("POST", f"{ws}/query/{u}/started", self.observe_started),
            ("POST", f"{ws}/query/{u}/failed", self.observe_failed),
            ("GET", "/api/v1/user/me", self.get_user),
            ("PATCH", "/api/v1/user", self.patch_user),
            ("GET", f"{ws}/token", self.list_tokens),
            ("POST", f"{ws}/token", self.create_token),
            ("DELETE", f"{ws}/token/{u}", self.delete_token),
        ]
        # The same routes with {name} placeholders, for servers that route by template.
        self.route_templates = [(m, p.replace(u, "{id}", 1).replace(u, "{id2}")) for m, p, _ in table]
        return [(m, re.compile(p), fn) for m, p, fn in table]

    # ---- request parsing -------------------------------------------------------------------------

    @staticmethod
    def _params(req: Request) -> dict[str, str]:
        params: dict[str, str] = {}
        for key, value in parse_qsl(req.query, keep_blank_values=True, strict_parsing=False):
            if key in params:
                raise HttpError(400, f"repeated query parameter `{key}`")
            params[key] = value
        return params

    @staticmethod
    def _body(req: Request, required: tuple[str, ...] = ()) -> dict:
        if req.headers.get("content-type", "").split(";")[0].strip() != "application/json":
            raise HttpError(415, "Expected request with `Content-Type: application/json`")
        try:
            value = json.loads(req.body)
        except (ValueError, UnicodeDecodeError) as e:
            raise HttpError(400, f"Failed to parse the request body as JSON: {e}")
        if not isinstance(value, dict):
            raise HttpError(422, "request body must be a JSON object")
        missing = [k for k in required if k not in value]
        if missing:
            raise HttpError(422, f"missing field `{missing[0]}`")
        return value

    @staticmethod
    def _uuid(value: Any, what: str) -> str:
        try:
            return str(uuid.UUID(str(value)))
        except ValueError:
            raise HttpError(400, f"invalid UUID for `{what}`")

    @staticmethod
    def _timestamp(value: Any) -> str:
        if not isinstance(value, str) or not TIMESTAMP_RE.match(value):
            raise HttpError(422, f"invalid timestamp {value!r}")
        return value

    def _workspace(self, workspace_id: str) -> dict:
        ws = self.workspaces.get(workspace_id)
        if ws is None or ws["deleted_at"] is not None:
            raise HttpError(404, f"workspace {workspace_id} not found")
        return ws

    def _page(self, req: Request, items: list[dict], params: dict[str, str] | None = None) -> tuple[int, dict, bytes]:
        params = self._params(req) if params is None else params
        try:
            page, limit, offset = int(params["page"]), int(params["limit"]), int(params["offset"])
        except (KeyError, ValueError):
            raise HttpError(400, "`page`, `limit` and `offset` are required integers")
        if page < 1 or limit < 1 or offset < 0:
            raise HttpError(400, "`page` and `limit` must be positive, `offset` not negative")
        size = min(limit, self.max_page_size)
        items = items[offset:]
        total_pages = (len(items) + size - 1) // size
        chunk = items[(page - 1) * size : page * size]
        envelope = {
            "pagination": {"page": page, "limit": size, "amount": len(chunk), "total_pages": total_pages,
                           "total_count": len(items)},
            "result": chunk,
        }  # fmt: skip
        return 200, dict(JSON), dumps(envelope)

    @staticmethod
    def _ok(value: Any, status: int = 200) -> tuple[int, dict, bytes]:
        return status, dict(JSON), dumps(value)

    @staticmethod
    def _no_content() -> tuple[int, dict, bytes]:
        return 204, {}, b""

    # ---- organizations -------------------------------------------------------------------------------

    def list_organizations(self, req: Request):
        params = self._params(req)
        orgs = [o for o in self.organizations.values() if o["deleted_at"] is None]
        if "name" in params:
            orgs = [o for o in orgs if o["name"] == params["name"]]
        return self._page(req, orgs, params)

    def create_organization(self, req: Request):
        name = self._body(req, ("name",))["name"]
        if not isinstance(name, str) or not name:
            raise HttpError(422, "`name` must be a non-empty string")
        if any(o["name"] == name and o["deleted_at"] is None for o in self.organizations.values()):
            raise HttpError(409, f"organization `{name}` already exists")
        return self._ok(self.add_organization(name), 201)

    def _organization(self, organization_id: str) -> dict:
        org = self.organizations.get(organization_id)
        if org is None or org["deleted_at"] is not None:
            raise HttpError(404, f"organization {organization_id} not found")
        return org

    def get_organization(self, req: Request, organization_id: str):
        return self._ok(self._organization(organization_id))

    def delete_organization(self, req: Request, organization_id: str):
        org = self._organization(organization_id)
        if any(w["organization_id"] == organization_id and w["deleted_at"] is None for w in self.workspaces.values()):
            raise HttpError(409, "organization still has workspaces")
        org["deleted_at"] = self.now()
        return self._no_content()

    # ---- workspaces ---------------------------------------------------------------------------------

    def list_workspaces(self, req: Request):
        params = self._params(req)
        items = [w for w in self.workspaces.values() if w["deleted_at"] is None]
        if "name" in params:
            items = [w for w in items if w["name"] == params["name"]]
        if "organization_id" in params:
            org = self._uuid(params["organization_id"], "organization_id")
            items = [w for w in items if w["organization_id"] == org]
        return self._page(req, items, params)

    def _new_workspace(self, req: Request, deployment: str, status: str) -> dict:
        body = self._body(req, ("organization_id", "name"))
        if list(body) != ["organization_id", "name"]:
            raise HttpError(422, "expected exactly `organization_id` and `name`")
        org = self._organization(self._uuid(body["organization_id"], "organization_id"))
        if not isinstance(body["name"], str):
            raise HttpError(422, "`name` must be a string")
        return self.add_workspace(org["id"], body["name"], deployment, status)

    def create_workspace(self, req: Request):
        return self._ok(self._new_workspace(req, "Aws", "Active"), 201)

    def create_on_prem_workspace(self, req: Request):
        return self._ok(self._new_workspace(req, "OnPrem", "Active"), 201)

    def create_aws_workspace(self, req: Request):
        ws = self._new_workspace(req, "Aws", "Pending")
        self.aws_connections[ws["id"]] = {
            "workspace_id": ws["id"], "status": "Pending", "console_url": None, "stack_name": None, "region": None,
            "account_id": None, "worker_role_arn": None, "cfn_template_version": None,
            "latest_cfn_template_version": "1.4.0",
        }  # fmt: skip
        return self._ok(dict(ws, url=self._setup_urls(ws["id"])["setup_url"],
                             barebones_url=self._setup_urls(ws["id"])["barebones_setup_url"]), 201)

    @staticmethod
    def _setup_urls(workspace_id: str) -> dict:
        template = f"https://templates.kavelo.example/workspace/{workspace_id}.yaml"
        return {
            "setup_url": f"https://console.aws.example/cloudformation/create?templateURL={template}",
            "barebones_setup_url": f"https://console.aws.example/cloudformation/create?templateURL={template}&bare=1",
            "template_url": template,
            "barebones_template_url": template + "?bare=1",
        }

    def _aws_workspace(self, workspace_id: str) -> dict:
        ws = self._workspace(workspace_id)
        if ws["deployment"] != "Aws":
            raise HttpError(400, "workspace is not deployed on AWS")
        return ws

    def aws_setup_url(self, req: Request, workspace_id: str):
        self._aws_workspace(workspace_id)
        return self._ok(self._setup_urls(workspace_id))

    def aws_stack(self, req: Request, workspace_id: str):
        self._aws_workspace(workspace_id)
        conn = self.aws_connections.get(workspace_id)
        if conn is None or conn["stack_name"] is None:
            raise HttpError(404, "no stack for this workspace")
        return self._ok({"workspace_id": workspace_id, "console_url": conn["console_url"]})

    def get_aws_connection(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        conn = self.aws_connections.get(workspace_id)
        if conn is None:
            raise HttpError(404, "workspace has no AWS connection")
        return self._ok(conn)

    def delete_aws_connection(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        conn = self.aws_connections.pop(workspace_id, None)
        if conn is None:
            raise HttpError(404, "workspace has no AWS connection")
        stack = conn["stack_name"] or f"kavelo-{workspace_id[:8]}"
        return self._ok({"stack_name": stack, "url": f"https://console.aws.example/cloudformation/stack/{stack}"})

    def get_workspace(self, req: Request, workspace_id: str):
        return self._ok(self._workspace(workspace_id))

    def delete_workspace(self, req: Request, workspace_id: str):
        ws = self._workspace(workspace_id)
        if any(c["workspace_id"] == workspace_id and c["status"] not in ("Stopped", "Failed")
               for c in self.clusters.values()):
            raise HttpError(409, "workspace still has running clusters")
        ws["deleted_at"] = self.now()
        ws["status"] = "Deleted"
        conn = self.aws_connections.pop(workspace_id, None)
        if conn and conn["stack_name"]:
            stack = conn["stack_name"]
            return self._ok({"stack_name": stack, "url": f"https://console.aws.example/cloudformation/stack/{stack}"})
        return self._no_content()

    def delete_on_prem_workspace(self, req: Request, workspace_id: str):
        ws = self._workspace(workspace_id)
        if ws["deployment"] != "OnPrem":
            raise HttpError(404, f"on-premises workspace {workspace_id} not found")
        ws["deleted_at"] = self.now()
        ws["status"] = "Deleted"
        return self._no_content()

    # ---- cluster defaults ---------------------------------------------------------------------------

    def get_cluster_defaults(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        return self._ok(self.cluster_defaults.get(workspace_id))

    @staticmethod
    def _check_specs(tag: str, inner: Any) -> None:
        if not isinstance(inner, dict):
            raise HttpError(422, f"`{tag}` must be an object")
        if tag == "instance_type":
            if list(inner) != ["standard", "big"] or not isinstance(inner["standard"], str):
                raise HttpError(422, "`instance_type` needs `standard` and `big`")
        elif tag == "specs":
            if list(inner) != ["cpus", "ram_gb", "cpu_architectures", "multiplier"]:
                raise HttpError(422, "`specs` needs `cpus`, `ram_gb`, `cpu_architectures` and `multiplier`")
            if any(a not in ARCHITECTURES for a in inner["cpu_architectures"]):
                raise HttpError(422, "unknown CPU architecture")
        else:
            raise HttpError(422, f"unknown variant `{tag}`, expected `instance_type` or `specs`")

    def put_cluster_defaults(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        body = self._body(req, ("instance_specs", "storage", "cluster_size"))
        specs = body["instance_specs"]
        if not isinstance(specs, dict) or len(specs) != 1:
            raise HttpError(422, "`instance_specs` must hold exactly one variant")
        (tag, inner), = specs.items()
        self._check_specs(tag, inner)
        self.cluster_defaults[workspace_id] = body
        return self._no_content()

    # ---- compute clusters -------------------------------------------------------------------------------

    def _cluster(self, workspace_id: str, cluster_id: str) -> dict:
        self._workspace(workspace_id)
        c = self.clusters.get(cluster_id)
        if c is None or c["workspace_id"] != workspace_id:
            raise HttpError(404, f"compute cluster {cluster_id} not found")
        return c

    def _observe_cluster(self, c: dict) -> None:
        """A cluster moves on (Starting -> Idle, Stopping -> Stopped) after `cluster_steps` reads."""
        if c["status"] in ("Starting", "Stopping"):
            n = self.cluster_reads.get(c["id"], 0) + 1
            self.cluster_reads[c["id"]] = n
            if n >= self.cluster_steps:
                self.cluster_reads[c["id"]] = 0
                now = self.now()
                if c["status"] == "Starting":
                    c.update(status="Idle", connection_status="Connected", last_heartbeat_time=now,
                             tunnel_addr=f"{c['id'][:8]}.compute.kavelo.example:443",
                             compute_plane_version="0.9.2")
                else:
                    c.update(status="Stopped", connection_status="Unconnected",
                             termination={"termination_reason": "StoppedByUser", "termination_time": now,
                                          "termination_message": None})
                    for m in self.manifests.values():
                        if m["live_cluster_id"] == c["id"]:
                            m["live_cluster_id"] = None

    def _check_start_body(self, body: dict, keys: tuple[str, ...]) -> None:
        present = list(body)
        if len(present) != len(keys):
            raise HttpError(422, f"expected the keys {', '.join(keys)}")
        spec_at = len(keys) - 12  # the instance specification's variant key comes first after any "name"
        tag = present[spec_at]
        expected = list(keys)
        expected[spec_at] = tag
        if present != expected:
            raise HttpError(422, f"expected the keys {', '.join(expected)}")
        self._check_specs(tag, body[tag])
        if body["mode"] not in MODES:
            raise HttpError(422, f"unknown variant `{body['mode']}`")
        if body["log_level"] is not None and body["log_level"] not in LOG_LEVELS:
            raise HttpError(422, f"unknown variant `{body['log_level']}`")
        pv = body["python_version"]
        if not isinstance(pv, dict) or list(pv) != ["major", "minor", "patch"]:
            raise HttpError(422, "`python_version` must be {major, minor, patch}")
        if not isinstance(body["kavelo_version"], str) or not VERSION_RE.match(body["kavelo_version"]):
            raise HttpError(422, "invalid `kavelo_version`")
        if not isinstance(body["env_vars"], dict):
            raise HttpError(422, "`env_vars` must be an object")

    def _new_cluster(self, workspace_id: str, spec: dict, name: str | None = None) -> dict:
        now = self.now()
        tag = "instance_type" if "instance_type" in spec else "specs"
        inner = spec[tag]
        c = {
            "id": str(uuid.uuid4()), "user_id": self.user["id"], "workspace_id": workspace_id, "name": name,
            "instance_type": inner.get("standard"), "cpu_architectures": inner.get("cpu_architectures"),
            "req_ram_gb": inner.get("ram_gb"), "req_cpu_cores": inner.get("cpus"),
            "req_storage": spec.get("storage"), "big_instance_type": inner.get("big"),
            "req_big_instance_multiplier": inner.get("multiplier"),
            "req_big_instance_storage": spec.get("big_instance_storage"),
            "ram_mib": None, "vcpus": None, "storage_gb": None, "cluster_size": spec["cluster_size"],
            "termination": None, "gc_inactive_hours": 24, "request_time": now, "mode": spec["mode"],
            "deployment_type": self.workspaces[workspace_id]["deployment"],
            "kavelo_version": spec["kavelo_version"], "compute_plane_version": None, "status": "Starting",
            "connection_status": "Unconnected", "last_heartbeat_time": None,
            "log_level": spec.get("log_level") or "Info", "tunnel_addr": None, "cluster_id": None,
            "label_ids": [],
        }  # fmt: skip
        self.clusters[c["id"]] = c
        self.cluster_reads[c["id"]] = 0
        return c

    START_KEYS = ("specs", "storage", "big_instance_storage", "cluster_size", "mode", "python_version",
                  "kavelo_version", "labels", "log_level", "idle_timeout_mins", "requirements_txt", "env_vars")

    def start_cluster(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        body = self._body(req)
        self._check_start_body(body, self.START_KEYS)
        return self._ok(self._new_cluster(workspace_id, body))

    def list_clusters(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        params = self._params(req)
        items = [c for c in self.clusters.values() if c["workspace_id"] == workspace_id]
        for c in items:
            self._observe_cluster(c)
        if "status" in params:
            wanted = params["status"].split(",") if params["status"] else []
            unknown = [s for s in wanted if s not in COMPUTE_STATUSES]
            if unknown:
                raise HttpError(400, f"unknown variant `{unknown[0]}`")
            items = [c for c in items if c["status"] in wanted]
        return self._page(req, items, params)

    def get_cluster(self, req: Request, workspace_id: str, cluster_id: str):
        c = self._cluster(workspace_id, cluster_id)
        self._observe_cluster(c)
        return self._ok(c)

    def stop_cluster(self, req: Request, workspace_id: str, cluster_id: str):
        c = self._cluster(workspace_id, cluster_id)
        if c["status"] in ("Stopped", "Failed"):
            raise HttpError(409, f"compute cluster is {c['status']}")
        if c["status"] != "Stopping":
            c["status"] = "Stopping"
            self.cluster_reads[c["id"]] = 0
        return self._no_content()

    def public_info(self, req: Request, workspace_id: str, cluster_id: str):
        c = self._cluster(workspace_id, cluster_id)
        if c["status"] not in ("Idle", "Running"):
            raise HttpError(404, "compute cluster is not reachable")
        return self._ok({"cluster_id": cluster_id, "public_address": f"{cluster_id[:8]}.compute.kavelo.example:5051",
                         "public_server_key": "ed25519:" + cluster_id.replace("-", "")})

    def cluster_token(self, req: Request, workspace_id: str, cluster_id: str):
        c = self._cluster(workspace_id, cluster_id)
        if c["status"] in ("Stopped", "Failed"):
            raise HttpError(404, "compute cluster has ended")
        token = self.cluster_tokens.setdefault(cluster_id, {"id": str(uuid.uuid4()),
                                                            "token": secrets.token_urlsafe(24)})
        return self._ok(token)

    def list_nodes(self, req: Request, workspace_id: str, cluster_id: str):
        c = self._cluster(workspace_id, cluster_id)
        nodes = []
        if c["status"] in ("Idle", "Running"):
            nodes = [{"cluster_id": cluster_id, "private_address": f"10.0.{i // 250}.{i % 250 + 2}", "cpus": 8,
                      "memory_mb": 32768, "storage_mb": 102400} for i in range(c["cluster_size"])]
        return self._page(req, nodes)

    # ---- manifests ------------------------------------------------------------------------------------

    def _manifest_name(self, req: Request) -> str:
        params = self._params(req)
        if "name" not in params:
            raise HttpError(400, "missing query parameter `name`")
        return params["name"]

    def find_manifest(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        name = self._manifest_name(req)
        m = self.manifests.get((workspace_id, name))
        if m is None:
            raise HttpError(404, f"manifest `{name}` not found")
        return self._ok(m)

    def register_manifest(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        body = self._body(req)
        self._check_start_body(body, ("name",) + self.START_KEYS)
        if body["log_level"] is None:
            raise HttpError(422, "`log_level` is required")
        name = body["name"]
        if (workspace_id, name) in self.manifests:
            raise HttpError(409, f"manifest `{name}` already exists")
        tag = "instance_type" if "instance_type" in body else "specs"
        inner = body[tag]
        pv = body["python_version"]
        m = {
            "id": str(uuid.uuid4()), "workspace_id": workspace_id, "name": name,
            "instance_type": inner.get("standard"), "cpu_architectures": inner.get("cpu_architectures"),
            "big_instance_type": inner.get("big"), "req_ram_gb": inner.get("ram_gb"),
            "req_cpu_cores": inner.get("cpus"), "req_storage": body["storage"],
            "req_big_instance_multiplier": inner.get("multiplier"),
            "req_big_instance_storage": body["big_instance_storage"], "cluster_size": body["cluster_size"],
            "mode": body["mode"], "idle_timeout_mins": body["idle_timeout_mins"],
            "kavelo_version": body["kavelo_version"],
            "python_version": f"{pv['major']}.{pv['minor']}.{pv['patch']}", "log_level": body["log_level"],
            "requirements_txt": body["requirements_txt"], "env_vars": body["env_vars"], "live_cluster_id": None,
            "_spec": body,
        }  # fmt: skip
        self.manifests[(workspace_id, name)] = m
        return self._ok(self._public(m), 201)

    @staticmethod
    def _public(record: dict) -> dict:
        return {k: v for k, v in record.items() if not k.startswith("_")}

    def find_manifest_public(self, workspace_id: str, name: str) -> dict:
        return self._public(self.manifests[(workspace_id, name)])

    def unregister_manifest(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        name = self._manifest_name(req)
        if self.manifests.pop((workspace_id, name), None) is None:
            raise HttpError(404, f"manifest `{name}` not found")
        return self._no_content()

    def start_manifest(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        body = self._body(req, ("name", "python_version", "kavelo_version"))
        if list(body) != ["name", "python_version", "kavelo_version"]:
            raise HttpError(422, "expected exactly `name`, `python_version` and `kavelo_version`")
        m = self.manifests.get((workspace_id, body["name"]))
        if m is None:
            raise HttpError(404, f"manifest `{body['name']}` not found")
        if m["live_cluster_id"] and self.clusters[m["live_cluster_id"]]["status"] not in ("Stopped", "Failed"):
            return self._ok(self.clusters[m["live_cluster_id"]])
        spec = dict(m["_spec"], kavelo_version=body["kavelo_version"], python_version=body["python_version"])
        c = self._new_cluster(workspace_id, spec, name=m["name"])
        m["live_cluster_id"] = c["id"]
        return self._ok(c)

    # ---- queries -----------------------------------------------------------------------------------------

    def _query(self, workspace_id: str, query_id: str) -> dict:
        self._workspace(workspace_id)
        q = self.queries.get(query_id)
        if q is None or q["workspace_id"] != workspace_id:
            raise HttpError(404, f"query {query_id} not found")
        return q

    def get_query(self, req: Request, workspace_id: str, query_id: str):
        q = self._query(workspace_id, query_id)
        return self._ok(dict(self._public(q), **q["_timing"], result=q["_result"]))

    def list_queries(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        params = self._params(req)
        order = params.get("order", "request_time,asc")
        if order not in ("request_time,asc", "request_time,desc"):
            raise HttpError(400, f"invalid order `{order}`")
        items = [q for q in self.queries.values() if q["workspace_id"] == workspace_id]
        if "cluster_id" in params:
            cid = self._uuid(params["cluster_id"], "cluster_id")
            items = [q for q in items if q["cluster_id"] == cid]
        if "user_id" in params:
            uid = self._uuid(params["user_id"], "user_id")
            items = [q for q in items if q["user_id"] == uid]
        items.sort(key=lambda q: q["request_time"], reverse=order.endswith("desc"))
        page = [dict(self._public(q), **q["_timing"], label_ids=q["_label_ids"]) for q in items]
        return self._page(req, page, params)

    def _set_query_status(self, q: dict, status: str, at: str) -> None:
        q["status_code"] = status
        q["status_updated_at"] = q["updated_at"] = at
        t = q["_timing"]
        t.update(latest_status=status, latest_status_time=at, last_known_state=status, last_known_status_time=at)
        if status == "InProgress":
            t["last_progress_time"] = at
        if status in FINAL_QUERY_STATUSES:
            t.update(final_known_state=status, final_status_time=at)
            q["ended_at"] = at

    def cancel_query(self, req: Request, workspace_id: str, query_id: str):
        q = self._query(workspace_id, query_id)
        if q["status_code"] not in FINAL_QUERY_STATUSES:
            self._set_query_status(q, "Canceled", self.now())
        return self._no_content()

    def _observed(self, workspace_id: str, query_id: str) -> dict:
        self._workspace(workspace_id)
        q = self.queries.get(query_id)
        if q is None:  # a query run locally is first heard of when it starts
            q = self.add_query(workspace_id, query_id=query_id)
        elif q["workspace_id"] != workspace_id:
            raise HttpError(404, f"query {query_id} not found")
        return q

    def observe_started(self, req: Request, workspace_id: str, query_id: str):
        body = self._body(req, ("timestamp",))
        if list(body) != ["timestamp"]:
            raise HttpError(422, "expected exactly `timestamp`")
        at = self._timestamp(body["timestamp"])
        q = self._observed(workspace_id, query_id)
        q["started_at"] = at
        self._set_query_status(q, "InProgress", at)
        self.query_reports.append((query_id, "started", body))
        return self._no_content()

    def observe_update(self, req: Request, workspace_id: str, query_id: str):
        body = self._body(req, ("timestamp", "plan", "metrics", "is_final"))
        if list(body) != ["timestamp", "plan", "metrics", "is_final"]:
            raise HttpError(422, "expected exactly `timestamp`, `plan`, `metrics` and `is_final`")
        at = self._timestamp(body["timestamp"])
        if body["plan"] is not None and (not isinstance(body["plan"], dict)
                                         or list(body["plan"]) != ["ir_plan", "phys_plan"]):
            raise HttpError(422, "`plan` must hold `ir_plan` and `phys_plan`")
        for m in body["metrics"] or []:
            if list(m) != list(METRIC_KEYS) or m["query_phys_node_kind"] not in NODE_KINDS:
                raise HttpError(422, "invalid node metrics")
        if not isinstance(body["is_final"], bool):
            raise HttpError(422, "`is_final` must be a boolean")
        q = self._observed(workspace_id, query_id)
        if body["is_final"] and q["status_code"] not in FINAL_QUERY_STATUSES:
            self._set_query_status(q, "Success", at)
            q["_result"] = {"total_stages": 1, "finished_stages": 1, "failed_stages": 0, "n_rows_result": None,
                            "file_type_sink": None, "errors": []}
        self.query_reports.append((query_id, "update", body))
        return self._no_content()

    def observe_failed(self, req: Request, workspace_id: str, query_id: str):
        body = self._body(req, ("timestamp", "error"))
        if list(body) != ["timestamp", "error"] or not isinstance(body["error"], str):
            raise HttpError(422, "expected exactly `timestamp` and `error`")
        at = self._timestamp(body["timestamp"])
        q = self._observed(workspace_id, query_id)
        self._set_query_status(q, "Failed", at)
        q["_result"] = {"total_stages": 0, "finished_stages": 0, "failed_stages": 1, "n_rows_result": None,
                        "file_type_sink": None, "errors": [body["error"]]}
        self.query_reports.append((query_id, "failed", body))
        return self._no_content()

    # ---- user ------------------------------------------------------------------------------------------

    def get_user(self, req: Request):
        return self._ok(self.user)

    USER_KEYS = ("first_name", "last_name", "default_workspace_id", "newsletter_updates", "personal_emails")

    def patch_user(self, req: Request):
        body = self._body(req)
        unknown = [k for k in body if k not in self.USER_KEYS]
        if unknown:
            raise HttpError(422, f"unknown field `{unknown[0]}`")
        if body.get("default_workspace_id") is not None:
            self._workspace(self._uuid(body["default_workspace_id"], "default_workspace_id"))
        for key, value in body.items():
            if value is not None:  # null leaves a field as it is
                self.user[key] = value
        return self._no_content()

    # ---- workspace tokens ------------------------------------------------------------------------------

    def list_tokens(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        return self._ok([{k: t[k] for k in ("id", "workspace_id", "description", "created_at", "name")}
                         for t in self.tokens.values() if t["workspace_id"] == workspace_id])

    def create_token(self, req: Request, workspace_id: str):
        self._workspace(workspace_id)
        body = self._body(req, ("name", "description"))
        if list(body) != ["name", "description"] or not isinstance(body["name"], str):
            raise HttpError(422, "expected exactly `name` and `description`")
        token = {
            "id": str(uuid.uuid4()), "username": str(uuid.uuid4()), "api_secret": secrets.token_urlsafe(32),
            "workspace_id": workspace_id, "description": body["description"], "created_at": self.now(),
            "name": body["name"],
        }  # fmt: skip
        self.tokens[token["id"]] = token
        return self._ok({k: token[k] for k in ("id", "username", "api_secret", "workspace_id", "description",
                                               "created_at")}, 201)

    def delete_token(self, req: Request, workspace_id: str, token_id: str):
        self._workspace(workspace_id)
        t = self.tokens.get(token_id)
        if t is None or t["workspace_id"] != workspace_id:
            raise HttpError(404, f"token {token_id} not found")
        del self.tokens[token_id]
        return self._no_content()


def install(server, plane: ControlPlane | None = None) -> ControlPlane:
    """Serves a ControlPlane's routes on a RestControlPlane (fakes.rest); its scripted replies still come first."""
    if __package__:
        from .http1 import Reply
    else:
        from http1 import Reply

    plane = plane or ControlPlane()

    def handler(request, _params) -> Reply:
        status, headers, body = plane.handle(request.method, request.path, request.query, request.headers,
                                             request.body)
        return Reply(status=status, body=body, headers=list(headers.items()))

    for method, template in plane.route_templates:
        server.route(method, template, handler)
    return plane
