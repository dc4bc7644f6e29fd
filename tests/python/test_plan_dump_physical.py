"""Physical plans and metrics snapshots written by the msgpack package (an encoder independent of ours), decoded
by kavelo-plan-dump: the map form that encoder writes for named records comes back field for field."""

import json
import subprocess

import msgpack
import pytest

import support

TOOL = support.BUILD_DIR / "tools" / "kavelo-plan-dump"

METRIC_KEYS = [
    "phys_node_key", "total_polls", "total_stolen_polls", "total_poll_time_ns", "max_poll_time_ns",
    "total_state_updates", "total_state_update_time_ns", "max_state_update_time_ns", "morsels_sent", "rows_sent",
    "largest_morsel_sent", "morsels_received", "rows_received", "largest_morsel_received", "io_total_active_ns",
    "io_total_bytes_requested", "io_total_bytes_received", "io_total_bytes_sent", "total_time_ns", "done",
]  # fmt: skip

# Kind bodies with every field given, in declaration order, as the host engine writes them.
KINDS = [
    {"type": "MultiScan", "scan_type": "parquet", "num_sources": 12, "first_source": "s3://b/part-0.parquet",
     "projected_file_columns": ["a", "b"], "row_index_name": None, "row_index_offset": 5, "pre_slice": [-3, 1000],
     "predicate": "col(\"a\") > 1", "predicate_file_skip_applied": {"no_residual_predicate": True, "original_len": 12},
     "has_table_statistics": True, "include_file_paths": None, "deletion_files_type": "iceberg",
     "hive_columns": ["year"]},
    {"type": "PartitionSink", "base_path": "/out", "file_path_provider": {"Hive": {"extension": "parquet"}},
     "file_format": "parquet", "partition_strategy": "Keyed", "partition_key_exprs": ["a"], "include_keys": None,
     "maintain_order": True, "max_rows_per_file": 2**63, "approximate_bytes_per_file": 0},
    {"type": "InMemoryIEJoin", "left_on": ["a", "b"], "right_on": ["c"], "inequality_operators": ["Lt", "GtEq"],
     "suffix": "_r", "slice": [-10, 5]},
    {"type": "AsOfJoin", "left_on": "t", "right_on": "t", "left_by": None, "right_by": ["k"], "strategy": "backward",
     "tolerance": ["1h", "int"], "suffix": None, "slice": None, "coalesce": "JoinSpecific", "allow_eq": True,
     "check_sortedness": False},
    {"type": "GroupBy", "num_inputs": 3, "key_per_input": [["a"], []], "aggs_per_input": [["sum(b)"]]},
    {"type": "Ewm", "variant": "mean", "alpha": 0.25, "adjust": True, "bias": False, "min_periods": 0,
     "ignore_nulls": True},
    {"type": "Sort", "sort_columns": [{"expr": "a", "descending": True, "nulls_last": False}], "slice": [0, 10],
     "multithreaded": True, "maintain_order": False, "limit": None},
    {"type": "TopK", "by_exprs": ["a", "b"], "reverse": [True], "nulls_last": [False], "dyn_pred": None},
    {"type": "PythonScan", "scan_source_type": "pyarrow", "n_rows": None, "projection": ["a"],
     "predicate": {"PyArrow": {"predicate": "a > 1", "has_residual": False}}, "schema_names": ["a"],
     "is_pure": True, "validate_schema": False},
    {"type": "Slice", "offset": -5, "length": 10},
    {"type": "IsSorted", "descending": None, "nulls_last": True, "output_name": "s"},
]  # fmt: skip


def dump(tmp_path, command, value):
    path = tmp_path / "input.mp"
    path.write_bytes(value if isinstance(value, bytes) else msgpack.packb(value))
    return subprocess.run([str(TOOL), command, str(path)], capture_output=True, text=True, timeout=60)


def test_plan_of_map_form_kinds_round_trips(tmp_path):
    nodes = [{"id": i, "input_ids": [i - 1] if i else [], "properties": k} for i, k in enumerate(KINDS)]
    out = dump(tmp_path, "physical", nodes)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert [n["kind"] for n in got] == [k["type"] for k in KINDS]
    for node, kind in zip(got, KINDS):
        assert node["properties"] == {k: v for k, v in kind.items() if k != "type"}
    assert [n["input_ids"] for n in got] == [n["input_ids"] for n in nodes]


def test_array_form_and_unknown_kinds(tmp_path):
    nodes = [[7, [1, 2], ["Filter", "p"]], [8, b"\x07", ["Rle"]], {"id": 9, "properties": {"type": "NewKind", "x": 1}}]
    out = dump(tmp_path, "physical", nodes)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [
        {"id": 7, "input_ids": [1, 2], "kind": "Filter", "properties": {"predicate": "p"}},
        {"id": 8, "input_ids": [7], "kind": "Rle", "properties": {}},
        {"id": 9, "input_ids": [], "kind": "Other", "properties": {}},
    ]


def test_nil_plan_is_none(tmp_path):
    out = dump(tmp_path, "physical", None)
    assert (out.returncode, out.stdout.strip()) == (0, "null")


@pytest.mark.parametrize(
    ("command", "value", "error"),
    [
        ("physical", [{"id": "7"}], "wrong msgpack marker FixStr(1)"),
        ("physical", {"id": 1}, "invalid type: map, expected a sequence"),
        ("physical", [{"properties": {"type": "Filter"}}], "missing field `predicate`"),
        ("physical", [[1, [], ["Reduce"]]],
         "invalid length 0, expected struct variant PhysicalPropsDescription::Reduce with 1 element"),
        ("physical", b"", "IO error while reading marker: failed to fill whole buffer"),
        ("metrics", [{"done": 1}], "invalid type: integer `1`, expected a boolean"),
        ("metrics", [[*range(19), True, 0]], "array had incorrect length, expected 20"),
        ("metrics", [{"rows_sent": 1, 9: 2}], "duplicate field `rows_sent`"),
    ],
)  # fmt: skip
def test_errors_go_to_stderr_with_exit_1(tmp_path, command, value, error):
    out = dump(tmp_path, command, value)
    assert (out.returncode, out.stdout, out.stderr.strip()) == (1, "", error)


def test_metrics_snapshot_round_trips(tmp_path):
    rows = []
    for i in range(1000):
        row = {k: (i * 7919 + j * 104729) % 2**64 for j, k in enumerate(METRIC_KEYS[:-1])}
        row["done"] = i % 3 == 0
        rows.append(row)
    rows[5] = {"phys_node_key": 5, "unknown": [1, {"x": None}], "done": True}
    out = dump(tmp_path, "metrics", rows)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got[5] == {k: (5 if k == "phys_node_key" else k == "done") for k in METRIC_KEYS} | {
        k: 0 for k in METRIC_KEYS[1:-1]
    }
    assert got[:5] + got[6:] == rows[:5] + rows[6:]
    assert [list(r) for r in got] == [METRIC_KEYS] * 1000
