"""Query settings, lineage and the result summary: validation texts, golden wire bytes, conversion."""

import datetime
import types
import uuid

import pytest

import support


@pytest.fixture(scope="module")
def t():
    return support.load_testing()


@pytest.fixture
def shuffle(kc):
    return kc.PyShuffleOpts.new("auto", "auto", None)


def distributed(**kw):
    base = dict(sort_partitioned=False, pre_aggregation=False, expression_lowering=None, equi_join_broadcast_limit=0,
                partitions_per_worker=None, single_worker_ops="auto", planner="auto")
    base.update(kw)
    return types.SimpleNamespace(**base)


def settings(kc, shuffle, **kw):
    base = dict(engine="auto", plan_dot=False, shuffle_opts=shuffle, n_retries=0, n_workers=None,
                distributed_settings=None, optimization_flags=None, flight_ttl=None, flight_maintain_order=None)
    base.update(kw)
    return kc.serialize_query_settings(**base)


# (settings arguments, expected QuerySettings bytes). Field order ascending; enums never 0; empty field 2 when
# single-node; the engine's wire order (streaming 2, in-memory 3) differs from the order of its texts.
GOLDEN = [
    ({}, "08011200" "2803"),
    ({"plan_dot": True}, "08011200" "2802"),
    ({"engine": "streaming"}, "08021200" "2803"),
    ({"engine": "in-memory"}, "08031200" "2803"),
    ({"engine": "gpu"}, "08041200" "2803"),
    ({"n_retries": 5}, "08011200" "2803" "3005"),
    ({"optimization_flags": 0}, "08011200" "2803" "3800"),
    ({"n_workers": ("nw", None, None)}, "08011200" "2803" "4a00"),
    ({"n_workers": ("nw", 8, 2)}, "08011200" "2803" "4a04" "0808" "1002"),
    ({"flight_maintain_order": False}, "08011200" "2803" "5202" "1000"),
    ({"flight_ttl": datetime.timedelta(0)}, "08011200" "2803" "5202" "0a00"),
    ({"flight_ttl": datetime.timedelta(seconds=1.5), "flight_maintain_order": True},
     "08011200" "2803" "520c" "0a08" "0801" "1080cab5ee01" "1001"),
    ({"flight_ttl": datetime.timedelta(days=1, microseconds=1)},
     "08011200" "2803" "5209" "0a07" "0880a305" "10e807"),
    # Distributed: shuffle options always, pre_aggregation field 2 before sort_partitioned field 3 although
    # they are read the other way round; single_worker_ops and planner always written.
    ({"distributed": distributed(sort_partitioned=True, single_worker_ops="forbid", planner="miso"),
      "shuffle": ("zstd", "parquet", -1)},
     "0801" "2217" "0a0f" "0803" "1003" "18ffffffffffffffffff01" "1801" "4003" "5003" "2803"),
    ({"distributed": distributed(pre_aggregation=True, expression_lowering=False, equi_join_broadcast_limit=300,
                                 partitions_per_worker=0, single_worker_ops="allow", planner="naive")},
     "0801" "2213" "0a04" "0801" "1001" "1001" "20ac02" "2800" "4002" "4800" "5002" "2803"),
    ({"distributed": distributed(), "shuffle": ("lz4", "ipc", 7)},
     "0801" "220c" "0a06" "0802" "1002" "1807" "4001" "5001" "2803"),
]


@pytest.mark.parametrize("args,expected", GOLDEN)
def test_query_settings_golden_bytes(kc, t, shuffle, args, expected):
    args = dict(args)
    if "n_workers" in args:
        _, lo, hi = args["n_workers"]
        args["n_workers"] = kc.PyNumWorkers(lo, hi)
    if "shuffle" in args:
        shuffle = kc.PyShuffleOpts.new(*args.pop("shuffle"))
    if "distributed" in args:
        args["distributed_settings"] = args.pop("distributed")
    assert t.encode_query_settings(settings(kc, shuffle, **args)).hex() == expected


def test_submit_request_golden_bytes(kc, t, shuffle):
    lineage = kc.PyLineageContext("ns", "job", uuid.UUID("00000000-0000-0000-0000-0000000000AB"),
                                  parent_job_name="p")
    got = t.encode_submit_request(b"PLAN", settings(kc, shuffle), ["a", ""], "", lineage)
    lineage_bytes = (b"\x0a\x02ns" b"\x12\x03job" b"\x1a\x24" + b"00000000-0000-0000-0000-0000000000ab"
                     + b"\x2a\x01p")
    info = b"\x0a\x03\x0a\x01a" b"\x0a\x00" b"\x12\x00" b"\x1a" + bytes([len(lineage_bytes)]) + lineage_bytes
    expected = (b"\x0a\x06\x08\x01\x12\x00\x28\x03" b"\x12\x04PLAN" b"\x1a" + bytes([len(info)]) + info)
    assert got == expected


def test_submit_request_leaves_out_empty_plan_and_info(kc, t, shuffle):
    # labels None and [] give the same request; an empty QueryInfo and an empty plan are not written.
    assert t.encode_submit_request(b"", settings(kc, shuffle), None, None, None).hex() == "0a06080112002803"
    assert t.encode_submit_request(b"", settings(kc, shuffle), [], None, None).hex() == "0a06080112002803"
    assert t.encode_submit_request(b"x", settings(kc, shuffle), [], "e", None).hex() == "0a060801120028031201781a03120165"


def test_shuffle_options_validation(kc):
    with pytest.raises(ValueError) as e:
        kc.PyShuffleOpts.new("gzip", "csv", None)
    assert str(e.value) == "expected one of {'auto', 'ipc', 'parquet'}, got csv"
    assert not getattr(e.value, "__notes__", None)
    with pytest.raises(ValueError, match=r"^expected one of \{'auto', 'lz4', 'zstd', 'uncompressed'\}, got ZSTD$"):
        kc.PyShuffleOpts.new("ZSTD", "ipc", None)
    with pytest.raises(OverflowError) as e:
        kc.PyShuffleOpts.new("zstd", "ipc", 2**31)
    assert e.value.__notes__ == ["while processing 'compression_level'"]
    with pytest.raises(TypeError):
        kc.PyShuffleOpts()
    assert kc.PyShuffleOpts.new.__text_signature__ == "(compression, format, compression_level)"


def test_num_workers_and_lineage_validation(kc):
    with pytest.raises(ValueError, match="^invalid zero value") as e:
        kc.PyNumWorkers(0, 4)
    assert e.value.__notes__ == ["while processing 'min'"]
    with pytest.raises(ValueError) as e:
        kc.PyNumWorkers(None, 0)
    assert e.value.__notes__ == ["while processing 'max'"]
    kc.PyNumWorkers(8, 2)
    with pytest.raises(OverflowError):
        kc.PyNumWorkers(2**32, None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'max'"):
        kc.PyNumWorkers(1)
    with pytest.raises(TypeError, match=r"^Expected a `uuid.UUID` instance\.") as e:
        kc.PyLineageContext("ns", "job", str(uuid.uuid4()))
    assert e.value.__notes__ == ["while processing 'parent_run_id'"]
    assert kc.PyLineageContext.__text_signature__ == (
        "(job_namespace, job_name, parent_run_id=None, parent_job_namespace=None, parent_job_name=None)")
    assert kc.PyNumWorkers.__text_signature__ == "(min, max)"


def test_serialize_query_settings_validation_order(kc, shuffle):
    # Every argument is read before the engine text is matched.
    with pytest.raises(TypeError) as e:
        settings(kc, shuffle, engine="warp", plan_dot=1)
    assert e.value.__notes__ == ["while processing 'plan_dot'"]
    with pytest.raises(ValueError) as e:
        settings(kc, shuffle, engine="warp")
    assert str(e.value) == "expected one of {'auto', 'in-memory', 'streaming', 'gpu'}, got warp"
    assert not getattr(e.value, "__notes__", None)
    # A missing keyword is refused even where None is accepted.
    args = dict(engine="auto", plan_dot=False, shuffle_opts=shuffle, n_retries=0, n_workers=None,
                distributed_settings=None, optimization_flags=None, flight_maintain_order=None)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'flight_ttl'"):
        kc.serialize_query_settings(**args)
    with pytest.raises(TypeError):
        kc.serialize_query_settings("auto", **args, flight_ttl=None)


@pytest.mark.parametrize("attrs,exc,message", [
    ({"planner": None}, AttributeError, None),
    ({"planner": "MISO"}, ValueError, "expected one of {'auto', 'naive', 'miso'}, got MISO"),
    ({"single_worker_ops": "never"}, ValueError, "expected one of {'auto', 'allow', 'forbid'}, got never"),
    ({"sort_partitioned": 1}, TypeError, None),
    ({"equi_join_broadcast_limit": -1}, OverflowError, None),
    ({"partitions_per_worker": 2**32}, OverflowError, None),
])
def test_distributed_settings_errors_name_the_argument(kc, shuffle, attrs, exc, message):
    d = distributed(**{k: v for k, v in attrs.items() if v is not None})
    for k, v in attrs.items():
        if v is None:
            delattr(d, k)
    with pytest.raises(exc) as e:
        settings(kc, shuffle, engine="bad", distributed_settings=d)
    if message:
        assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'distributed_settings'"]


def test_settings_argument_types(kc, shuffle):
    for name, value in [("shuffle_opts", None), ("n_workers", 3), ("flight_ttl", 1.5), ("flight_maintain_order", 0),
                        ("n_retries", -1), ("optimization_flags", 2**32)]:
        with pytest.raises((TypeError, OverflowError)) as e:
            settings(kc, shuffle, **{name: value})
        assert e.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(OverflowError) as e:
        settings(kc, shuffle, flight_ttl=datetime.timedelta(seconds=-1))
    assert e.value.__notes__ == ["while processing 'flight_ttl'"]
    with pytest.raises(TypeError):
        kc.PyQuerySettings()
    assert kc.serialize_query_settings.__text_signature__ == (
        "(*, engine, plan_dot, shuffle_opts, n_retries, n_workers, distributed_settings, optimization_flags, "
        "flight_ttl, flight_maintain_order)")


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    if isinstance(payload, int):
        return varint(number << 3) + varint(payload)
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def test_query_result_conversion(kc, t):
    output = field(1, field(1, b"s3://a")) + field(1, b"") + field(2, 2) + field(3, 42)
    result = field(1, 5) + field(2, 4) + field(3, 1) + field(4, field(1, b"boom")) + field(5, output)
    stats = (field(1, field(1, 3) + field(2, field(1, 7))) + field(1, field(1, 1) + field(2, field(1, 2)))
             + field(1, field(1, 3) + field(2, field(1, 9))))
    info = t.query_result_to_py(result, field(1, b"HEAD") + field(3, stats), 6)
    assert (info.total_stages, info.finished_stages, info.failed_stages) == (5, 4, 1)
    assert info.errors == ["boom"] and info.sink_dst == ["s3://a", ""]
    assert info.file_type_sink == "ipc" and info.n_rows_result == 42
    assert {k: v.num_workers_used for k, v in info.stages_stats.items()} == {1: 2, 3: 9}
    assert list(info.stages_stats) == [1, 3]
    assert info.status is kc.QueryStatusCodeModel.InProgress
    assert info.head == b"HEAD" and info.head is info.head
    assert (info.ir_plan_explain, info.ir_plan_dot, info.phys_plan_explain, info.phys_plan_dot) == (None,) * 4
    with pytest.raises(AttributeError):
        info.total_stages = 1
    with pytest.raises(TypeError):
        type(info)()


@pytest.mark.parametrize("output,expected", [(None, ("none", None, [])), (field(2, 0), ("unknown", 0, [])),
                                             (field(2, 9), ("unknown", 0, [])), (field(2, 1), ("parquet", 0, []))])
def test_query_result_file_types(t, output, expected):
    result = b"" if output is None else field(5, output)
    info = t.query_result_to_py(result)
    assert (info.file_type_sink, info.n_rows_result, info.sink_dst) == expected
    # The control-plane road: no cluster details, no status.
    assert (info.stages_stats, info.status, info.head) == (None, None, None)


def test_query_result_head_states(t):
    assert t.query_result_to_py(b"", field(3, b"")).stages_stats == {}
    assert t.query_result_to_py(b"", field(1, b"")).head == b""
    failed = t.query_result_to_py(b"", field(1, b"x") + field(2, b"no head: too big"))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^no head: too big$"):
            failed.head
    assert t.query_result_to_py(b"", b"", 3).status is t.query_result_to_py(b"", b"", 3).status
