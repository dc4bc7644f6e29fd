import sys

import pytest

import support


def pytest_configure(config):
    if not support.MODULE_DIR.is_dir():
        raise pytest.UsageError(f"built module not found in {support.MODULE_DIR}; run `make test`")
    site = support.make_site(support.BUILD_DIR / "test-site")
    sys.path[:0] = [str(support.MODULE_DIR), str(site)]


@pytest.fixture
def kc():
    import kavelo_cloud

    return kavelo_cloud
