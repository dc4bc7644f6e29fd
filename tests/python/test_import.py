import subprocess
import sys

import support


def test_module_imports(kc):
    assert kc.__name__ == "kavelo_cloud"


def test_import_in_child_interpreter(tmp_path):
    site = support.make_site(tmp_path / "site")
    out = subprocess.run([sys.executable, "-c", "import kavelo_cloud"], env=support.subprocess_env(site),
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
