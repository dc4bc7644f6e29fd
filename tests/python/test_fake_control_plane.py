"""The fake control plane's routes and state, called directly (no sockets): later tests and the demo rely on it."""

import json
import pathlib
import sys
import urllib.request

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from fakes.control_plane import ControlPlane, install  # noqa: E402
from fakes.rest import RestControlPlane  # noqa: E402

AUTH = {"authorization": "Bearer t0ken"}
JSON = {**AUTH, "content-type": "application/json"}


def call(cp, method, path, query="", body=None, headers=None):
    raw = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    if headers is None:
        headers = JSON if body is not None else AUTH
    status, _, out = cp.handle(method, path, query, headers, raw)
    return status, (json.loads(out) if out else None)


@pytest.fixture
def cp():
    return ControlPlane()


def start_body(**over):
    body = {"instance_type": {"standard": "m", "big": None}, "storage": None, "big_instance_storage": None,
            "cluster_size": 2, "mode": "Proxy", "python_version": {"major": 3, "minor": 11, "patch": 9},
            "kavelo_version": "1.20.0", "labels": None, "log_level": None, "idle_timeout_mins": None,
            "requirements_txt": None, "env_vars": {}}
    body.update(over)
    return body


def test_authorization_is_required(cp):
    assert call(cp, "GET", "/api/v1/user/me", headers={})[0] == 401
    assert call(cp, "GET", "/api/v1/user/me", headers={"authorization": "PLACEHOLDER"})[0] == 401
    cp.accepted_tokens = {"good"}
    assert call(cp, "GET", "/api/v1/user/me")[0] == 401
    assert call(cp, "GET", "/api/v1/user/me", headers={"authorization": "Bearer good"})[0] == 200


def test_organization_and_workspace_life_cycle(cp):
    status, org = call(cp, "POST", "/api/v1/organization", body={"name": 'Q"uote'})
    assert status == 201 and org["name"] == 'Q"uote'
    assert call(cp, "POST", "/api/v1/organization", body={"name": 'Q"uote'})[0] == 409
    status, ws = call(cp, "POST", "/api/v1/workspace", body={"organization_id": org["id"], "name": "w"})
    assert status == 201 and ws["organization_id"] == org["id"]
    # An organization holding workspaces cannot go; its workspace deletes with 204 (no AWS stack left).
    assert call(cp, "DELETE", f"/api/v1/organization/{org['id']}")[0] == 409
    assert call(cp, "DELETE", f"/api/v1/workspace/{ws['id']}") == (204, None)
    assert call(cp, "GET", f"/api/v1/workspace/{ws['id']}")[0] == 404
    assert call(cp, "DELETE", f"/api/v1/organization/{org['id']}") == (204, None)
    assert call(cp, "GET", f"/api/v1/organization/{org['id']}")[0] == 404


@pytest.mark.parametrize("count,page_size,pages", [(0, 2, 0), (1, 2, 1), (5, 2, 3), (24, 2, 12)])
def test_listings_page_with_total_pages(cp, count, page_size, pages):
    cp.organizations.clear()
    cp.max_page_size = page_size
    names = [f"org{i:02}" for i in range(count)]
    for n in names:
        cp.add_organization(n)
    seen = []
    for page in range(1, pages + 2):
        status, env = call(cp, "GET", "/api/v1/organization", f"page={page}&limit=1000&offset=0")
        assert status == 200 and env["pagination"]["total_pages"] == pages
        assert env["pagination"]["amount"] == len(env["result"])
        seen += [o["name"] for o in env["result"]]
    assert seen == names
    filtered = call(cp, "GET", "/api/v1/organization", "page=1&limit=1000&offset=0&name=org01")[1]["result"]
    assert [o["name"] for o in filtered] == (["org01"] if count > 1 else [])


def test_percent_encoded_filters_reach_the_state(cp):
    org = cp.add_organization("a&b=c d")
    status, env = call(cp, "GET", "/api/v1/organization", "page=1&limit=1000&offset=0&name=a%26b%3Dc%20d")
    assert [o["id"] for o in env["result"]] == [org["id"]]


def test_cluster_moves_through_its_states(cp):
    ws = next(iter(cp.workspaces))
    status, c = call(cp, "POST", f"/api/v1/workspace/{ws}/compute/start", body=start_body())
    assert status == 200 and c["status"] == "Starting"
    path = f"/api/v1/workspace/{ws}/compute/{c['id']}"
    assert call(cp, "GET", f"{path}/public_info")[0] == 404
    assert call(cp, "GET", path)[1]["status"] == "Idle"
    status, env = call(cp, "GET", f"{path}/node", "page=1&limit=1000&offset=0")
    assert len(env["result"]) == 2
    assert call(cp, "GET", f"/api/v1/workspace/{ws}/compute", "status=Running,Idle&page=1&limit=1000&offset=0")[1][
        "pagination"]["total_count"] == 1
    assert call(cp, "GET", f"/api/v1/workspace/{ws}/compute", "status=&page=1&limit=1000&offset=0")[1][
        "result"] == []
    assert call(cp, "GET", f"/api/v1/workspace/{ws}/compute", "status=idle&page=1&limit=1000&offset=0")[0] == 400
    assert call(cp, "POST", f"{path}/stop") == (204, None)
    assert call(cp, "GET", path)[1]["status"] == "Stopped"
    assert call(cp, "POST", f"{path}/stop")[0] == 409
    assert call(cp, "GET", f"{path}/token")[0] == 404


@pytest.mark.parametrize("body,status", [
    (start_body(), 200),
    (start_body(mode="proxy"), 422),
    ({k: v for k, v in start_body().items() if k != "labels"}, 422),
    (dict(list(start_body().items())[1:] + [("instance_type", {"standard": "m", "big": None})]), 422),
])
def test_start_body_is_checked_strictly(cp, body, status):
    ws = next(iter(cp.workspaces))
    assert call(cp, "POST", f"/api/v1/workspace/{ws}/compute/start", body=body)[0] == status


def test_manifest_register_find_start_unregister(cp):
    ws = next(iter(cp.workspaces))
    base = f"/api/v1/workspace/{ws}/manifest"
    body = {"name": "nightly", **start_body(log_level="Info")}
    status, m = call(cp, "POST", base, body=body)
    assert status == 201 and m["python_version"] == "3.11.9" and m["live_cluster_id"] is None
    assert call(cp, "POST", base, body={"name": "x", **start_body()})[0] == 422  # log level required here
    assert call(cp, "GET", f"{base}/find", "name=nightly")[1]["id"] == m["id"]
    start = {"name": "nightly", "python_version": {"major": 3, "minor": 12, "patch": 1}, "kavelo_version": "1.2.3rc1"}
    status, c = call(cp, "POST", f"{base}/start", body=start)
    assert status == 200 and c["name"] == "nightly" and c["kavelo_version"] == "1.2.3rc1"
    assert call(cp, "GET", f"{base}/find", "name=nightly")[1]["live_cluster_id"] == c["id"]
    assert call(cp, "DELETE", base, "name=nightly") == (204, None)
    assert call(cp, "GET", f"{base}/find", "name=nightly")[0] == 404


def test_aws_workspace_connection_and_delete(cp):
    org = next(iter(cp.organizations))
    status, ws = call(cp, "POST", "/api/v1/workspace/aws", body={"organization_id": org, "name": "aws"})
    assert status == 201 and ws["status"] == "Pending" and ws["url"].startswith("https://")
    wid = ws["id"]
    assert set(call(cp, "GET", f"/api/v1/workspace/aws/{wid}/setup-url")[1]) == {
        "setup_url", "barebones_setup_url", "template_url", "barebones_template_url"}
    assert call(cp, "GET", f"/api/v1/workspace/{wid}/aws")[1]["status"] == "Pending"
    assert call(cp, "GET", f"/api/v1/workspace/aws/{wid}/stack")[0] == 404
    cp.complete_aws_connection(wid)
    assert call(cp, "GET", f"/api/v1/workspace/aws/{wid}/stack")[1]["workspace_id"] == wid
    status, gone = call(cp, "DELETE", f"/api/v1/workspace/{wid}")
    assert status == 200 and gone["stack_name"].startswith("kavelo-")
    status, on_prem = call(cp, "POST", "/api/v1/workspace/on-prem", body={"organization_id": org, "name": ""})
    assert status == 201 and on_prem["deployment"] == "OnPrem"
    assert call(cp, "DELETE", f"/api/v1/workspace/on-prem/{on_prem['id']}") == (204, None)


def test_cluster_defaults_round_trip(cp):
    ws = next(iter(cp.workspaces))
    path = f"/api/v1/workspace/{ws}/cluster-defaults"
    assert call(cp, "GET", path) == (200, None)
    body = {"instance_specs": {"specs": {"cpus": 4, "ram_gb": 16, "cpu_architectures": ["X86_64", "Arm64"],
                                         "multiplier": None}}, "storage": 100, "cluster_size": 2}
    assert call(cp, "PUT", path, body=body) == (204, None)
    assert call(cp, "GET", path) == (200, body)
    assert call(cp, "PUT", path, body={"instance_specs": {"x": {}}, "storage": None, "cluster_size": 1})[0] == 422


def test_query_observation_and_listing(cp):
    ws = next(iter(cp.workspaces))
    q = cp.add_query(ws)
    base = f"/api/v1/workspace/{ws}/query/{q['id']}"
    assert call(cp, "POST", f"{base}/started", body={"timestamp": "2024-05-01T12:00:00.500Z"}) == (204, None)
    assert call(cp, "POST", f"{base}/started", body={"timestamp": "2024-05-01T12:00:00+00:00"})[0] == 422
    update = {"timestamp": "2024-05-01T12:00:01Z", "plan": None, "metrics": [], "is_final": True}
    assert call(cp, "PUT", base, body=update) == (204, None)
    status, got = call(cp, "GET", base)
    assert got["status_code"] == "Success" and got["started_at"] == "2024-05-01T12:00:00.500Z"
    assert got["latest_status"] == "Success" and got["result"]["errors"] == []
    local = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"
    failed = {"timestamp": "2024-05-01T12:00:00.000000001Z", "error": 'bad "x"\n\u0001'}
    assert call(cp, "POST", f"/api/v1/workspace/{ws}/query/{local}/failed", body=failed) == (204, None)
    assert cp.queries[local]["_result"]["errors"] == ['bad "x"\n\u0001']
    status, env = call(cp, "GET", f"/api/v1/workspace/{ws}/query", "page=1&limit=1000&offset=0&order=request_time,asc")
    assert [e["id"] for e in env["result"]] == [q["id"], local] and "label_ids" in env["result"][0]
    assert call(cp, "POST", f"{base}/cancel") == (204, None)
    assert cp.queries[q["id"]]["status_code"] == "Success"  # a finished query stays finished


def test_user_patch_and_tokens(cp):
    ws = next(iter(cp.workspaces))
    other = cp.add_workspace(next(iter(cp.organizations)), "second")["id"]
    patch = {"first_name": None, "last_name": None, "default_workspace_id": other, "newsletter_updates": None,
             "personal_emails": None}
    assert call(cp, "PATCH", "/api/v1/user", body=patch) == (204, None)
    user = call(cp, "GET", "/api/v1/user/me")[1]
    assert user["default_workspace_id"] == other and user["first_name"] == "Ada"
    status, tok = call(cp, "POST", f"/api/v1/workspace/{ws}/token", body={"name": "ci", "description": None})
    assert status == 201 and set(tok) == {"id", "username", "api_secret", "workspace_id", "description", "created_at"}
    listed = call(cp, "GET", f"/api/v1/workspace/{ws}/token")[1]
    assert [t["name"] for t in listed] == ["ci"] and "api_secret" not in listed[0]
    assert call(cp, "DELETE", f"/api/v1/workspace/{ws}/token/{tok['id']}") == (204, None)
    assert call(cp, "DELETE", f"/api/v1/workspace/{ws}/token/{tok['id']}")[0] == 404


def test_scripted_answers_win_once_and_requests_are_kept(cp):
    cp.script("GET", "/api/v1/user/me", 500, "boom")
    assert cp.handle("GET", "/api/v1/user/me", "", AUTH, b"") == (500, {}, b"boom")
    assert call(cp, "GET", "/api/v1/user/me")[0] == 200
    reqs = cp.take_requests()
    assert [(r.method, r.path) for r in reqs] == [("GET", "/api/v1/user/me")] * 2
    assert call(cp, "GET", "/api/v1/nowhere")[0] == 404
    assert call(cp, "PUT", "/api/v1/user/me")[0] == 405


def test_routes_served_by_the_raw_rest_fake():
    server = RestControlPlane()
    try:
        plane = install(server)
        ws = next(iter(plane.workspaces))
        request = urllib.request.Request(f"{server.base_url}/api/v1/workspace/{ws}/compute?status=Idle&page=1"
                                         "&limit=1000&offset=0", headers={"authorization": "Bearer t"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            assert json.loads(answer.read())["pagination"]["total_pages"] == 0
        with server.lock:
            assert server.requests[-1].request_line.startswith(f"GET /api/v1/workspace/{ws}/compute?status=Idle&")
    finally:
        server.stop()
