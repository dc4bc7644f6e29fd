"""Logical plan decoding: our typed decoder against msgpack.unpackb (dicts and lists only) on the same bytes.

Generates a 10,000-node logical plan with the msgpack package, times `bench_plans` (Google Benchmark, release
build) and `msgpack.unpackb` in one run, and prints the ratio. Goal: ours at least 5x faster.
"""

import json
import os
import pathlib
import random
import subprocess
import tempfile
import timeit

import msgpack

NODES = 10_000
ROUNDS = 5
BUILD = pathlib.Path(os.environ.get("KAVELO_BUILD_DIR", pathlib.Path(__file__).resolve().parents[1] / "build" / "bench"))


def cols(rng, n):
    return [f"col_{rng.randrange(1000)}" for _ in range(n)]


def exprs(rng, n):
    return [f'col("{c}").sum().over([col("k")]).alias("{c}_x")' for c in cols(rng, n)]


def kind(rng, i):
    """One node's properties, cycling through the common kinds in the map form the host engine writes."""
    choice = i % 10
    if choice == 0:
        return {"type": "Scan", "scan_type": "parquet", "num_sources": rng.randrange(1, 50),
                "first_source": f"s3://bucket/data/part-{i}.parquet", "file_columns": None,
                "projection": cols(rng, 6), "row_index_name": None, "row_index_offset": None,
                "pre_slice": None, "predicate": exprs(rng, 1),
                "predicate_file_skip_applied": {"no_residual_predicate": False, "original_len": 12},
                "has_table_statistics": True, "include_file_paths": None, "column_mapping_type": None,
                "hive_columns": None}
    if choice == 1:
        return {"type": "Filter", "predicate": exprs(rng, 1)}
    if choice == 2:
        return {"type": "Select", "exprs": exprs(rng, 4)}
    if choice == 3:
        return {"type": "GroupBy", "keys": cols(rng, 2), "aggs": exprs(rng, 3), "maintain_order": False,
                "slice": None}
    if choice == 4:
        return {"type": "Join", "how": "inner", "left_on": cols(rng, 1), "right_on": cols(rng, 1),
                "nulls_equal": False, "coalesce": "JoinSpecific", "maintain_order": "None",
                "validation": "ManyToMany", "suffix": "_right", "slice": None}
    if choice == 5:
        return {"type": "Sort", "sort_columns": [{"expr": c, "descending": bool(rng.randrange(2)),
                                                   "nulls_last": False} for c in cols(rng, 2)],
                "slice": [0, 100, None], "maintain_order": False, "limit": 100}
    if choice == 6:
        return {"type": "HStack", "exprs": exprs(rng, 2), "should_broadcast": True}
    if choice == 7:
        return {"type": "SimpleProjection", "columns": cols(rng, 5)}
    if choice == 8:
        return {"type": "Union", "num_inputs": 2, "maintain_order": True, "slice": [-10, 5]}
    return {"type": "Sink", "dest": {"File": {"file_format": "parquet", "target": f"/out/{i}.parquet"}}}


def plan_bytes():
    rng = random.Random(7)
    nodes = [{"id": i, "input_ids": [i - 1] if i else [], "properties": kind(rng, i)} for i in range(NODES)]
    return msgpack.packb(nodes)


def ours_us(path):
    exe = BUILD / "bench" / "bench_plans"
    out = subprocess.run([str(exe), "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         env={**os.environ, "KAVELO_PLANS_BENCH_FILE": path}, capture_output=True, text=True,
                         check=True)
    result = json.loads(out.stdout)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(f"bench_plans: {result.get('error_message')}")
    assert result["time_unit"] == "us"
    return result["real_time"], int(result["nodes"])


def reference_us(data):
    timer = timeit.Timer(lambda: msgpack.unpackb(data))
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=3, number=number)) / number * 1e6


def main():
    data = plan_bytes()
    with tempfile.NamedTemporaryFile(suffix=".msgpack", delete=False) as f:
        f.write(data)
    ours, ref = [], []
    try:
        # Alternate the two in rounds and keep the best of each, so load from elsewhere hits both alike.
        for _ in range(ROUNDS):
            t, nodes = ours_us(f.name)
            assert nodes == NODES, nodes
            ours.append(t)
            ref.append(reference_us(data))
    finally:
        os.unlink(f.name)
    best_ours, best_ref = min(ours), min(ref)
    print(f"logical plan: {NODES} nodes, {len(data)} bytes, best of {ROUNDS} rounds")
    print(f"  decode_ir_plan (typed nodes):     {best_ours:10.1f} us")
    print(f"  msgpack.unpackb (dicts, lists):   {best_ref:10.1f} us")
    print(f"  ratio: {best_ref / best_ours:.1f}x faster (goal >= 5x)")


if __name__ == "__main__":
    main()
