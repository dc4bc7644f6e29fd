"""The main job: a real session of the installed client against the local fake service.

Starts the fake service (control plane REST and gRPC, identity provider, a compute cluster), authenticates with a
service account, lists organizations and workspaces, resolves a compute specification and starts a cluster, submits
a query through the control plane and prints its result summary, fetches the result from the cluster's scheduler
over Arrow Flight into pyarrow and prints its first rows, then stops the cluster.
"""

import decimal
import importlib.metadata
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
QUERY = (b"serialized plan of SELECT date_trunc('month', ordered_at) AS month, region, count(*) AS orders, "
         b"sum(amount) AS revenue FROM orders WHERE year(ordered_at) = 2024 GROUP BY month, region "
         b"ORDER BY month, region")
FIRST_ROWS = 5


def table(rows, columns):
    """Aligned columns, numbers to the right."""
    widths = [max(len(c), *(len(str(r[i])) for r in rows)) if rows else len(c) for i, c in enumerate(columns)]
    numeric = [bool(rows) and all(isinstance(r[i], (int, float, decimal.Decimal)) for r in rows)
               for i in range(len(columns))]
    for r in [columns, *rows]:
        print("  " + "  ".join(str(v).rjust(w) if n else str(v).ljust(w)
                               for v, w, n in zip(r, widths, numeric)).rstrip())


def fetch_result(kc, addresses, query_id, token) -> None:
    """Streams the query's result from the cluster's scheduler over Arrow Flight into pyarrow."""
    import pyarrow as pa

    scheduler = kc.SchedulerClient(kc.ClientOptions(addresses["scheduler"]),
                                   kc.ClientOptions(addresses["observatory"]))
    result = scheduler.scan_flight(uuid.UUID(str(query_id)), token.token)
    if result is None:
        raise SystemExit(f"query {query_id} failed or was cancelled")
    reader = pa.RecordBatchReader.from_stream(result)
    first, rows, batches = [], 0, 0
    for batch in reader:
        first += batch.slice(0, FIRST_ROWS - len(first)).to_pylist()
        rows += batch.num_rows
        batches += 1
    print(f"\nresult over Arrow Flight from the scheduler at {addresses['scheduler']}:")
    print("  " + ", ".join(f"{f.name}: {f.type}" for f in reader.schema))
    table([tuple(r.values()) for r in first], reader.schema.names)
    print(f"  {rows} rows in {batches} record batches")


def main() -> int:
    workdir = tempfile.TemporaryDirectory(prefix="kavelo-demo-")
    service = subprocess.Popen([sys.executable, "-m", "fakes.service", workdir.name], cwd=ROOT / "tests",
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        hello = json.loads(service.stdout.readline())
        # The client reads its settings when first needed: the service's address, domain, proxy and CA.
        os.environ.update(hello["env"])

        import kavelo_cloud as kc

        print(f"kavelo_cloud {importlib.metadata.version('kavelo_cloud')} (host library {kc.kavelo_version()}, "
              f"Python {kc.python_version()}) against the local fake service at {hello['env']['KAVELO_CLOUD_API_ADDR']}")
        client = kc.ApiClient()
        client.authenticate(hello["client_id"], hello["client_secret"], interactive=False)
        user = client.get_user()
        print(f"\nauthenticated with service account {hello['client_id']} as {user.first_name} {user.last_name}")

        print("\norganizations:")
        table([(o.name, o.id, o.tier) for o in client.get_organizations(None)], ("NAME", "ID", "TIER"))
        workspaces = client.get_workspaces()
        print("\nworkspaces:")
        table([(w.name, w.id, w.status) for w in workspaces], ("NAME", "ID", "STATUS"))

        workspace = workspaces[0]
        specs = kc.resolve_compute_context_specs(workspace.id, instance_type="m6i.large", cluster_size=1)
        cluster = client.start_compute(workspace.id, specs.cluster_size, kc.DBClusterModeModel.Proxy, None, None,
                                       None, specs.instance_type, specs.storage, None, None, None, None, {},
                                       ["demo"], kc.LogLevelModel.Info, 10)
        print(f"\nstarted compute cluster {cluster.id} ({specs.instance_type}, {specs.cluster_size} node): "
              f"{cluster.status}")
        for _ in range(50):
            cluster = client.get_compute_cluster(workspace.id, cluster.id)
            if cluster.status == kc.ComputeStatusModel.Idle:
                break
            time.sleep(0.1)
        print(f"compute cluster {cluster.id}: {cluster.status}")

        settings = kc.serialize_query_settings(
            engine="auto", plan_dot=False, shuffle_opts=kc.PyShuffleOpts.new("auto", "auto", None), n_retries=0,
            n_workers=None, distributed_settings=None, optimization_flags=None, flight_ttl=None,
            flight_maintain_order=None)
        query_id = client.submit_query(cluster.id, QUERY, settings, ["demo"], None)
        print(f"\nsubmitted query {query_id}")
        result = client.get_query_result(query_id)
        print("result summary:")
        print(f"  stages     {result.finished_stages} of {result.total_stages} finished, {result.failed_stages} failed")
        print(f"  rows       {result.n_rows_result}")
        print(f"  written to {', '.join(result.sink_dst)} ({result.file_type_sink})")
        print(f"  errors     {result.errors or 'none'}")

        fetch_result(kc, hello["cluster"], query_id, client.get_compute_cluster_token(workspace.id, cluster.id))

        client.stop_compute_cluster(workspace.id, cluster.id)
        print(f"\nstopped compute cluster {cluster.id}: {client.get_compute_cluster(workspace.id, cluster.id).status}")
        return 0
    finally:
        service.stdin.close()
        service.wait(timeout=30)
        workdir.cleanup()


if __name__ == "__main__":
    sys.exit(main())
