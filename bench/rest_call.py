"""Per-call cost of our REST transport against plain libcurl easy calls: many sequential GETs of a small record
from the local fake, both in one run. Prints each side's time per call and the ratio (aim: at most 1.2x)."""

import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from fakes import Reply, RestControlPlane  # noqa: E402

RECORD = json.dumps({"id": "8c3f2a52-3d0e-4a8e-9a51-0f1c6a2b7d10", "name": "bench", "status": "Running"})


def main() -> int:
    build = pathlib.Path(os.environ.get("KAVELO_BUILD_DIR", ROOT / "build" / "bench"))
    binary = build / "bench" / "bench_rest_call"
    with RestControlPlane() as server:
        server.route("GET", "/api/v1/record", lambda request, params: Reply.json(200, RECORD))
        env = dict(os.environ, KAVELO_BENCH_URL=server.base_url)
        out = subprocess.run(
            [str(binary), "--benchmark_format=json", "--benchmark_repetitions=3", "--benchmark_min_time=1"],
            env=env, capture_output=True, text=True, check=True)
    results = json.loads(out.stdout)["benchmarks"]
    # Median of the repetitions, in microseconds per call.
    per_call = {r["run_name"]: r["real_time"] / 1000.0 for r in results if r.get("aggregate_name") == "median"}
    ours = per_call["BM_Transport/100/real_time"] / 100
    blocking = per_call["BM_Transport/1/real_time"]
    plain = per_call["BM_CurlEasy/real_time"]
    print(f"transport, calls in one task      {ours:8.1f} us/call")
    print(f"transport, one blocking wait each {blocking:8.1f} us/call")
    print(f"plain curl easy calls             {plain:8.1f} us/call")
    print(f"ratio (transport / easy)          {ours / plain:8.2f}x  (aim <= 1.2x)")
    print(f"ratio with a blocking wait each   {blocking / plain:8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
