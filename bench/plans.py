"""Plan decoding: our typed decoders against msgpack.unpackb (dicts and lists only) on the same bytes.

Generates a 10,000-node logical plan, a 10,000-node physical plan and a 1,000-row metrics snapshot with the
msgpack package, times `bench_plans` (Google Benchmark, release build) and `msgpack.unpackb` in one run, and
prints the ratios. Goal: ours at least 5x faster.

Also the 10,000-node physical plan's conversion to its plan-graph JSON text (decoding not counted), against a
Python reference that builds the same document shape from the decoded dicts and writes it with sorted keys.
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
METRIC_ROWS = 1_000
METRIC_KEYS = [
    "phys_node_key", "total_polls", "total_stolen_polls", "total_poll_time_ns", "max_poll_time_ns",
    "total_state_updates", "total_state_update_time_ns", "max_state_update_time_ns", "morsels_sent", "rows_sent",
    "largest_morsel_sent", "morsels_received", "rows_received", "largest_morsel_received", "io_total_active_ns",
    "io_total_bytes_requested", "io_total_bytes_received", "io_total_bytes_sent", "total_time_ns", "done",
]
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


def physical_kind(rng, i):
    """One physical node's properties, cycling through common kinds in the map form the host engine writes."""
    choice = i % 12
    if choice == 0:
        return {"type": "MultiScan", "scan_type": "parquet", "num_sources": rng.randrange(1, 50),
                "first_source": f"s3://bucket/data/part-{i}.parquet", "projected_file_columns": cols(rng, 6),
                "row_index_name": None, "row_index_offset": None, "pre_slice": None,
                "predicate": exprs(rng, 1)[0],
                "predicate_file_skip_applied": {"no_residual_predicate": False, "original_len": 12},
                "has_table_statistics": True, "include_file_paths": None, "deletion_files_type": None,
                "hive_columns": None}
    if choice == 1:
        return {"type": "Filter", "predicate": exprs(rng, 1)[0]}
    if choice == 2:
        return {"type": "Select", "selectors": exprs(rng, 4), "extend_original": False}
    if choice == 3:
        return {"type": "GroupBy", "num_inputs": 1, "key_per_input": [cols(rng, 2)], "aggs_per_input": [exprs(rng, 3)]}
    if choice == 4:
        return {"type": "EquiJoin", "how": "Inner", "left_on": cols(rng, 1), "right_on": cols(rng, 1),
                "nulls_equal": False, "coalesce": "JoinSpecific", "maintain_order": "None",
                "validation": "ManyToMany", "suffix": "_right"}
    if choice == 5:
        return {"type": "Sort", "sort_columns": [{"expr": c, "descending": bool(rng.randrange(2)),
                                                   "nulls_last": False} for c in cols(rng, 2)],
                "slice": None, "multithreaded": True, "maintain_order": False, "limit": 100}
    if choice == 6:
        return {"type": "SimpleProjection", "columns": cols(rng, 5)}
    if choice == 7:
        return {"type": "Slice", "offset": -5, "length": 10}
    if choice == 8:
        return {"type": "OrderedUnion", "num_inputs": 2}
    if choice == 9:
        return {"type": "InMemorySink"}
    if choice == 10:
        return {"type": "Ewm", "variant": "mean", "alpha": 0.5, "adjust": True, "bias": False, "min_periods": 1,
                "ignore_nulls": True}
    return {"type": "PartitionSink", "base_path": "/out", "file_path_provider": {"Hive": {"extension": "parquet"}},
            "file_format": "parquet", "partition_strategy": "Keyed", "partition_key_exprs": cols(rng, 1),
            "include_keys": True, "maintain_order": True, "max_rows_per_file": 1_000_000,
            "approximate_bytes_per_file": 1 << 28}


def physical_plan_bytes():
    rng = random.Random(11)
    nodes = [{"id": i, "input_ids": [i - 1] if i else [], "properties": physical_kind(rng, i)} for i in range(NODES)]
    return msgpack.packb(nodes)


def metrics_bytes():
    rng = random.Random(13)
    rows = [{k: rng.randrange(1 << 40) for k in METRIC_KEYS[:-1]} | {"phys_node_key": i, "done": i % 3 == 0}
            for i in range(METRIC_ROWS)]
    return msgpack.packb(rows)


def ours_us(benchmark, variable, path):
    exe = BUILD / "bench" / "bench_plans"
    out = subprocess.run([str(exe), "--benchmark_format=json", "--benchmark_min_time=0.5",
                          f"--benchmark_filter=^{benchmark}$"],
                         env={**os.environ, variable: path}, capture_output=True, text=True, check=True)
    result = json.loads(out.stdout)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(f"bench_plans: {result.get('error_message')}")
    assert result["time_unit"] == "us"
    return result["real_time"], int(result["nodes"])


def reference_us(data):
    timer = timeit.Timer(lambda: msgpack.unpackb(data))
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=3, number=number)) / number * 1e6


def compare(title, data, benchmark, variable, decoder, items, unit):
    with tempfile.NamedTemporaryFile(suffix=".msgpack", delete=False) as f:
        f.write(data)
    ours, ref = [], []
    try:
        # Alternate the two in rounds and keep the best of each, so load from elsewhere hits both alike.
        for _ in range(ROUNDS):
            t, count = ours_us(benchmark, variable, f.name)
            assert count == items, count
            ours.append(t)
            ref.append(reference_us(data))
    finally:
        os.unlink(f.name)
    best_ours, best_ref = min(ours), min(ref)
    print(f"{title}: {items} {unit}, {len(data)} bytes, best of {ROUNDS} rounds")
    print(f"  {decoder:<38}{best_ours:10.1f} us")
    print(f"  {'msgpack.unpackb (dicts, lists):':<38}{best_ref:10.1f} us")
    print(f"  ratio: {best_ref / best_ours:.1f}x faster (goal >= 5x)")


def reference_graph_us(data):
    """Node dicts to a plan-graph document and its compact text with sorted keys (decoding not counted)."""
    nodes = msgpack.unpackb(data)

    def convert():
        edges, referenced, out = [], set(), []
        for n in nodes:
            for i in n["input_ids"]:
                edges.append({"source": n["id"], "target": i})
                referenced.add(i)
        for n in nodes:
            props = dict(n["properties"])
            out.append({"id": n["id"], "properties": props, "subtitle": None, "title": None,
                        "type_id": props["type"], "warnings": []})
        doc = {"edges": edges, "nodes": out, "num_roots": max(0, len(nodes) - len(referenced)), "title": ""}
        return json.dumps(doc, sort_keys=True, separators=(",", ":"))

    timer = timeit.Timer(convert)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=3, number=number)) / number * 1e6


def compare_graph(data):
    with tempfile.NamedTemporaryFile(suffix=".msgpack", delete=False) as f:
        f.write(data)
    ours, ref = [], []
    try:
        for _ in range(ROUNDS):
            t, count = ours_us("BM_PhysicalPlanToGraphJson", "KAVELO_PLANS_BENCH_PHYSICAL_FILE", f.name)
            assert count == NODES, count
            ours.append(t)
            ref.append(reference_graph_us(data))
    finally:
        os.unlink(f.name)
    best_ours, best_ref = min(ours), min(ref)
    print(f"physical plan to plan-graph JSON: {NODES} nodes, best of {ROUNDS} rounds")
    print(f"  {'physical_graph + to_json_text:':<38}{best_ours:10.1f} us  ({best_ours * 1000 / NODES:.0f} ns/node)")
    print(f"  {'Python dicts + json.dumps(sort_keys):':<38}{best_ref:10.1f} us  ({best_ref * 1000 / NODES:.0f} ns/node)")
    print(f"  ratio: {best_ref / best_ours:.1f}x faster")


def main():
    compare("logical plan", plan_bytes(), "BM_DecodeLogicalPlan", "KAVELO_PLANS_BENCH_FILE",
            "decode_ir_plan (typed nodes):", NODES, "nodes")
    compare("physical plan", physical_plan_bytes(), "BM_DecodePhysicalPlan", "KAVELO_PLANS_BENCH_PHYSICAL_FILE",
            "decode_physical_plan (typed nodes):", NODES, "nodes")
    compare_graph(physical_plan_bytes())
    compare("metrics snapshot", metrics_bytes(), "BM_DecodeNodeMetricsSnapshot", "KAVELO_PLANS_BENCH_METRICS_FILE",
            "decode_node_metrics_snapshot (rows):", METRIC_ROWS, "rows")


if __name__ == "__main__":
    main()
