"""Ctrl-C during ApiClient calls: a call blocked on a peer that never answers (or waiting for another process's
token renewal) ends with KeyboardInterrupt within 150 ms of SIGINT, the next call works, and an interrupted login
leaves no token file behind."""

import fcntl
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import support
from api_support import FakeService
from fakes.http1 import Reply

CHILD = r"""
import json, os, sys, time, uuid
channel = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)  # what the module prints (the device login) stays off the channel
import kavelo_cloud as kc
c = kc.ApiClient()
ws = uuid.UUID(sys.argv[1])
for line in sys.stdin:
    code = line.strip()
    channel.write("ready\n"); channel.flush()
    try:
        eval(code)
        outcome = {"outcome": "returned"}
    except KeyboardInterrupt:
        outcome = {"outcome": "interrupted", "at": time.monotonic()}
    except Exception as e:
        outcome = {"outcome": type(e).__name__, "message": str(e)}
    outcome["next"] = c.get_user().email
    channel.write(json.dumps(outcome) + "\n"); channel.flush()
"""


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    with FakeService(tmp_path_factory.mktemp("service")) as s:
        yield s


def run_interrupted(service, codes, env=None, on_signal=None):
    site = support.make_site(support.BUILD_DIR / "test-site")
    full = support.subprocess_env(site)
    full.update(service.env, BROWSER="true", **(env or {}))
    _, workspace_id = service.seeded()
    proc = subprocess.Popen([sys.executable, "-c", CHILD, workspace_id], env=full, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    outcomes = []
    try:
        for code in codes:
            proc.stdin.write(code + "\n")
            proc.stdin.flush()
            assert proc.stdout.readline() == "ready\n"
            time.sleep(0.5)  # the call is waiting on its peer by now
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            if on_signal:
                on_signal()
            outcome = json.loads(proc.stdout.readline())
            outcome["delay"] = outcome.get("at", sent) - sent
            outcomes.append(outcome)
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
    return outcomes


def test_interrupt_ends_a_blocked_call_and_the_next_call_works(service):
    _, ws = service.seeded()
    service.rest.script("GET", "/api/v1/organization/00000000-0000-0000-0000-000000000009", Reply(delay=60))
    service.rest.script("GET", f"/api/v1/workspace/{ws}/cluster-defaults", Reply(delay=60))
    service.grpc.queue("GetQueryResult", ("sleep", 60))
    creds = dict(KAVELO_CLOUD_CLIENT_ID=service.client_id, KAVELO_CLOUD_CLIENT_SECRET=service.client_secret)
    codes = [
        "c.get_organization(uuid.UUID(int=9))",
        "kc.resolve_compute_context_specs(ws)",
        "c.get_query_result(uuid.UUID(int=3))",
    ]
    outcomes = run_interrupted(service, codes, creds)
    for code, outcome in zip(codes, outcomes, strict=True):
        assert outcome["outcome"] == "interrupted", (code, outcome)
        assert outcome["delay"] < 0.150, (code, outcome)
        assert outcome["next"] == "ada@example.com"


def test_interrupted_login_writes_no_token_file(service, tmp_path):
    service.idp.configure({"interval": 1, "approve_after": 10**6})
    config = tmp_path / "config"
    try:
        [outcome] = run_interrupted(service, ["c.login()"],
                                    dict(KAVELO_CLOUD_CONFIG_DIR=str(config),
                                         KAVELO_CLOUD_CLIENT_ID=service.client_id,
                                         KAVELO_CLOUD_CLIENT_SECRET=service.client_secret))
    finally:
        service.idp.configure({"approve_after": 0})
    assert outcome["outcome"] == "interrupted" and outcome["delay"] < 0.150
    assert not config.exists() or list(config.iterdir()) == []


def test_interrupt_ends_the_wait_for_another_renewal(service, tmp_path):
    # The stored access token has expired and another process holds the token directory while it renews.
    config = tmp_path / "config"
    config.mkdir(mode=0o700)
    pair = service.idp.issue_pair(access_ttl=-30)
    (config / "cloud_access_token").write_text(pair["access_token"])
    (config / "cloud_refresh_token").write_text(pair["refresh_token"])
    holder = os.open(config, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    # It lets go soon after the signal, so that the call after the interrupted one renews.
    release = threading.Timer(0.3, os.close, [holder])
    try:
        [outcome] = run_interrupted(service, ["c.get_user()"], dict(KAVELO_CLOUD_CONFIG_DIR=str(config)),
                                    on_signal=release.start)
    finally:
        if release.ident is None:  # the run failed before the signal
            os.close(holder)
        else:
            release.join()
    assert outcome["outcome"] == "interrupted" and outcome["delay"] < 0.150, outcome
    assert outcome["next"] == "ada@example.com"
    assert (config / "cloud_access_token").read_text() != pair["access_token"]
