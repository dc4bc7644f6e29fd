"""Import time of kavelo_cloud beside `import json`, each measured inside fresh child interpreters.

Prints min and median over several runs, the ratio and the difference. Aim: under 20 ms above `import json`.
The import reads the installed versions through importlib.metadata, whose own first import dominates; the last
row shows the module's cost in a process where that is already loaded (as it usually is once a host library
that reads package metadata has been imported).
"""

import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import support  # noqa: E402

RUNS = 21
CODE = "{}import time; t = time.perf_counter(); import {}; print(time.perf_counter() - t)"


def measure(module: str, env: dict, preload: str = "") -> list[float]:
    times = []
    for _ in range(RUNS):
        code = CODE.format(f"import {preload}; " if preload else "", module)
        out = subprocess.run([sys.executable, "-S", "-c", code], env=env, capture_output=True, check=True,
                             timeout=60)
        times.append(float(out.stdout) * 1000)
    return times


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        site = support.make_site(pathlib.Path(tmp) / "site")
        env = support.subprocess_env(site)
        ours = measure("kavelo_cloud", env)
        ref = measure("json", env)
        warm = measure("kavelo_cloud", env, preload="importlib.metadata")
    print(f"module: {support.MODULE_DIR}")
    print(f"{'import':<42}{'min ms':>10}{'median ms':>12}")
    rows = (("json", ref), ("kavelo_cloud", ours), ("kavelo_cloud, importlib.metadata loaded", warm))
    for name, times in rows:
        print(f"{name:<42}{min(times):>10.2f}{statistics.median(times):>12.2f}")
    print(f"ratio (median): {statistics.median(ours) / statistics.median(ref):.1f}x; "
          f"difference (median): {statistics.median(ours) - statistics.median(ref):+.2f} ms; "
          f"difference (min): {min(ours) - min(ref):+.2f} ms (aim: under +20 ms); "
          f"with importlib.metadata loaded: {statistics.median(warm) - statistics.median(ref):+.2f} ms (median)")


if __name__ == "__main__":
    main()
