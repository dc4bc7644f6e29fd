"""Runs `kc` as a child process against the fakes: the console entry as pip writes it, the built module, and a
fresh in-process control plane per test."""

from __future__ import annotations

import dataclasses
import datetime as dt
import os
import pathlib
import subprocess
import sys

import support

sys.path.insert(0, str(support.ROOT / "tests"))

from fakes.control_plane import ControlPlane, install  # noqa: E402
from fakes.identity_provider import mint  # noqa: E402
from fakes.rest import RestControlPlane  # noqa: E402

# The instant every record of the fake is created at.
CREATED = dt.datetime(2024, 5, 1, 9, 30, 0, 250000, tzinfo=dt.timezone.utc)
CREATED_TEXT = "2024-05-01 09:30:00.250 UTC"

ENTRY = "import sys\nfrom kavelo_cloud import cli_main\nsys.exit(cli_main())\n"


def write_entry(directory: pathlib.Path) -> pathlib.Path:
    """The console script `kc`; its file name is the program name the parser shows."""
    path = directory / "kc"
    path.write_text(ENTRY)
    return path


def table(rows: list[list[str]], header: list[str] | None = None) -> str:
    """The borderless table of ASCII cells: one blank on each side of every cell, columns as wide as their widest
    cell (at least one), followed by the print's line feed."""
    lines = ([header] if header else []) + rows
    widths = [max(1, *(len(r[c]) for r in lines if c < len(r))) for c in range(max(len(r) for r in lines))]
    return "\n".join("".join(f" {r[c] if c < len(r) else ''}{' ' * (w - len(r[c] if c < len(r) else '') + 1)}"
                             for c, w in enumerate(widths)) for r in lines) + "\n"


@dataclasses.dataclass
class Run:
    status: int
    out: str
    err: str


class Service:
    """A fake control plane on a loopback port, and the environment a `kc` run sees."""

    def __init__(self, tmp: pathlib.Path, seed: bool = True):
        self.plane = ControlPlane(seed=seed, clock=lambda: CREATED)
        self.server = RestControlPlane()
        install(self.server, self.plane)
        self.token = mint(3600)
        self.tmp = tmp
        self.entry = write_entry(tmp)
        self.site = support.make_site(tmp / "site")
        self.config = tmp / "config"
        self.env = support.subprocess_env(
            self.site,
            KAVELO_CLOUD_API_ADDR=f"http://127.0.0.1:{self.server.port}",
            KAVELO_CLOUD_ACCESS_TOKEN=self.token,
            KAVELO_CLOUD_CONFIG_DIR=str(self.config),
            BROWSER="true",  # the launcher succeeds without opening anything
        )
        self.env.pop("SPDLOG_LEVEL", None)

    def close(self) -> None:
        self.server.stop()

    def command(self, *args: str) -> list[str]:
        return [sys.executable, "-S", str(self.entry), *args]

    def kc(self, *args: str, stdin: bytes = b"", env: dict | None = None, timeout: float = 60) -> Run:
        full_env = dict(self.env)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        done = subprocess.run(self.command(*args), input=stdin, env=full_env, capture_output=True, timeout=timeout)
        return Run(done.returncode, done.stdout.decode(), done.stderr.decode())

    def popen(self, *args: str, env: dict | None = None) -> subprocess.Popen:
        full_env = dict(self.env, **(env or {}))
        return subprocess.Popen(self.command(*args), env=full_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    # ---- state helpers ----

    def org(self, name: str | None = None) -> dict:
        orgs = [o for o in self.plane.organizations.values() if name is None or o["name"] == name]
        return orgs[0]

    def ws(self, name: str) -> dict:
        return next(w for w in self.plane.workspaces.values() if w["name"] == name and w["deleted_at"] is None)

    def requests(self, method: str | None = None, path_part: str = "") -> list:
        return [r for r in self.plane.requests if (method is None or r.method == method) and path_part in r.path]

    def connect(self, workspace: dict, status: str, console_url: str | None = None) -> None:
        self.plane.aws_connections[workspace["id"]] = {
            "workspace_id": workspace["id"], "status": status, "console_url": console_url,
            "stack_name": "kavelo-stack" if status != "Pending" else None, "region": None, "account_id": None,
            "worker_role_arn": None, "cfn_template_version": None, "latest_cfn_template_version": "1.4.0",
        }  # fmt: skip


