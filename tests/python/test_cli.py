"""`kc` as a user runs it: the console entry in a child process against the fake control plane, with the exact
bytes of standard output and standard error and the exit status."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import cli_support
from cli_support import CREATED_TEXT, table

MORE = "For more information, try '--help'.\n"


@pytest.fixture
def svc(tmp_path):
    service = cli_support.Service(tmp_path)
    yield service
    service.close()


@pytest.fixture
def empty(tmp_path):
    service = cli_support.Service(tmp_path, seed=False)
    yield service
    service.close()


# ---- grammar: statuses and where the texts go ----


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (["-V"], 0, "0.11.3\n", ""),
        (["--version"], 0, "0.11.3\n", ""),
        (["-v"], 0, "No command provided. Use --help for usage.\n", ""),
        (["--verbose", "-t", "x"], 0, "No command provided. Use --help for usage.\n", ""),
        (["organization", "-v"], 2, "", "error: A subcommand is required\n" + MORE),
        (["nope"], 2, "", "error: The following argument was not expected: nope\n" + MORE),
        (["workspace", "list", "--bogus"], 2, "", "error: The following argument was not expected: --bogus\n" + MORE),
        (["compute", "start", "-w", "w", "-c", "4294967296"], 2, "",
         "error: --cpus: invalid value '4294967296': number too large to fit in target type\n" + MORE),
        (["compute", "start", "-w", "w", "--cluster-size", "-1"], 2, "",
         "error: --cluster-size: invalid value '-1': invalid digit found in string\n" + MORE),
        (["compute", "stop", "-w", "w", "-i", "12345"], 2, "",
         "error: --id: invalid value '12345': invalid length: found 5\n" + MORE),
        (["compute", "start", "-w", "w", "-e", "A=1", "-e", "KEY"], 2, "",
         "error: --env-override: invalid value 'KEY': Expected `<KEY>=<value>`\n" + MORE),
        (["compute", "start", "-w", "w", "-e", ""], 2, "",
         "error: --env-override: a value is required but none was supplied\n" + MORE),
        (["workspace", "details"], 2, "", "error: --workspace-name is required\n" + MORE),
        (["organization", "setup", "-n", "\udcff"], 2, "", "error: --name: invalid UTF-8 was detected\n" + MORE),
    ],
)
def test_parse_endings(svc, args, status, out, err):
    assert svc.kc(*args) == cli_support.Run(status, out, err)
    assert svc.plane.requests == []


@pytest.mark.parametrize(
    "args, status, stream, first_line",
    [
        (["--help"], 0, "out", "Command line interface for Kavelo Cloud"),
        (["workspace", "aws", "connect", "-h"], 0, "out", "Connect an AWS account to a workspace"),
        (["help", "compute", "start"], 0, "out", "Start a compute cluster"),
        ([], 2, "err", "Command line interface for Kavelo Cloud"),
        (["organization"], 2, "err", "Manage Kavelo Cloud organizations"),
        (["workspace", "aws"], 2, "err", "Manage the AWS connection of a workspace"),
        (["-v", "compute"], 2, "err", "Manage Kavelo Cloud compute clusters"),
    ],
)
def test_help_texts(svc, args, status, stream, first_line):
    run = svc.kc(*args)
    assert run.status == status
    text, other = (run.out, run.err) if stream == "out" else (run.err, run.out)
    assert other == ""
    assert text.splitlines()[0] == first_line
    assert "Usage: kc " in text


def test_top_help_lists_global_options_and_commands(svc):
    text = svc.kc("--help").out
    for part in ("-v,--verbose", "Output debug logging messages.", "-t,--token TOKEN",
                 "Authentication token to override other auth methods", "-p,--token-path TOKEN_PATH",
                 "Path to authentication token file", "authenticate", "Login through the browser", "service-account"):
        assert part in text
    assert svc.kc("compute", "stop", "--help").out.count("-t,--token TOKEN") == 1


# ---- organizations ----


def test_organization_commands(svc):
    org = svc.org()
    assert svc.kc("organization", "list") == cli_support.Run(0, table([[org["name"], org["id"]]], ["NAME", "ID"]), "")
    details = table([["Name", org["name"]], ["ID", org["id"]], ["Description", ""], ["Tier", "FreeTier"],
                     ["Created at", CREATED_TEXT]])
    assert svc.kc("organization", "details", "-n", org["name"]) == cli_support.Run(0, details, "")

    assert svc.kc("organization", "setup", "--name", " Acme ") == cli_support.Run(0, "Created organization  Acme .\n", "")
    assert svc.requests("POST", "/organization")[-1].json() == {"name": " Acme "}
    # Without --name the typed answer is trimmed.
    run = svc.kc("organization", "setup", stdin=b"  Babbage & Co\t\r\n  ignored\n")
    assert run == cli_support.Run(0, "Enter organization name: Created organization Babbage & Co.\n", "")
    assert svc.kc("organization", "delete", "-n", "Babbage & Co") == cli_support.Run(
        0, "Deleted organization Babbage & Co.\n", "")
    assert [o["name"] for o in svc.plane.organizations.values() if o["deleted_at"] is None] == [org["name"], " Acme "]


def test_organization_setup_with_closed_input_sends_an_empty_name(svc):
    run = svc.kc("organization", "setup", stdin=b"")
    assert run.status == 1 and run.out == "Enter organization name: "
    assert "`name` must be a non-empty string" in run.err
    assert svc.requests("POST", "/organization")[-1].json() == {"name": ""}


def test_empty_listings_print_hints(empty):
    assert empty.kc("organization", "list") == cli_support.Run(
        0, "No organizations yet. Run `kc organization setup --name <name>` to create one.\n", "")
    assert empty.kc("workspace", "list") == cli_support.Run(
        0, "No workspaces yet. Run `kc workspace create -o <org> -w <name>` to create one.\n", "")
    assert empty.kc("compute", "list") == cli_support.Run(
        0, "No compute clusters found. Run `kc compute start -w <workspace>` to start one.\n", "")
    empty.plane.add_organization("Lone")
    assert empty.kc("workspace", "list", "-o", "Lone") == cli_support.Run(
        0, "Organization Lone has no workspaces yet. Run `kc workspace create -o Lone -w <name>` to create one.\n", "")


# ---- the six lookup messages ----


def test_lookup_failures(svc):
    twin_a, twin_b = svc.plane.add_organization("Twin"), svc.plane.add_organization("Twin")
    svc.plane.add_workspace(twin_a["id"], "shared")
    svc.plane.add_workspace(twin_b["id"], "shared")
    svc.plane.add_organization("analytical engines")  # differs only in case: no match
    cases = [
        (["organization", "details", "-n", "Nope"],
         "No organization with the name Nope was found.\n\nHint: Run `kc organization list` to see the ones you have, "
         "or `kc organization setup --name Nope` to create this one."),
        (["organization", "delete", "-n", "Twin"],
         f"You have 2 organizations named Twin: {twin_a['id']}, {twin_b['id']}.\n\nHint: Refer to the organization by "
         "ID with `kc.Organization(id=UUID('...'))`, or ask an admin of one of them to rename it in the dashboard "
         "under Organization > Settings."),
        (["workspace", "details", "-w", "nope"], "No workspace with the name nope was found"),
        (["workspace", "details", "-w", "shared"],
         "Multiple workspaces with the name shared were found. Specify an organization"),
        (["workspace", "create", "-w", "new"],
         "You have several organizations. Add `-o <name>` to say which one: Analytical Engines, Twin, Twin, "
         "analytical engines."),
        (["compute", "list", "-o", "Nope", "-w", "default"],
         "No organization with the name Nope was found.\n\nHint: Run `kc organization list` to see the ones you have, "
         "or `kc organization setup --name Nope` to create this one."),
    ]
    for args, message in cases:
        assert svc.kc(*args) == cli_support.Run(1, "", message + "\n"), args
    assert svc.requests("DELETE") == [] and svc.requests("POST") == []


def test_workspace_create_without_organizations(empty):
    assert empty.kc("workspace", "create", "-w", "w") == cli_support.Run(
        1, "", "You have no organizations yet. Run `kc organization setup --name <name>` first.\n")


# ---- workspaces ----


def test_workspace_commands(svc):
    org = svc.org()
    run = svc.kc("workspace", "create", "-w", "w2")
    ws2 = svc.ws("w2")
    assert run == cli_support.Run(0, f"Using organization {org['name']}.\nCreated workspace w2.\n"
                                     "Run `kc workspace aws connect -w w2` to connect an AWS account to it.\n", "")
    assert svc.kc("workspace", "create", "-o", org["name"], "-w", "w3").out.startswith("Created workspace w3.\n")
    other = svc.plane.add_organization("Other")
    stray = svc.plane.add_workspace(other["id"], "stray")
    del svc.plane.organizations[other["id"]]  # listed workspace, unlisted organization: its id is shown
    rows = [[w["name"], w["id"], org["name"]] for w in (svc.ws("default"), ws2, svc.ws("w3"))]
    rows.append(["stray", stray["id"], other["id"]])
    assert svc.kc("workspace", "list") == cli_support.Run(0, table(rows, ["NAME", "ID", "ORGANIZATION"]), "")

    svc.plane.workspaces[ws2["id"]]["idle_timeout_mins"] = -5
    svc.connect(ws2, "Completed")
    details = table([["Name", "w2"], ["ID", ws2["id"]], ["Description", ""], ["Organization ID", org["id"]],
                     ["AWS connected", "yes"], ["Idle timeout (mins)", "-5"], ["Created at", CREATED_TEXT]])
    assert svc.kc("workspace", "details", "-w", "w2") == cli_support.Run(0, details, "")
    svc.connect(ws2, "Failed")
    assert "AWS connected        no " in svc.kc("workspace", "details", "-w", "w2").out


def test_workspace_delete(svc):
    ws = svc.ws("default")
    svc.connect(ws, "Pending")
    assert svc.kc("workspace", "delete", "-w", "default") == cli_support.Run(
        1, "", "This workspace is still setting up its AWS connection. Wait for it to finish, then run `kc workspace "
               "aws disconnect` before deleting the workspace.\n")
    assert svc.requests("DELETE") == []

    path = f"/api/v1/workspace/{ws['id']}"
    url = f"http://127.0.0.1:{svc.server.port}{path}"
    svc.connect(ws, "Failed")
    svc.plane.script("DELETE", path, 400, {"message": "stack left", "errors": {}})
    assert svc.kc("workspace", "delete", "-w", "default") == cli_support.Run(
        1, "", f"Error calling REST endpoint: HTTP status client error (400 Bad Request) for url ({url})\n{url}\n\n"
               "Run `kc workspace aws disconnect` and delete the returned CloudFormation stack in AWS first, then "
               "delete the workspace.\n")
    svc.plane.script("DELETE", path, 404, {"message": "gone", "errors": {}})
    assert svc.kc("workspace", "delete", "-w", "default") == cli_support.Run(
        1, "", f"Error calling REST endpoint: HTTP status client error (404 Not Found) for url ({url})\n{url}\n")
    # The fake answers with the stack record here (the connection had one): the same single line.
    assert svc.kc("workspace", "delete", "-w", "default") == cli_support.Run(0, "Deleted workspace default.\n", "")


VERIFY = [
    (None, 1, "", "Workspace 'default' has no AWS account connected.\nRun `kc workspace aws connect -w default` to "
                  "connect one.\n"),
    ("Pending", 1, "", "Workspace 'default' is still connecting to AWS. Check the CloudFormation setup in your "
                       "browser, then run this again. Check the status of the deployment in your AWS CloudFormation "
                       "dashboard or by following this link: https://console.aws.example/x\n"),
    ("Completed", 0, "Workspace 'default' is connected to AWS.\n", ""),
    ("Failed", 1, "", "The AWS connection for workspace 'default' failed. Check the status of the deployment in your "
                      "AWS CloudFormation dashboard or by following this link: https://console.aws.example/x\n"),
    ("Deleted", 1, "", "The AWS connection for workspace 'default' was removed.\nRun `kc workspace aws connect -w "
                       "default` to connect an account again.\n"),
]


@pytest.mark.parametrize("status, code, out, err", VERIFY)
def test_aws_verify_outcomes(svc, status, code, out, err):
    if status:
        svc.connect(svc.ws("default"), status, "https://console.aws.example/x")
    assert svc.kc("workspace", "aws", "verify", "-w", "default") == cli_support.Run(code, out, err)
    warning = "warning: `kc workspace verify` is deprecated since 0.11.0, use `kc workspace aws verify` instead\n"
    assert svc.kc("workspace", "verify", "-w", "default") == cli_support.Run(code, out, warning + err)
    assert len(svc.requests("GET", "/aws")) == 2  # one read each, no wait


SETUP = ("Please complete the AWS connection setup process in your browser.\nIt may take up to 5 minutes to complete "
         "after clicking 'Create stack'.\nIf your browser did not open automatically, please go to the following "
         "URL:\nhttps://console.aws.example/cloudformation/create?templateURL=https://templates.kavelo.example/"
         "workspace/{}.yaml\n")


def test_aws_connect_and_disconnect(svc):
    ws = svc.ws("default")
    svc.connect(ws, "Completed")
    assert svc.kc("workspace", "aws", "connect", "-w", "default") == cli_support.Run(
        0, "Workspace 'default' is already connected to AWS.\nRun `kc workspace aws disconnect -w default` first if "
           "you want to reconnect it.\n", "")
    assert svc.requests("GET", "/setup-url") == []

    # The first read of the wait finds the connection completed: no waiting line, no pause.
    svc.plane.script("GET", f"/api/v1/workspace/{ws['id']}/aws", 404, {"message": "none", "errors": {}})
    started = time.monotonic()
    run = svc.kc("workspace", "aws", "connect", "-w", "default")
    assert run == cli_support.Run(0, SETUP.format(ws["id"]) + "Workspace is successfully connected to AWS.\n", "")
    assert time.monotonic() - started < 30

    svc.connect(ws, "Pending")
    assert svc.kc("workspace", "aws", "connect", "-w", "default", "--no-verify") == cli_support.Run(
        0, SETUP.format(ws["id"]), "")
    assert svc.kc("workspace", "aws", "disconnect", "-w", "default") == cli_support.Run(
        0, "To finish removing the AWS connection, delete the kavelo-"
           f"{ws['id'][:8]} CloudFormation stack in AWS.\nhttps://console.aws.example/cloudformation/stack/kavelo-"
           f"{ws['id'][:8]}\n", "")
    assert svc.kc("workspace", "aws", "disconnect", "-w", "default") == cli_support.Run(
        0, "Workspace 'default' has no AWS account connected, so there is nothing to disconnect.\n", "")


def test_workspace_create_and_connect(svc):
    svc.plane.script("GET", re.compile(r"/api/v1/workspace/[0-9a-f-]{36}/aws"), 200,
                     {"workspace_id": "00000000-0000-0000-0000-000000000000", "status": "Completed",
                      "console_url": None, "stack_name": "s", "region": None, "account_id": None,
                      "worker_role_arn": None, "cfn_template_version": None, "latest_cfn_template_version": "1"})
    run = svc.kc("workspace", "create", "-o", "Analytical Engines", "-w", "fresh", "--connect-aws")
    ws = svc.ws("fresh")
    assert run == cli_support.Run(
        0, "Created workspace fresh.\n" + SETUP.format(ws["id"]) + "Workspace is successfully connected to AWS.\n", "")


# ---- service accounts ----


def test_service_account_block(svc):
    ws = svc.ws("default")
    run = svc.kc("service-account", "create", "-w", "default", "-n", "etl", "-d", "nightly")
    (token,) = svc.plane.tokens.values()
    assert run == cli_support.Run(0, (
        "Service account created.\n"
        f"ID:            {token['id']}\n"
        f"API client ID: {token['username']}\n"
        f"API secret:    {token['api_secret']}\n"
        f"Workspace ID:  {ws['id']}\n"
        f"Created at:    {CREATED_TEXT}\n"
        "Description:   nightly\n"
        "\n"
        "Store the API secret securely \u2014 it will not be shown again.\n"), "")
    assert svc.requests("POST", "/token")[-1].json() == {"name": "etl", "description": "nightly"}
    run = svc.kc("service-account", "create", "-w", "default", "-n", "bare")
    assert len(run.out.splitlines()) == 8 and "Description" not in run.out
    assert svc.requests("POST", "/token")[-1].json() == {"name": "bare", "description": None}


# ---- output that cannot be written ----


def run_into(svc, stdout, *args) -> tuple[int, str]:
    done = subprocess.run(svc.command(*args), env=svc.env, stdout=stdout, stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stderr.decode()


@pytest.mark.parametrize("args", [
    ("service-account", "create", "-w", "default", "-n", "bot"),
    ("organization", "list"),
    ("workspace", "create", "-w", "new"),  # a note before the result
    ("--help",),
])
def test_output_that_cannot_be_written_fails_the_run(svc, args):
    with open("/dev/full", "wb") as full:
        assert run_into(svc, full, *args) == (1, "failed printing to stdout: No space left on device (os error 28)\n")


def test_output_into_a_closed_pipe_stays_quiet(svc):
    read, write = os.pipe()
    os.close(read)
    try:
        assert run_into(svc, write, "organization", "list") == (0, "")
        assert run_into(svc, write, "service-account", "create", "-w", "default", "-n", "bot") == (0, "")
    finally:
        os.close(write)
    assert len(svc.plane.tokens) == 1


# ---- compute ----


def start_body(svc) -> dict:
    return json.loads(svc.requests("POST", "/compute/start")[-1].body)


def test_compute_start_bodies(svc):
    ws = svc.ws("default")
    run = svc.kc("compute", "start", "-w", "default", "-n", "m5.large", "-e", "A=1", "-e", "B=x=y", "-e", "A=2")
    (cluster,) = svc.plane.clusters.values()
    assert run == cli_support.Run(
        0, f"Starting cluster {cluster['id']}. Run `kc compute list` to check when it is ready.\n", "")
    v = sys.version_info
    assert start_body(svc) == {
        "instance_type": {"standard": "m5.large", "big": None}, "storage": None, "big_instance_storage": None,
        "cluster_size": 1, "mode": "Proxy", "python_version": {"major": v.major, "minor": v.minor, "patch": v.micro},
        "kavelo_version": "1.20.0", "labels": None, "log_level": None, "idle_timeout_mins": None,
        "requirements_txt": None, "env_vars": {"A": "2", "B": "x=y"},
    }  # fmt: skip
    assert len(svc.requests("GET", "/cluster-defaults")) == 1  # no -s: the defaults were asked for

    svc.plane.cluster_defaults[ws["id"]] = {"instance_specs": {"specs": {"cpus": 8, "ram_gb": 32,
                                                                         "cpu_architectures": ["Arm64"],
                                                                         "multiplier": 2}},
                                            "storage": 100, "cluster_size": 3}
    assert svc.kc("compute", "start", "-w", "default").status == 0
    body = start_body(svc)
    assert body["specs"] == {"cpus": 8, "ram_gb": 32, "cpu_architectures": ["Arm64"], "multiplier": 2}
    assert (body["storage"], body["cluster_size"], body["env_vars"]) == (None, 1, {})

    before = len(svc.requests("GET", "/cluster-defaults"))
    assert svc.kc("compute", "start", "-w", "default", "-n", "t", "-s", "50", "--cluster-size", "3").status == 0
    assert (start_body(svc)["storage"], start_body(svc)["cluster_size"]) == (50, 3)
    assert len(svc.requests("GET", "/cluster-defaults")) == before  # nothing to take from the defaults

    del svc.plane.cluster_defaults[ws["id"]]
    assert svc.kc("compute", "start", "-w", "default", "-c", "4", "-m", "16").status == 0
    assert start_body(svc)["specs"] == {"cpus": 4, "ram_gb": 16, "cpu_architectures": ["X86_64"], "multiplier": None}


@pytest.mark.parametrize(
    "args, message",
    [
        (["-c", "4"], "`cpus` and `memory` must be specified together"),
        (["-n", "t", "-m", "16"], "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)"),
        ([], "Compute specification not provided and no defaults available for workspace."),
    ],
)
def test_compute_start_refusals(svc, args, message):
    assert svc.kc("compute", "start", "-w", "default", *args) == cli_support.Run(1, "", message + "\n")
    assert svc.requests("POST", "/compute/start") == []


def test_compute_start_wait_and_the_other_compute_commands(svc):
    ws = svc.ws("default")
    run = svc.kc("compute", "start", "-w", "default", "-n", "m5.large", "--wait")
    (cluster,) = svc.plane.clusters.values()
    cid = cluster["id"]
    assert run == cli_support.Run(0, f"Starting cluster {cid}. This can take a few minutes...\nCluster {cid} is ready.\n",
                                  "")
    assert len(svc.requests("GET", f"/compute/{cid}")) == 1  # idle at the first read: no pause

    details = table([["ID", cid], ["Status", "Idle"], ["Instance type", "m5.large"], ["Cluster size", "1"],
                     ["Workspace", "default"], ["Kavelo version", "1.20.0"], ["Requested at", CREATED_TEXT]])
    assert svc.kc("compute", "details", "-w", "default", "-i", cid.upper()) == cli_support.Run(0, details, "")

    second = svc.plane.add_workspace(svc.org()["id"], "second")
    svc.kc("compute", "start", "-w", "second", "-c", "2", "-m", "4")
    other = next(c for c in svc.plane.clusters.values() if c["workspace_id"] == second["id"])
    svc.plane.set_cluster_status(other["id"], "Stopped")
    listing = table([[cid, "m5.large", "default", "Idle"], [other["id"], "None", "second", "Stopped"]],
                    ["ID", "INSTANCE TYPE", "WORKSPACE", "STATUS"])
    assert svc.kc("compute", "list") == cli_support.Run(0, listing, "")
    assert svc.kc("compute", "list", "-o", "Analytical Engines") == cli_support.Run(0, listing, "")
    assert svc.kc("compute", "list", "-w", "second").out == table(
        [[other["id"], "None", "second", "Stopped"]], ["ID", "INSTANCE TYPE", "WORKSPACE", "STATUS"])
    svc.plane.script("GET", f"/api/v1/workspace/{second['id']}/compute", 500, {"message": "down", "errors": {}})
    # The second workspace's listing fails: no table at all.
    assert svc.kc("compute", "list") == cli_support.Run(1, "", '{\n  "message": "down",\n  "errors": {}\n}\n')

    assert svc.kc("compute", "stop", "-w", "default", "-i", cid.upper()) == cli_support.Run(
        0, f"Stopping cluster {cid}. Run `kc compute list` to check when it has stopped.\n", "")
    unknown = "00000000-0000-4000-8000-000000000000"
    assert svc.kc("compute", "stop", "-w", "default", "-i", unknown) == cli_support.Run(
        1, "", '{\n  "message": "compute cluster ' + unknown + ' not found",\n  "errors": {}\n}\n')


# ---- authentication ----


def test_authenticate_with_a_working_token(svc):
    assert svc.kc("authenticate") == cli_support.Run(0, "Successfully logged in.\n", "")
    assert [r.path for r in svc.plane.requests] == ["/api/v1/user/me"]
    # --token wins over the environment's token.
    token = cli_support.mint(3600)
    svc.plane.accepted_tokens = {token}
    assert svc.kc("-t", token, "organization", "list").status == 0
    assert svc.plane.requests[-1].headers["authorization"] == f"Bearer {token}"


def test_token_path_names_the_directory_of_the_token_files(svc, tmp_path):
    stored = tmp_path / "elsewhere"
    stored.mkdir()
    access = cli_support.mint(3600)
    (stored / "cloud_access_token").write_text(access)
    (stored / "cloud_refresh_token").write_text(cli_support.mint(7200))
    run = svc.kc("organization", "list", "--token-path", str(stored), env={"KAVELO_CLOUD_ACCESS_TOKEN": None})
    assert run.status == 0, run.err
    assert svc.plane.requests[-1].headers["authorization"] == f"Bearer {access}"
    missing = svc.kc("organization", "list", env={"KAVELO_CLOUD_ACCESS_TOKEN": None})
    assert missing.status == 1 and missing.out == "" and missing.err.startswith("Authentication token was not found.")


# ---- the entry ----


def test_cli_main_refuses_an_unusable_argv(svc):
    code = ("import sys, kavelo_cloud\n"
            "for argv in ('kc organization list', ['kc', 1], 7):\n"
            "    sys.argv = argv\n"
            "    try:\n"
            "        kavelo_cloud.cli_main()\n"
            "    except TypeError as e:\n"
            "        print('TypeError')\n")
    done = subprocess.run([sys.executable, "-S", "-c", code], env=svc.env, capture_output=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"TypeError\nTypeError\nTypeError\n", b"")
    assert svc.plane.requests == []


def test_second_run_in_one_process_keeps_the_first_log_sink(svc):
    code = ("import sys, kavelo_cloud\n"
            "sys.argv = ['kc', '-v', 'organization', 'list']\n"
            "assert kavelo_cloud.cli_main() is None\n"
            "assert kavelo_cloud.cli_main() is None\n"
            "sys.argv = ['kc', 'workspace', 'details', '-w', 'nope']\n"
            "kavelo_cloud.cli_main()\n")
    done = subprocess.run([sys.executable, "-S", "-c", code], env=dict(svc.env, SPDLOG_LEVEL="warn"),
                          capture_output=True, timeout=60)
    out = done.stdout.decode()
    assert out.startswith("Logging level set to DEBUG\n")
    assert out.count("Logging already initialized; set SPDLOG_LEVEL=debug to raise the level\n") == 1
    assert out.count(" NAME ") == 2 and " INFO " not in out  # the first run's filter stays
    assert (done.returncode, done.stderr) == (1, b"No workspace with the name nope was found\n")


def wait_until(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def test_interrupt_during_a_hung_request_ends_with_130(svc):
    svc.plane.script("GET", "/api/v1/organization", 200, {"pagination": {}, "result": []}, delay=30)
    child = svc.popen("organization", "list")
    try:
        assert wait_until(lambda: svc.requests("GET", "/organization"))
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
    assert (child.returncode, out, err) == (130, b"", b"")


def test_interrupt_at_the_prompt_ends_with_130(svc):
    child = svc.popen("organization", "setup")
    try:
        first = child.stdout.read(len("Enter organization name: "))
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
    assert (first, child.returncode, out, err) == (b"Enter organization name: ", 130, b"", b"")
    assert svc.requests("POST") == []


def test_host_interrupt_handler_is_back_after_a_run(svc):
    code = ("import os, signal, sys, kavelo_cloud\n"
            "sys.argv = ['kc', 'organization', 'list']\n"
            "kavelo_cloud.cli_main()\n"
            "assert signal.getsignal(signal.SIGINT) is signal.default_int_handler\n"
            "try:\n"
            "    os.kill(os.getpid(), signal.SIGINT)\n"
            "except KeyboardInterrupt:\n"
            "    print('KeyboardInterrupt')\n")
    done = subprocess.run([sys.executable, "-S", "-c", code], env=svc.env, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().endswith("KeyboardInterrupt\n")


@pytest.mark.parametrize("failing, slow", [("organization", "workspace"), ("workspace", "organization")])
def test_workspace_list_abandons_the_other_listing_on_a_failure(svc, failing, slow):
    svc.plane.script("GET", f"/api/v1/{slow}", 200, b"{}", delay=30)
    svc.plane.script("GET", f"/api/v1/{failing}", 403, {"message": "denied", "errors": {}}, delay=0.5)
    started = time.monotonic()
    run = svc.kc("workspace", "list", timeout=25)
    assert time.monotonic() - started < 20
    assert run == cli_support.Run(1, "", '{\n  "message": "denied",\n  "errors": {}\n}\n')
    assert len(svc.requests("GET", f"/{slow}")) == 1  # both were in flight
