"""Start-up of the command line: wall time of `kc --help` (the console script: a fresh interpreter, the module's
import, the parse and the help text) beside `python -c pass`, both as child processes, interleaved in one run.

Prints min and median of each and the difference. Aim: under 50 ms above `python -c pass`. A third row, the bare
`import kavelo_cloud`, shows how much of it is the module's import (its version probe loads importlib.metadata)
rather than the command line itself.
"""

import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import support  # noqa: E402
from cli_support import write_entry  # noqa: E402

RUNS = 31


def wall_ms(argv: list[str], env: dict) -> float:
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A blocking wait, bounded by a watchdog: a wait with a time-out polls at doubling intervals (1 ms up to 50 ms)
    # and so rounds every time up to the next poll (a 55 ms run reads 64 ms, a 65 ms run 114 ms).
    watchdog = threading.Timer(60, child.kill)
    watchdog.start()
    try:
        returncode = child.wait()
    finally:
        watchdog.cancel()
    elapsed = (time.perf_counter() - start) * 1000
    if returncode != 0:
        raise SystemExit(f"{argv} ended with {returncode}")
    return elapsed


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        site = support.make_site(pathlib.Path(tmp) / "site")
        env = support.subprocess_env(site)
        kc = [sys.executable, "-S", str(write_entry(pathlib.Path(tmp))), "--help"]
        ref = [sys.executable, "-S", "-c", "pass"]
        bare = [sys.executable, "-S", "-c", "import kavelo_cloud"]
        wall_ms(kc, env)  # warm the page cache
        ours, base, imported = [], [], []
        for _ in range(RUNS):
            base.append(wall_ms(ref, env))
            imported.append(wall_ms(bare, env))
            ours.append(wall_ms(kc, env))
    print(f"module: {support.MODULE_DIR}")
    print(f"{'command':<24}{'min ms':>10}{'median ms':>12}")
    for name, times in (("python -S -c pass", base), ("import kavelo_cloud", imported), ("kc --help", ours)):
        print(f"{name:<24}{min(times):>10.2f}{statistics.median(times):>12.2f}")
    print(f"difference (median): {statistics.median(ours) - statistics.median(base):+.2f} ms; "
          f"difference (min): {min(ours) - min(base):+.2f} ms (aim: under +50 ms); "
          f"beyond the import (median): {statistics.median(ours) - statistics.median(imported):+.2f} ms")


if __name__ == "__main__":
    main()
