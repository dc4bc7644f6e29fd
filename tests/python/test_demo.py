"""`make demo`'s session, end to end with the built module: the control plane, then the result over Flight."""

import re
import subprocess
import sys

import support

sys.path.insert(0, str(support.ROOT / "tests"))
from fakes.service import order_summary  # noqa: E402


def test_demo_session(tmp_path):
    site = support.make_site(tmp_path / "site")
    run = subprocess.run([sys.executable, str(support.ROOT / "scripts/demo.py")], env=support.subprocess_env(site),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    table = order_summary()
    assert f"  rows       {table.num_rows}\n" in out
    flight = out[out.index("result over Arrow Flight"):]
    lines = flight.splitlines()
    assert lines[2].split() == table.column_names
    first = table.slice(0, 5).to_pylist()
    for line, row in zip(lines[3:8], first, strict=True):
        assert re.split(r"\s{2,}", line.strip()) == [str(v) for v in row.values()]
    assert lines[8] == f"  {table.num_rows} rows in 2 record batches"
    assert "stopped compute cluster" in out
