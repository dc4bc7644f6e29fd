import signal
import sys

import pytest

import support


def pytest_configure(config):
    # A run started with SIGINT ignored (a background job) would pass that on to every child interpreter, and the
    # interrupt cases need Python's own handler, here and in the children.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if not support.MODULE_DIR.is_dir():
        raise pytest.UsageError(f"built module not found in {support.MODULE_DIR}; run `make test`")
    site = support.make_site(support.BUILD_DIR / "test-site")
    sys.path[:0] = [str(support.MODULE_DIR), str(site)]


@pytest.fixture
def kc():
    import kavelo_cloud

    return kavelo_cloud


@pytest.fixture
def silent_port():
    """A port that accepts connections (the kernel's backlog) and never answers."""
    import socket

    with socket.create_server(("127.0.0.1", 0), backlog=16) as s:
        yield s.getsockname()[1]
