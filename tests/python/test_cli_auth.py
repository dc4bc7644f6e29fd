"""`kc login` and `kc authenticate` against the fake identity provider (HTTPS on auth.localhost), the token files
they leave, and a TRACE-level `--verbose` run of every command searched for the secrets handed out."""

import os
import re
import stat
import subprocess

import pytest

import cli_support
from fakes.identity_provider import IdentityProvider
from fakes.tls import make_certificates, server_context

LOGIN_OUT = re.compile(
    r"Please complete the login process in your browser\.\n"
    r"If your browser did not open automatically, please go to the following URL:\n"
    r"https://auth\.localhost/device\?user_code=([0-9A-F]{8})\n"
    r"Your login code is: \1\n"
    r"Successfully logged in\.\n\Z")


@pytest.fixture
def svc(tmp_path):
    service = cli_support.Service(tmp_path)
    certs = make_certificates(tmp_path / "tls", names=("127.0.0.1", "localhost", "auth.localhost"))
    idp = IdentityProvider(tls=server_context(certs["cert"], certs["key"]))
    idp.configure({"interval": 1})
    service.idp = idp
    service.env.update(KAVELO_CLOUD_DOMAIN=f"localhost:{idp.server.port}", SSL_CERT_FILE=str(certs["ca"]))
    yield service
    idp.server.stop()
    service.close()


def token_files(svc):
    return {name: (svc.config / name).read_text() for name in ("cloud_access_token", "cloud_refresh_token")}


def test_login_writes_private_token_files(svc):
    run = svc.kc("--token", "ignored", "login", env={"KAVELO_CLOUD_ACCESS_TOKEN": None})
    assert run.status == 0 and run.err == ""
    assert LOGIN_OUT.match(run.out), run.out
    assert stat.S_IMODE(os.stat(svc.config).st_mode) == 0o700
    for name in ("cloud_access_token", "cloud_refresh_token"):
        assert stat.S_IMODE(os.stat(svc.config / name).st_mode) == 0o600
    files = token_files(svc)
    assert files["cloud_refresh_token"] in svc.idp.refresh_tokens
    assert svc.plane.requests == []  # login talks to the identity provider only

    # The stored pair now serves later runs: authenticate checks it once and opens no browser.
    run = svc.kc("authenticate", env={"KAVELO_CLOUD_ACCESS_TOKEN": None})
    assert run == cli_support.Run(0, "Successfully logged in.\n", "")
    assert [(r.path, r.headers["authorization"]) for r in svc.plane.requests] == [
        ("/api/v1/user/me", "Bearer " + files["cloud_access_token"])]


@pytest.mark.parametrize("token", [None, "expired"])
def test_authenticate_without_usable_credentials_logs_in(svc, token):
    args = ["-t", cli_support.mint(-60)] if token else []
    run = svc.kc(*args, "authenticate", env={"KAVELO_CLOUD_ACCESS_TOKEN": None})
    assert run.status == 0 and run.err == "" and LOGIN_OUT.match(run.out), run
    assert (svc.config / "cloud_access_token").exists()


def test_login_that_times_out(svc):
    svc.idp.configure({"expires_in": 1, "approve_after": 100})
    run = svc.kc("login")
    assert run.status == 1
    assert run.err == ("Logging in has timed out, Please try again\n\tLog in with `kc login` or set the environment "
                       "variables.\n\tSee https://docs.kavelo.cloud/cloud/authentication for more details.\n")
    assert not (svc.config / "cloud_access_token").exists()


def unwritable_config(svc, kind):
    """A configuration directory that cannot be made, or one that cannot be written (useless as root), and the
    system's reason."""
    if kind == "under a file":
        (svc.tmp / "file").write_text("")
        return svc.tmp / "file" / "sub", "Not a directory"
    if os.geteuid() == 0:
        pytest.skip("root writes into a read-only directory")
    svc.config.mkdir(mode=0o500)
    return svc.config, "Permission denied"


@pytest.mark.parametrize("kind", ["under a file", "read-only"])
@pytest.mark.parametrize("command", ["login", "authenticate"])
def test_login_whose_tokens_cannot_be_saved_fails(svc, command, kind):
    config, reason = unwritable_config(svc, kind)
    run = svc.kc(command, env={"KAVELO_CLOUD_ACCESS_TOKEN": None, "KAVELO_CLOUD_CONFIG_DIR": str(config)})
    assert run.status == 1
    assert run.err == f"The login tokens could not be saved to {config}: {reason}\n"
    assert run.out.startswith("Please complete the login process in your browser.\n")
    assert "Successfully logged in." not in run.out and "could not be saved" not in run.out
    assert svc.idp.refresh_tokens  # the identity provider did hand out a pair


def every_command(svc):
    ws = svc.ws("default")
    cluster = "00000000-0000-4000-8000-000000000000"
    return [
        ["authenticate"], ["organization", "list"], ["organization", "setup", "-n", "Lab"],
        ["organization", "details", "-n", "Lab"], ["organization", "delete", "-n", "Lab"],
        ["workspace", "list"], ["workspace", "create", "-w", "w2"], ["workspace", "details", "-w", "w2"],
        ["workspace", "aws", "connect", "-w", "w2", "--no-verify"], ["workspace", "aws", "verify", "-w", "w2"],
        ["workspace", "verify", "-w", "w2"], ["workspace", "aws", "disconnect", "-w", "w2"],
        ["workspace", "delete", "-w", "w2"], ["service-account", "create", "-w", ws["name"], "-n", "bot"],
        ["compute", "start", "-w", "default", "-n", "m5.large", "--wait"], ["compute", "list"],
        ["compute", "details", "-w", "default", "-i", cluster], ["compute", "stop", "-w", "default", "-i", cluster],
    ]


def test_trace_level_output_carries_no_secret(svc):
    env = {"SPDLOG_LEVEL": "trace", "KAVELO_CLOUD_ACCESS_TOKEN": None}
    outputs = []
    secrets = {svc.token}

    login = svc.kc("-v", "login", env=env)
    assert login.status == 0
    outputs.append(login)
    secrets.update(token_files(svc).values())

    # Stored tokens whose access token has expired: the run renews them through the refresh grant.
    pair = svc.idp.issue_pair(access_ttl=-30)
    (svc.config / "cloud_access_token").write_text(pair["access_token"])
    (svc.config / "cloud_refresh_token").write_text(pair["refresh_token"])
    secrets.update(pair.values())
    for args in every_command(svc):
        outputs.append(svc.kc("--verbose", *args, env=env))
    secrets.update(token_files(svc).values())

    # A service account's credentials from the environment, and a token given on the command line.
    svc.idp.accounts["sa-client"] = "sa-secret-value"
    secrets.add("sa-secret-value")
    outputs.append(svc.kc("-v", "organization", "list",
                          env=dict(env, KAVELO_CLOUD_CLIENT_ID="sa-client", KAVELO_CLOUD_CLIENT_SECRET="sa-secret-value")))
    flag_token = cli_support.mint(3600)
    secrets.add(flag_token)
    outputs.append(svc.kc("-v", "-t", flag_token, "workspace", "list", env=env))

    # Every token that reached the service is a secret too.
    for r in svc.plane.requests:
        secrets.add(r.headers["authorization"].removeprefix("Bearer "))
    (api_secret,) = [t["api_secret"] for t in svc.plane.tokens.values()]

    text = "".join(o.out + o.err for o in outputs)
    assert text.count("Logging level set to DEBUG\n") == len(outputs)
    assert " TRACE kavelo_cloud::net::http: sending request" in text  # the filter reached TRACE
    assert all(o.status in (0, 1) for o in outputs), [o.err for o in outputs]
    for secret in secrets:
        assert secret not in text
    # The service account's secret is shown once, in its block, and nowhere else.
    assert text.count(api_secret) == 1 and f"API secret:    {api_secret}\n" in text


def store_pair(config, pair):
    config.mkdir(mode=0o700, parents=True, exist_ok=True)
    (config / "cloud_access_token").write_text(pair["access_token"])
    (config / "cloud_refresh_token").write_text(pair["refresh_token"])


def refresh_grants(svc):
    return [r for r in svc.idp.server.requests if b"grant_type=refresh_token" in r.body]


def run_together(svc, count, *args):
    """`count` runs of `kc args…` started at once; their outcomes."""
    procs = [svc.popen(*args) for _ in range(count)]
    try:
        runs = []
        for p in procs:
            out, err = p.communicate(timeout=60)
            runs.append(cli_support.Run(p.returncode, out.decode(), err.decode()))
        return runs
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


def test_processes_sharing_the_token_files_renew_them_once(svc):
    # The provider's refresh tokens are good once: a second renewal with the stored one is refused. Its slow answer
    # keeps the expired pair in the files while the other runs start and read it.
    svc.idp.configure({"refresh_delay": 0.3})
    svc.env.pop("KAVELO_CLOUD_ACCESS_TOKEN")
    old = svc.idp.issue_pair(access_ttl=-30)
    store_pair(svc.config, old)
    runs = run_together(svc, 8, "organization", "list")
    assert [r.status for r in runs] == [0] * 8, [r.err for r in runs if r.status]
    assert len(refresh_grants(svc)) == 1
    files = token_files(svc)
    assert files["cloud_refresh_token"] in svc.idp.refresh_tokens  # the new pair, still unused
    assert files["cloud_access_token"] != old["access_token"]
    assert {r.headers["authorization"] for r in svc.plane.requests} == {"Bearer " + files["cloud_access_token"]}


@pytest.fixture
def read_only(request):
    """Makes a directory one whose files can be read and in which nothing can be made; the system's reason. Mode
    0500 does that, except for root, who gets the immutable attribute instead."""

    def make(directory):
        if os.geteuid() != 0:
            directory.chmod(0o500)
            request.addfinalizer(lambda: directory.chmod(0o700))
            return "Permission denied"
        if subprocess.run(["chattr", "+i", str(directory)], capture_output=True).returncode != 0:
            pytest.skip("the file system has no immutable attribute for root")
        request.addfinalizer(lambda: subprocess.run(["chattr", "-i", str(directory)], check=True))
        return "Operation not permitted"

    return make


def test_a_renewal_that_cannot_be_saved_warns(svc, read_only):
    svc.env.pop("KAVELO_CLOUD_ACCESS_TOKEN")
    tokens = svc.tmp / "tokens"
    store_pair(tokens, svc.idp.issue_pair(access_ttl=-30))
    # With -p the renewed pair goes back to the directory it was read from.
    saved = svc.kc("-p", str(tokens), "organization", "list")
    assert saved.status == 0 and saved.err == "", saved
    assert (tokens / "cloud_refresh_token").read_text() in svc.idp.refresh_tokens and not svc.config.exists()
    stored = svc.idp.issue_pair(access_ttl=-30)
    store_pair(tokens, stored)
    reason = read_only(tokens)
    run = svc.kc("-p", str(tokens), "organization", "list")
    assert run == cli_support.Run(0, saved.out, f"warning: the renewed tokens could not be saved to {tokens}: "
                                                f"{reason}\n")
    assert len(refresh_grants(svc)) == 2
    assert (tokens / "cloud_refresh_token").read_text() == stored["refresh_token"]
