"""The REST transport seen from Python: the exception each failure raises, values reaching the server whole, and
an interrupt that abandons a request. Requests go through the test-only hook against the fake control plane."""

import builtins
import json
import os
import subprocess
import sys
import textwrap

import pytest

import support

sys.path.insert(0, str(support.ROOT / "tests"))
from fakes import Reply, RestControlPlane  # noqa: E402
from fakes.identity_provider import mint  # noqa: E402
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


def test_a_body_larger_than_the_memory_allowed_is_the_calls_error(tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer runtime reports a failed allocation instead of raising it")
    # The child may take only a little more address space than it holds; the answer is gigabytes long.
    site = support.make_site(tmp_path / "site")
    server = subprocess.Popen([sys.executable, str(support.ROOT / "tests" / "fakes" / "endless_body.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(server.stdout.readline())["port"]
        code = textwrap.dedent("""
            import re, resource, socket
            import kavelo_cloud
            from rest_support import load_rest_testing
            client = kavelo_cloud.ApiClient()
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                closed = s.getsockname()[1]
            try:  # the runtime's threads start before the limit
                load_rest_testing().rest_call(f"http://127.0.0.1:{closed}", "GET", "/", retry_ms=1)
            except RuntimeError:
                pass
            size = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
            resource.setrlimit(resource.RLIMIT_AS, (size + (768 << 20), resource.RLIM_INFINITY))
            try:
                client.get_user()
            except RuntimeError as e:
                print(str(e).splitlines()[0])
            print("alive")
        """)
        out = support.run_python(code, site, {
            "KAVELO_CLOUD_API_ADDR": f"http://127.0.0.1:{port}", "KAVELO_CLOUD_ACCESS_TOKEN": mint(3600),
            "PYTHONPATH": os.pathsep.join([str(support.MODULE_DIR), str(site), str(support.ROOT / "tests" / "python")])})
    finally:
        server.stdin.close()
        server.wait(10)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode() == (f"Error calling REST endpoint: request or response body error for url "
                                   f"(http://127.0.0.1:{port}/api/v1/user/me)\nalive\n")


def test_a_libcurl_that_cannot_be_loaded_fails_the_call_and_the_next_call_tries_again(tmp_path):
    # The loader finds the broken copy first; once it is replaced by the real library, the next call works.
    real = next(line.split(" => ")[1] for line in subprocess.run(["ldconfig", "-p"], capture_output=True, text=True)
                .stdout.splitlines() if "libcurl.so.4 " in line and "x86-64" in line)
    libs = tmp_path / "libs"
    libs.mkdir()
    (libs / "libcurl.so.4").write_bytes(b"")
    site = support.make_site(tmp_path / "site")
    code = textwrap.dedent(f"""
        import os, socket
        from rest_support import load_rest_testing
        t = load_rest_testing()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        for attempt in ("broken", "repaired"):
            try:
                t.rest_call(f"http://127.0.0.1:{{port}}", "GET", "/x", retry_ms=1)
            except RuntimeError as e:
                lines = str(e).replace(str(port), "PORT").splitlines()
                print(attempt, lines[0], "|", lines[-1])
            if attempt == "broken":
                os.replace({str(libs / "link")!r}, {str(libs / "libcurl.so.4")!r})
    """)
    (libs / "link").symlink_to(real)
    out = support.run_python(code, site, {"LD_LIBRARY_PATH": str(libs), "PYTHONPATH": os.pathsep.join(
        [str(support.MODULE_DIR), str(site), str(support.ROOT / "tests" / "python")])})
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().splitlines() == [
        f"broken Error calling REST endpoint: builder error | "
        f"cannot use libcurl.so.4: {libs}/libcurl.so.4: file too short",
        "repaired Error calling REST endpoint: error sending request for url (http://127.0.0.1:PORT/x) | "
        "Failed to connect to 127.0.0.1 port PORT after 0 ms: Couldn't connect to server",
    ]


# What a user sees of the API address and of SSL_CERT_FILE when a call fails: a child process, since both are read
# once per process.

FAILING_CALL = """
import kavelo_cloud as kc
try:
    kc.ApiClient().get_organizations(None)
except Exception as e:
    print(type(e).__name__, e)
"""


def test_urls_in_errors_and_logs_carry_no_password(hooks, fake):
    with pytest.raises(RuntimeError) as info:
        hooks.rest_call("http://ada:pa55word@127.0.0.1:1", "GET", "/api/v1/x", retry_ms=1)
    url = "http://ada@127.0.0.1:1/api/v1/x"
    assert str(info.value).startswith(f"Error calling REST endpoint: error sending request for url ({url})\n{url}\n")

    fake.script("GET", "/api/v1/organization", Reply(500, "boom"))
    env = {"KAVELO_CLOUD_API_ADDR": f"http://ada:pa55word@127.0.0.1:{fake.port}",
           "KAVELO_CLOUD_ACCESS_TOKEN": mint(3600), "SPDLOG_LEVEL": "trace"}
    site = support.make_site(support.BUILD_DIR / "test-site")
    logged = subprocess.run([sys.executable, "-c", "import kavelo_cloud; kavelo_cloud.cli_main()", "-v", "organization",
                             "list"], env=support.subprocess_env(site, **env), capture_output=True, timeout=60)
    out = logged.stdout.decode() + logged.stderr.decode()
    assert f"http://ada@127.0.0.1:{fake.port}/api/v1/organization" in out and "pa55word" not in out


@pytest.mark.parametrize("case, reason", [
    ("missing", "No such file or directory"),
    ("directory", "Is a directory"),
    ("no certificates", "no certificate or crl found"),
])
def test_an_unusable_ssl_cert_file_is_named_with_the_reason(tmp_path, silent_port, case, reason):
    path = {"missing": tmp_path / "absent.pem", "directory": tmp_path, "no certificates": tmp_path / "notes.pem"}[case]
    (tmp_path / "notes.pem").write_text("no certificate here\n")
    env = {"KAVELO_CLOUD_API_ADDR": f"https://127.0.0.1:{silent_port}", "KAVELO_CLOUD_ACCESS_TOKEN": mint(3600),
           "SSL_CERT_FILE": str(path)}
    r = support.run_python(FAILING_CALL, support.make_site(support.BUILD_DIR / "test-site"), env)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode().splitlines()[-1] == f"cannot read the CA certificates of {path}: {reason}"
