"""The REST transport seen from Python: the exception each failure raises, values reaching the server whole, and
an interrupt that abandons a request. Requests go through the test-only hook against the fake control plane."""

import builtins
import json
import sys
import textwrap

import pytest

import support

sys.path.insert(0, str(support.ROOT / "tests"))
from fakes import Reply, RestControlPlane  # noqa: E402
from rest_support import load_rest_testing  # noqa: E402

ENV_TOKEN = 1  # AuthMethod::EnvironmentToken


@pytest.fixture(scope="module")
def hooks():
    return load_rest_testing()


@pytest.fixture
def fake():
    with RestControlPlane() as server:
        yield server


def fallback(status: str, body: str) -> str:
    return json.dumps({"message": f"Status {status} with body: {body}", "errors": {}}, indent=2)


@pytest.mark.parametrize(
    "reply, exc_name, message",
    [
        (Reply(404, ""), "NotFoundError", fallback("404 Not Found", "")),
        (Reply(404, '{"message":"gone","errors":{"name":["taken","too long"]}}'), "NotFoundError",
         json.dumps({"message": "gone", "errors": {"name": ["taken", "too long"]}}, indent=2)),
        (Reply(409, "taken"), "ValueError", fallback("409 Conflict", "taken")),
        (Reply(500, "boom"), "ValueError", fallback("500 Internal Server Error", "boom")),
        (Reply(401, "nope"), "ValueError",
         fallback("401 Unauthorized", "Authentication method Environment variable (KAVELO_CLOUD_ACCESS_TOKEN) failed.")),
    ],
)
def test_failed_answers_raise_the_mapped_exception(hooks, kc, fake, reply, exc_name, message):
    fake.script("GET", "/api/v1/thing", reply)
    exc_type = getattr(kc, exc_name, None) or getattr(builtins, exc_name)
    with pytest.raises(exc_type) as info:
        hooks.rest_call(fake.base_url, "GET", "/api/v1/thing", auth_method=ENV_TOKEN)
    assert type(info.value) is exc_type
    assert info.value.args == (message,)
    assert not isinstance(info.value, RuntimeError)


def test_not_found_is_not_a_value_or_runtime_error(hooks, kc, fake):
    fake.script("DELETE", "/api/v1/thing", Reply(404, '{"message":"gone","errors":{}}'))
    with pytest.raises(Exception) as info:
        hooks.rest_call(fake.base_url, "DELETE", "/api/v1/thing")
    assert isinstance(info.value, kc.NotFoundError)
    assert not isinstance(info.value, (ValueError, RuntimeError))


def test_transport_failures_raise_runtime_error(hooks):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}/api/v1/x"
    with pytest.raises(RuntimeError) as info:
        hooks.rest_call(f"http://127.0.0.1:{port}", "GET", "/api/v1/x", retry_ms=1)
    assert str(info.value).startswith(f"Error calling REST endpoint: error sending request for url ({url})\n{url}\n")

    with pytest.raises(RuntimeError) as info:
        hooks.rest_call("http://127.0.0.1:1", "GET", "/x", authorization="Bearer a\r\nx-injected: 1")
    assert str(info.value) == "Error calling REST endpoint: builder error\nfailed to parse header value"


def test_query_values_reach_the_server_as_one_parameter(hooks, fake):
    fake.script("DELETE", "/api/v1/manifests", Reply(204))
    name = "prod&name=other #1/é"
    hooks.rest_call(fake.base_url, "DELETE", "/api/v1/manifests", params=[("name", name), ("status", "Running,Idle")])
    request = fake.requests[0]
    assert request.params() == [["name", name], ["status", "Running,Idle"]]
    assert request.query.endswith("&status=Running,Idle")


def test_headers_and_body_as_sent(hooks, fake):
    fake.script("POST", "/api/v1/workspaces", Reply(201), Reply(201))
    hooks.rest_call(fake.base_url, "POST", "/api/v1/workspaces", body='{"name":"w"}')
    hooks.rest_call(fake.base_url, "POST", "/api/v1/workspaces", authorization="Bearer t")
    first, second = fake.requests
    assert first.request_line == "POST /api/v1/workspaces HTTP/1.1"
    assert first.header("authorization") == "PLACEHOLDER"
    assert first.header("user-agent") == "kavelo-cloud/0.1.0"
    assert first.header("x-client-version") == "0.1.0"
    assert first.header("x-kavelo-version") == "1.20.0"
    assert first.header("content-type") == "application/json"
    assert first.body == b'{"name":"w"}'
    assert second.header("authorization") == "Bearer t"
    assert second.header("content-type") is None and second.body == b""


def test_interrupt_abandons_the_request_without_a_retry(tmp_path):
    site = support.make_site(tmp_path / "site")
    code = textwrap.dedent(f"""
        import os, signal, sys, threading, time
        sys.path[:0] = [{str(support.ROOT / "tests")!r}, {str(support.ROOT / "tests" / "python")!r}]
        from fakes import Reply, RestControlPlane
        from rest_support import load_rest_testing
        t = load_rest_testing()
        server = RestControlPlane()
        server.script("GET", "/api/v1/hang", Reply(200, delay=30), Reply(200))
        def interrupt():
            server.wait_for(lambda: len(server.requests) == 1)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        start = time.monotonic()
        try:
            t.rest_call(server.base_url, "GET", "/api/v1/hang", retry_ms=1)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 5)
        print("closed", server.wait_for(lambda: any(e["event"] == "close" for e in server.events), 5))
        time.sleep(0.2)
        print("requests", len(server.requests))
    """)
    out = support.run_python(code, site)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode() == "interrupted True\nclosed True\nrequests 1\n"
