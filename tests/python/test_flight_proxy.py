"""DoGet, on a connection of our own HTTP/2 client, takes the HTTP CONNECT proxy that grpc++ takes for the scheduler
channel: each environment runs through both paths (the channel connects when the client is built, DoGet when
scan_flight fetches) against a recording proxy, which must see the same request from both, or nothing from either.
The proxy's answers are likewise taken or refused alike, and a refusal reaches the reader as an error item naming
the proxy and its answer."""

import base64
import time
import uuid

import pyarrow as pa
import pytest

from scheduler_support import FakeCluster, FakeProxy
from test_scan_flight import TABLE, script_result, statuses

PROXY_VARIABLES = ["grpc_proxy", "https_proxy", "http_proxy", "no_grpc_proxy", "no_proxy", "all_proxy"]
INTERNAL = "scheduler.internal"  # resolved by the proxy alone


@pytest.fixture
def env(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    return monkeypatch


@pytest.fixture(scope="module")
def proxy():
    with FakeProxy({INTERNAL: "127.0.0.1"}) as p:
        yield p


@pytest.fixture(scope="module")
def cluster():
    with FakeCluster("--ipv6") as c:
        yield c


@pytest.fixture(scope="module")
def hooks():
    import support
    return support.load_testing()


def via(credentials=None):
    """Expected: a tunnel, with Proxy-Authorization for these credentials (none: no such header)."""
    return ("proxy", credentials)


DIRECT = None
G, S, H = "http://grpc:x@{proxy}", "http://https:x@{proxy}", "http://http:x@{proxy}"

# id: (environment, scheduler host, expected). Values are formatted with the proxy's and the scheduler's address.
ENVIRONMENTS = {
    "none": ({}, "127.0.0.1", DIRECT),
    "grpc_proxy": ({"grpc_proxy": G}, "127.0.0.1", via("grpc:x")),
    "https_proxy": ({"https_proxy": S}, "127.0.0.1", via("https:x")),
    "http_proxy": ({"http_proxy": H}, "127.0.0.1", via("http:x")),
    "grpc_proxy-first": ({"grpc_proxy": G, "https_proxy": S, "http_proxy": H}, "127.0.0.1", via("grpc:x")),
    "https_proxy-before-http_proxy": ({"https_proxy": S, "http_proxy": H}, "127.0.0.1", via("https:x")),
    "upper-case-names-not-read": ({"GRPC_PROXY": G, "HTTPS_PROXY": S, "HTTP_PROXY": H, "all_proxy": G}, "127.0.0.1",
                                  DIRECT),
    # A variable that is set decides, even when its value takes no proxy.
    "empty-value-means-none": ({"grpc_proxy": "", "https_proxy": S}, "127.0.0.1", DIRECT),
    "https-scheme-means-none": ({"grpc_proxy": "https://{proxy}", "https_proxy": S}, "127.0.0.1", DIRECT),
    "scheme-case-matters": ({"grpc_proxy": "HTTP://{proxy}"}, "127.0.0.1", DIRECT),
    "no-scheme-does-not-parse": ({"grpc_proxy": "{proxy}"}, "127.0.0.1", DIRECT),
    "empty-query-does-not-parse": ({"grpc_proxy": "http://{proxy}/?"}, "127.0.0.1", DIRECT),
    "bad-fragment-does-not-parse": ({"grpc_proxy": "http://{proxy}#a#b"}, "127.0.0.1", DIRECT),
    "path-query-fragment": ({"grpc_proxy": "http://grpc:x@{proxy}/p?q=1#f"}, "127.0.0.1", via("grpc:x")),
    "no-credentials": ({"grpc_proxy": "http://{proxy}"}, "127.0.0.1", via()),
    "user-only": ({"grpc_proxy": "http://solo@{proxy}"}, "127.0.0.1", via("solo")),
    "empty-user-information": ({"grpc_proxy": "http://@{proxy}"}, "127.0.0.1", via("")),
    "percent-decoded-credentials": ({"grpc_proxy": "http://us%65r:p%3As%2@{proxy}"}, "127.0.0.1", via("user:p:s%2")),
    "decoded-at-sign-means-none": ({"grpc_proxy": "http://u%40v:p@{proxy}"}, "127.0.0.1", DIRECT),
    "two-at-signs-mean-none": ({"grpc_proxy": "http://a@b@{proxy}"}, "127.0.0.1", DIRECT),
    "name-only-the-proxy-knows": ({"grpc_proxy": G}, INTERNAL, via("grpc:x")),
    "ipv6-in-brackets": ({"grpc_proxy": G}, "[::1]", via("grpc:x")),
    # Exceptions: comma-separated entries, each matching the end of the host without regard to case.
    "no_proxy-suffix": ({"grpc_proxy": G, "no_proxy": "example.com,0.0.1"}, "127.0.0.1", DIRECT),
    "no_proxy-case": ({"grpc_proxy": G, "no_proxy": "HOST"}, "localhost", DIRECT),
    "no_proxy-not-trimmed": ({"grpc_proxy": G, "no_proxy": "example.com, 127.0.0.1"}, "127.0.0.1", via("grpc:x")),
    "no_proxy-empty-entries": ({"grpc_proxy": G, "no_proxy": ",,"}, "127.0.0.1", via("grpc:x")),
    "no_proxy-no-wildcard": ({"grpc_proxy": G, "no_proxy": "*"}, "127.0.0.1", via("grpc:x")),
    "no_proxy-no-address-range": ({"grpc_proxy": G, "no_proxy": "127.0.0.0/8"}, "127.0.0.1", via("grpc:x")),
    "no_proxy-port-is-not-the-host": ({"grpc_proxy": G, "no_proxy": "127.0.0.1:{port}"}, "127.0.0.1",
                                      via("grpc:x")),
    "no_proxy-ipv6-without-brackets": ({"grpc_proxy": G, "no_proxy": "::1"}, "[::1]", DIRECT),
    "no_proxy-ipv6-in-brackets": ({"grpc_proxy": G, "no_proxy": "[::1]"}, "[::1]", via("grpc:x")),
    "no_grpc_proxy": ({"grpc_proxy": G, "no_grpc_proxy": "127.0.0.1"}, "127.0.0.1", DIRECT),
    "no_grpc_proxy-before-no_proxy": ({"grpc_proxy": G, "no_grpc_proxy": "example.com", "no_proxy": "127.0.0.1"},
                                      "127.0.0.1", via("grpc:x")),
    "empty-no_grpc_proxy-decides": ({"grpc_proxy": G, "no_grpc_proxy": "", "no_proxy": "127.0.0.1"}, "127.0.0.1",
                                    via("grpc:x")),
    "NO_PROXY-not-read": ({"grpc_proxy": G, "NO_PROXY": "127.0.0.1"}, "127.0.0.1", via("grpc:x")),
}


def options(kc, uri, cluster, **keywords):
    return kc.ClientOptions(uri, **keywords), kc.ClientOptions(f"http://127.0.0.1:{cluster.observatory_port}")


def fetch(client, cluster, hooks=None):
    """scan_flight of a scripted result, read whole (retry pauses scaled down with `hooks`)."""
    qid = uuid.uuid4()
    cluster.script("GetQueryStatus", statuses(3))
    script_result(cluster, qid)
    result = hooks.scan_flight_scaled(client, qid, None, 0.001) if hooks else client.scan_flight(qid, None)
    return pa.RecordBatchReader.from_stream(result).read_all()


def authorization(request):
    return [line for line in request["head"].split("\r\n") if line.startswith("Proxy-Authorization:")]


@pytest.mark.parametrize("case", ENVIRONMENTS)
def test_doget_takes_the_channels_proxy(kc, env, proxy, cluster, case):
    variables, host, expected = ENVIRONMENTS[case]
    for name, value in variables.items():
        env.setenv(name, value.format(proxy=proxy.address, port=cluster.port))
    proxy.reset()
    client = kc.SchedulerClient(*options(kc, f"http://{host}:{cluster.port}", cluster))
    channel = proxy.requests()
    proxy.reset()
    assert fetch(client, cluster).equals(TABLE)
    doget = proxy.requests()
    assert [r["head"] for r in doget] == [r["head"] for r in channel]
    if expected is DIRECT:
        assert channel == []
        return
    [request] = channel
    target = f"{host}:{cluster.port}"
    credentials = expected[1]
    assert request["head"].startswith(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n")
    assert authorization(request) == ([] if credentials is None else
                                      ["Proxy-Authorization: Basic " + base64.b64encode(credentials.encode()).decode()])


def test_environment_is_read_when_the_client_is_built(kc, env, proxy, cluster):
    # Like the channel, which keeps the route it was made with, DoGet ignores later changes.
    env.setenv("grpc_proxy", f"http://{proxy.address}")
    client = kc.SchedulerClient(*options(kc, f"http://{INTERNAL}:{cluster.port}", cluster))
    env.setenv("no_grpc_proxy", INTERNAL)
    proxy.reset()
    assert fetch(client, cluster).equals(TABLE)
    assert [r["target"] for r in proxy.requests()] == [f"{INTERNAL}:{cluster.port}"]


TLS_CASES = {
    # The certificate names the host only the proxy knows: the tunnel's target, TLS name and authority.
    "name": (f"https://{INTERNAL}", {}),
    # An address, and the name for TLS and the authority: the tunnel goes to the address.
    "domain-name": ("https://127.0.0.1", {"domain_name": INTERNAL}),
}


@pytest.mark.parametrize("case", TLS_CASES)
def test_tls_inside_the_tunnel(kc, env, proxy, tmp_path, case):
    base, keywords = TLS_CASES[case]
    env.setenv("https_proxy", f"http://u:p@{proxy.address}")
    with FakeCluster("--tls", str(tmp_path), "--names", INTERNAL) as tls:
        ca = open(tls.hello["ca"], "rb").read()
        proxy.reset()
        client = kc.SchedulerClient(*options(kc, f"{base}:{tls.port}", tls, tls_options=kc.TLSOptions(ca_cert=ca),
                                             **keywords))
        channel = proxy.requests()
        proxy.reset()
        assert fetch(client, tls).equals(TABLE)
        doget = proxy.requests()
    assert len(channel) == 1
    assert [r["head"] for r in doget] == [r["head"] for r in channel]
    assert channel[0]["target"] == f"{base.removeprefix('https://')}:{tls.port}"


OK = None

# id: (how the proxy answers, None when both paths take the tunnel, else what DoGet's error item says after the
# proxy's address).
ANSWERS = {
    "http-1.0": ({"mode": "tunnel", "answer": "HTTP/1.0 200 OK\r\n\r\n"}, OK),
    "any-2xx-with-headers": ({"mode": "tunnel", "answer": "HTTP/1.1 204 No Content\r\nVia: 1.1 p\r\n\r\n"}, OK),
    "lf-line-ends": ({"mode": "tunnel", "answer": "HTTP/1.1 200 OK\n\n"}, OK),
    # The target's first bytes (its HTTP/2 settings) in the same write as the answer belong to the tunnel.
    "target-bytes-with-the-answer": ({"mode": "coalesce"}, OK),
    "a-byte-at-a-time": ({"mode": "trickle"}, OK),
    "407": ({"mode": "refuse", "status": "HTTP/1.1 407 Proxy Authentication Required"},
            'refused CONNECT {target}: "HTTP/1.1 407 Proxy Authentication Required"'),
    "403": ({"mode": "refuse", "status": "HTTP/1.1 403 Forbidden"},
            'refused CONNECT {target}: "HTTP/1.1 403 Forbidden"'),
    "502": ({"mode": "refuse", "status": "HTTP/1.0 502 Bad Gateway"},
            'refused CONNECT {target}: "HTTP/1.0 502 Bad Gateway"'),
    "1xx-is-no-tunnel": ({"mode": "tunnel", "answer": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
                         'refused CONNECT {target}: "HTTP/1.1 100 Continue"'),
    "closes": ({"mode": "close"}, "closed the connection before answering CONNECT {target}"),
    "cut-short": ({"mode": "cut", "length": 20},
                  'closed the connection in the middle of its answer to CONNECT {target}: "HTTP/1.1 200 Connect"'),
    "not-http": ({"mode": "raw", "bytes": "SSH-2.0-OpenSSH_9.2\r\n"},
                 'answered CONNECT {target} with not an HTTP/1.0 or HTTP/1.1 status line: "SSH-2.0-OpenSSH_9.2"'),
    "http-2-status-line": ({"mode": "tunnel", "answer": "HTTP/2 200\r\n\r\n"},
                           "answered CONNECT {target} with not an HTTP/1.0 or HTTP/1.1 status line"),
    "no-reason-phrase": ({"mode": "tunnel", "answer": "HTTP/1.1 200\r\n\r\n"},
                         'answered CONNECT {target} with not an HTTP/1.0 or HTTP/1.1 status line: "HTTP/1.1 200"'),
    "header-without-colon": ({"mode": "tunnel", "answer": "HTTP/1.1 200 OK\r\nbad header\r\n\r\n"},
                             "answered CONNECT {target} with a header line without ':'"),
    "continued-header": ({"mode": "tunnel", "answer": "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n"},
                         "answered CONNECT {target} with a continued header line"),
    "endless-head": ({"mode": "endless", "limit": 1 << 20, "hold": 1},
                     "answered CONNECT {target} with a head longer than 16384 bytes"),
}


@pytest.mark.parametrize("case", ANSWERS)
def test_proxy_answers(kc, env, hooks, proxy, cluster, case):
    answer, error = ANSWERS[case]
    env.setenv("grpc_proxy", f"http://user:secret@{proxy.address}")
    uri = f"http://{INTERNAL}:{cluster.port}"
    proxy.answer("tunnel")
    client = kc.SchedulerClient(*options(kc, uri, cluster))
    proxy.answer(**answer)
    try:
        proxy.reset()
        try:
            hooks.connect_scheduler_once(kc.ClientOptions(uri))
            channel_error = None
        except RuntimeError as e:
            channel_error = str(e)
        assert len(proxy.requests()) == 1
        proxy.reset()
        if error is OK:
            assert channel_error is None
            assert fetch(client, cluster, hooks).equals(TABLE)
            assert len(proxy.requests()) == 1
            return
        assert channel_error is not None
        with pytest.raises(OSError) as raised:
            fetch(client, cluster, hooks)
        # A transport failure: retried (five times) like a refused connection.
        assert len(proxy.requests()) == 6
    finally:
        proxy.answer("tunnel")
    message = str(raised.value)
    assert f"HTTP proxy {proxy.address} " + error.format(target=f"{INTERNAL}:{cluster.port}") in message
    assert "secret" not in message and base64.b64encode(b"user:secret").decode() not in message


def test_dropping_the_reader_closes_a_tunnel_the_proxy_holds(kc, env, proxy, cluster):
    # The proxy sends part of a head and then nothing: DoGet waits on it until the reader is dropped.
    env.setenv("grpc_proxy", f"http://{proxy.address}")
    client = kc.SchedulerClient(*options(kc, f"http://{INTERNAL}:{cluster.port}", cluster))
    proxy.answer("endless", limit=200, hold=30)
    try:
        proxy.reset()
        qid = uuid.uuid4()
        cluster.script("GetQueryStatus", statuses(3))
        script_result(cluster, qid)
        result = client.scan_flight(qid, None)
        deadline = time.monotonic() + 5
        while not proxy.requests() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(proxy.requests()) == 1
        del result
        assert proxy.command(op="wait_closed", count=1, timeout=5)["ok"]
    finally:
        proxy.answer("tunnel")
