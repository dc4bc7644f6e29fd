"""The runtime's workers and the decoding helpers are sized for the processors the process may use: a child
pinned to one processor with taskset gets one worker and no helper."""

import json
import shutil
import subprocess
import sys

import pytest

import support

CODE = """
import json, sys
sys.path[:0] = {paths!r}
import kavelo_cloud
import support
print(json.dumps(support.load_testing().thread_counts()))
"""


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset (util-linux)")
def test_pinned_to_one_processor():
    site = support.make_site(support.BUILD_DIR / "test-site")
    paths = [str(support.MODULE_DIR), str(site), str(support.ROOT / "tests" / "python")]
    r = subprocess.run(["taskset", "-c", "0", sys.executable, "-S", "-c", CODE.format(paths=paths)],
                       env=support.subprocess_env(site), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"processors": 1, "runtime_workers": 1, "decoding_helpers": 0}
