"""The connections of a Flight read (h2c, TLS, through a CONNECT proxy) are closed on exec: a program the process
starts without closing descriptors itself (os.system, subprocess with close_fds=False, posix_spawn) holds none of
them."""

import json
import os
import socket
import stat
import subprocess
import sys
import uuid

import pyarrow as pa
import pytest

from flight_support import FlightOnCluster, stream
from scheduler_support import FakeCluster, FakeProxy, field

# Lists the peer ports of the TCP sockets it was started with.
LISTER = """
import json, os, socket
ports = []
for name in os.listdir("/proc/self/fd"):
    try:
        s = socket.socket(fileno=os.dup(int(name)))
    except OSError:
        continue
    with s:
        if s.family in (socket.AF_INET, socket.AF_INET6) and s.type == socket.SOCK_STREAM:
            try:
                ports.append(s.getpeername()[1])
            except OSError:
                pass
print(json.dumps(ports))
"""


def tcp_sockets():
    """(descriptor, peer port, inheritable) of every connected TCP socket of this process."""
    out = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                continue
            s = socket.socket(fileno=os.dup(fd))
        except OSError:
            continue
        with s:
            if s.family not in (socket.AF_INET, socket.AF_INET6) or s.type != socket.SOCK_STREAM:
                continue
            try:
                port = s.getpeername()[1]
            except OSError:
                continue
            out.append((fd, port, os.get_inheritable(fd)))
    return out


@pytest.mark.parametrize("case", ["h2c", "tls", "h2c through a proxy"])
def test_a_flight_read_leaves_no_connection_to_started_programs(kc, tmp_path, monkeypatch, case):
    for name in ("grpc_proxy", "https_proxy", "http_proxy", "no_grpc_proxy", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    qid = uuid.uuid4()
    table = pa.table({"n": pa.array(range(40), pa.int64())})
    with FakeCluster(*(["--tls", str(tmp_path)] if case == "tls" else [])) as cluster, FakeProxy() as proxy:
        cluster.script("GetQueryStatus", {"stream": [field(1, 3).hex()]})
        flight = FlightOnCluster(cluster)
        flight.script(str(qid), table.schema, [dict(tickets=[b"t"])])
        # Slow enough that the stream is still open while the checks run.
        flight.ticket(b"t", stream(table.to_batches(max_chunksize=1), table.schema, delay_each=0.05))
        if case == "tls":
            options = kc.ClientOptions(f"https://127.0.0.1:{cluster.port}",
                                       tls_options=kc.TLSOptions(ca_cert=open(cluster.hello["ca"], "rb").read()))
        else:
            options = kc.ClientOptions(f"http://127.0.0.1:{cluster.port}")
        if case == "h2c through a proxy":
            monkeypatch.setenv("grpc_proxy", f"http://{proxy.address}")
        peer = proxy.port if "proxy" in case else cluster.port
        scheduler = kc.SchedulerClient(options, options)
        reader = pa.RecordBatchReader.from_stream(scheduler.scan_flight(qid, None))
        first = reader.read_next_batch()

        ours = [(fd, inheritable) for fd, port, inheritable in tcp_sockets() if port == peer]
        assert len(ours) >= 2, ours  # the scheduler channel's connection and DoGet's
        assert [fd for fd, inheritable in ours if inheritable] == []
        started = subprocess.run([sys.executable, "-c", LISTER], close_fds=False, capture_output=True, text=True,
                                 timeout=30)
        assert started.returncode == 0, started.stderr
        assert peer not in json.loads(started.stdout)

        assert first.num_rows + reader.read_all().num_rows == 40
        assert len(flight.calls("DoGet")) == 1  # the checks ran during that one stream
