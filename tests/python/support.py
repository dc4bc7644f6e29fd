"""Where the tests find the freshly built module, and stand-in package metadata for the version probe."""

import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KAVELO_BUILD_DIR", ROOT / "build" / "dev"))
MODULE_DIR = BUILD_DIR / "python"
HOST_VERSION = "1.20.0"


def client_version() -> str:
    text = (ROOT / "pyproject.toml").read_text()
    return re.search(r'^version = "([^"]+)"', text, re.M).group(1)


def write_dist(site: pathlib.Path, name: str, version: str) -> None:
    """A distribution that is only metadata: enough for importlib.metadata.version(name)."""
    info = site / f"{name}-{version}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


def make_site(site: pathlib.Path, host_version: str | None = HOST_VERSION, client: str | None = None) -> pathlib.Path:
    """A folder holding the stand-in metadata; host_version/client None leaves that package out."""
    site.mkdir(parents=True, exist_ok=True)
    if host_version is not None:
        write_dist(site, "kavelo", host_version)
    write_dist(site, "kavelo_cloud", client or client_version()) if client != "" else None
    return site


def subprocess_env(site: pathlib.Path, **extra: str) -> dict:
    """Environment for a child interpreter that imports the built module with the given metadata folder."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVELO_CLOUD_") and k != "OTLP_ENDPOINT"}
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), str(site)])
    env.update(extra)
    return env


def run_python(code: str, site: pathlib.Path, env: dict | None = None, timeout: float = 60):
    """Runs code in a child interpreter that sees only the built module and the given metadata folder
    (-S: no site-packages, so nothing installed by hand is found)."""
    import subprocess

    full_env = subprocess_env(site)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-S", "-c", code], env=full_env, capture_output=True, timeout=timeout)


def load_testing():
    """The test-only hooks, compiled into the test build's module and loaded under their own name."""
    import importlib.machinery
    import importlib.util

    import kavelo_cloud

    name = "_kavelo_testing"
    if name in sys.modules:
        return sys.modules[name]
    loader = importlib.machinery.ExtensionFileLoader(name, kavelo_cloud.__file__)
    spec = importlib.util.spec_from_file_location(name, kavelo_cloud.__file__, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[name] = module
    return module
