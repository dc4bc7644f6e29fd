"""kavelo-plan-dump on logical plans written by an independent MessagePack writer (the msgpack package)."""

import json
import resource
import struct
import subprocess

import msgpack
import pytest

import support

DUMP = support.BUILD_DIR / "tools" / "kavelo-plan-dump"


def dump(tmp_path, data: bytes):
    path = tmp_path / "plan.msgpack"
    path.write_bytes(data)
    return subprocess.run([str(DUMP), "logical", str(path)], capture_output=True, text=True, timeout=60)


def decoded(tmp_path, plan, **pack_options):
    out = dump(tmp_path, msgpack.packb(plan, **pack_options))
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    return json.loads(out.stdout)


def test_map_form_plan_as_the_host_engine_writes_it(tmp_path):
    plan = [
        {"id": 0, "input_ids": [], "properties": {"type": "Scan", "scan_type": "parquet", "num_sources": 3,
                                                  "first_source": "s3://b/x.parquet", "has_table_statistics": True,
                                                  "pre_slice": [-2, 7], "predicate_file_skip_applied": {}}},
        {"id": 1, "input_ids": [0], "properties": {"type": "Filter", "predicate": ['col("a") > 1']}},
        {"id": 2, "input_ids": [1], "properties": {"type": "Sink", "dest": {"File": {"file_format": "csv",
                                                                                    "target": "/o.csv"}}}},
    ]
    nodes = decoded(tmp_path, plan)
    assert [(n["id"], n["input_ids"], n["kind"]) for n in nodes] == [(0, [], "Scan"), (1, [0], "Filter"),
                                                                      (2, [1], "Sink")]
    scan = nodes[0]["properties"]
    assert scan["num_sources"] == 3 and scan["pre_slice"] == [-2, 7] and scan["projection"] is None
    assert scan["predicate_file_skip_applied"] == {"no_residual_predicate": False, "original_len": 0}
    assert nodes[1]["properties"] == {"predicate": ['col("a") > 1']}
    assert nodes[2]["properties"] == {"dest": {"File": {"file_format": "csv", "target": "/o.csv"}}}


def test_array_forms_bin_keys_and_unknown_kinds(tmp_path):
    plan = [
        [4, [1, 2], ["IEJoin", ["a"], ["b"], ["Lt", "GtEq"], None, [-3, 5]]],
        {b"id": 5, b"properties": {b"type": b"PythonScan", b"scan_source_type": "io", b"predicate": "None",
                                    b"schema_names": [], b"is_pure": True, b"validate_schema": False}},
        {"properties": {"type": "NotAKind", "anything": {"nested": [1, 2]}}},
        {"properties": ["Invalid"]},
    ]
    nodes = decoded(tmp_path, plan, use_bin_type=True)
    assert nodes[0] == {"id": 4, "input_ids": [1, 2], "kind": "IEJoin",
                        "properties": {"left_on": ["a"], "right_on": ["b"], "inequality_operators": ["Lt", "GtEq"],
                                       "suffix": None, "slice": [-3, 5]}}
    assert nodes[1]["kind"] == "PythonScan" and nodes[1]["properties"]["predicate"] == "None"
    assert (nodes[2]["kind"], nodes[2]["properties"]) == ("Other", {})
    assert nodes[3]["kind"] == "Invalid"


@pytest.mark.parametrize("plan, message", [
    ([{"properties": {"type": "Union", "num_inputs": 1, "maintain_order": 1}}],
     "invalid type: integer `1`, expected a boolean"),
    ([{"properties": {"type": "MergeSorted"}}], "missing field `keys`"),
    ([{"properties": ["UnoptimizedDispatch", 2]}],
     "invalid length 1, expected struct variant IrPropsDescription::UnoptimizedDispatch with 2 elements"),
    ({"not": "a list"}, "invalid type: map, expected a sequence"),
])
def test_errors_print_the_decoder_text_and_exit_1(tmp_path, plan, message):
    out = dump(tmp_path, msgpack.packb(plan))
    assert (out.returncode, out.stdout, out.stderr) == (1, "", message + "\n")


def test_truncated_input(tmp_path):
    data = msgpack.packb([{"id": 1, "properties": {"type": "Cache", "id": "c" * 40}}])
    out = dump(tmp_path, data[:-5])
    assert (out.returncode, out.stderr) == (1, "IO error while reading data: unexpected end of file\n")


@pytest.mark.parametrize("subcommand", ["logical", "physical", "metrics"])
def test_false_count_before_a_large_text_stays_within_an_address_space_limit(tmp_path, subcommand):
    # A list announcing 2^32 - 1 elements, 1.4 million empty ones and one holding a 12 MB text: growing by the
    # elements that arrived keeps the decode near what 1.4 million elements need, well inside 3 GB, and the
    # input ends with the truncation error instead of an abort.
    if b"__asan_init" in DUMP.read_bytes():
        pytest.skip("the sanitizer runtime reserves more address space than the limit")
    text = b"x" * (12 << 20)
    data = b"\xdd" + struct.pack(">I", 0xFFFFFFFF) + b"\x80" * 1_400_000
    data += b"\x81\xa1x\xdb" + struct.pack(">I", len(text)) + text
    path = tmp_path / "plan.msgpack"
    path.write_bytes(data)
    limit = 3 << 30

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    out = subprocess.run([str(DUMP), subcommand, str(path)], capture_output=True, text=True, timeout=120,
                         preexec_fn=limit_address_space)
    assert (out.returncode, out.stderr) == (1, "IO error while reading marker: failed to fill whole buffer\n")
