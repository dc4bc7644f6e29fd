"""Decoding a 1,000-element page of ComputeModel records: our reader (to the Python record objects) against
json.loads of the same bytes (plain dicts), in one run. Prints the times and the ratio."""

import json
import os
import pathlib
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import support  # noqa: E402

sys.path[:0] = [str(support.MODULE_DIR), str(support.make_site(support.BUILD_DIR / "bench-site"))]
testing = support.load_testing()

U = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def record(i: int) -> dict:
    return {
        "id": U, "user_id": U, "workspace_id": U, "name": f"cluster-{i}", "instance_type": "m5.2xlarge",
        "cpu_architectures": ["X86_64", "Arm64"], "req_ram_gb": 32, "req_cpu_cores": 8, "req_storage": 100,
        "big_instance_type": None, "req_big_instance_multiplier": None, "req_big_instance_storage": None,
        "ram_mib": 32768, "vcpus": 8, "storage_gb": 100, "cluster_size": 4,
        "termination": {"termination_reason": "StoppedInactive", "termination_time": "2024-05-01T14:00:00.123+02:00",
                        "termination_message": "idle for 30 minutes"},
        "gc_inactive_hours": 24, "request_time": "2024-05-01T12:00:00.123456Z", "mode": "Proxy",
        "deployment_type": "Aws", "kavelo_version": "1.20.0", "compute_plane_version": "1.2.3-beta.1+build.5",
        "status": "Stopped", "connection_status": "Unconnected", "last_heartbeat_time": "2024-05-01T12:30:00Z",
        "log_level": "Info", "tunnel_addr": "10.0.0.1:5051", "cluster_id": f"c-{i}", "label_ids": [U, U],
    }


page = json.dumps({
    "pagination": {"page": 1, "limit": 1000, "amount": 1000, "total_pages": 1, "total_count": 1000},
    "result": [record(i) for i in range(1000)],
}).encode()

ours = testing.decode("Paginated<ComputeModel>", page)
assert len(ours) == 1000 and ours[0].name == "cluster-0"

number = int(os.environ.get("BENCH_NUMBER", "20"))
t_ours = min(timeit.repeat(lambda: testing.decode("Paginated<ComputeModel>", page), number=number, repeat=5)) / number
t_json = min(timeit.repeat(lambda: json.loads(page), number=number, repeat=5)) / number
print(f"page of 1000 ComputeModel, {len(page)} bytes")
print(f"  kavelo reader -> ComputeModel objects: {t_ours * 1e3:8.3f} ms")
print(f"  json.loads    -> dicts:                {t_json * 1e3:8.3f} ms")
print(f"  ratio json.loads / ours: {t_json / t_ours:.2f}x")
