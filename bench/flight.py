"""Flight result fetch into pyarrow: our client (DoGet on the runtime, IPC decoded by our reader, handed over through
the Arrow C stream) against pyarrow's own FlightClient.do_get(...).read_all(), on the same loopback server and the
same data, in one run. Each fetch runs in a fresh process so that its peak RSS is its own.

    python bench/flight.py [--mb N] [--quick] [--repeat N] [--server cpp|pyarrow] [--kind K] [--codec C] [--batch B]
                           [--ends E] [--bare]

The server is bench_flight_server by default: gRPC over cleartext HTTP/2 on libnghttp2, serving DoGet answers that
pyarrow wrote and that were encoded as gRPC messages ahead of time, in large batched writes, so that the clients are
what is measured. With `--server pyarrow` it is pyarrow's own Flight server, which encodes every batch as it goes
and, for small batches, is slower than either client. `--bare` also reads every result with bench_flight_bare, a
DoGet reader that only counts the messages: the GB/s of FlightData (as sent, compressed or not) that the server
gives a client that does nothing else.

Prints, per configuration, MB/s of both sides and their ratio (the fastest of --repeat interleaved read_all runs),
the time to the first batch (the shortest of as many runs that stop there), the peak RSS growth (read_all keeps the
whole result; "stream" drops each batch once seen, to show that memory stays flat), and the one-minute load average
after the configuration's runs.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def build_table(kind: str, mb: int):
    import array
    import itertools

    import pyarrow as pa

    def int64s(n, scale=1):
        return pa.Array.from_buffers(pa.int64(), n, [None, pa.py_buffer(array.array("q", range(0, n * scale, scale)))])

    target = mb * 1024 * 1024
    if kind == "numeric":
        rows = target // 64
        cols = {}
        for i in range(4):
            cols[f"i{i}"] = int64s(rows, i + 1)
            cols[f"f{i}"] = int64s(rows, i + 2).cast(pa.float64())
        return pa.table(cols)
    # String-heavy: four string columns of 4 to 60 bytes per value, and one int64.
    pattern = [4, 12, 28, 60, 20, 36, 8, 44]
    rows = (target // 4) // (sum(pattern) // len(pattern) + 4)
    offsets = array.array("i", [0])
    offsets.extend(itertools.accumulate(itertools.islice(itertools.cycle(pattern), rows)))
    text = b"kavelo-flight-bench-0123456789abcdefghijklmnopqrstuvwxyz"
    data = (text * (offsets[-1] // len(text) + 1))[:offsets[-1]]
    cols = {}
    for i in range(4):
        cols[f"s{i}"] = pa.StringArray.from_buffers(rows, pa.py_buffer(offsets), pa.py_buffer(data))
    cols["n"] = int64s(rows)
    return pa.table(cols)


def serve(mb: int) -> int:
    import pyarrow as pa
    import pyarrow.flight as flight

    tables = {}

    class Server(flight.FlightServerBase):
        def do_get(self, context, ticket):
            spec = json.loads(ticket.ticket)
            key = (spec["kind"], mb)
            if key not in tables:
                tables[key] = build_table(spec["kind"], mb)
            table = tables[key]
            row_bytes = table.nbytes / table.num_rows
            per_batch = max(1, int(spec["batch_bytes"] / row_bytes))
            n, part = spec["parts"], spec["part"]
            start = table.num_rows * part // n
            end = table.num_rows * (part + 1) // n
            batches = table.slice(start, end - start).to_batches(max_chunksize=per_batch)
            options = pa.ipc.IpcWriteOptions(compression=spec["compression"])
            return flight.RecordBatchStream(pa.Table.from_batches(batches, table.schema), options=options)

    server = Server("grpc://127.0.0.1:0")
    print(json.dumps({"port": server.port}), flush=True)
    sys.stdin.read()  # until the bench closes our stdin
    server.shutdown()
    return 0


def write_tickets(table, directory: pathlib.Path, name: str, compression, batch_bytes: int, parts: int) -> list:
    """Writes each part of `table` as a file of the DoGet answer's gRPC messages (5-byte prefix, FlightData), which
    the C++ server sends as they are; the paths are the tickets."""
    import pyarrow as pa

    def field(number: int, payload) -> bytes:
        out, key, n = bytearray(), (number << 3) | 2, len(payload)
        for v in (key, n):
            while v >= 0x80:
                out.append((v & 0x7F) | 0x80)
                v >>= 7
            out.append(v)
        return bytes(out)

    row_bytes = table.nbytes / table.num_rows
    per_batch = max(1, int(batch_bytes / row_bytes))
    tickets = []
    for part in range(parts):
        start = table.num_rows * part // parts
        end = table.num_rows * (part + 1) // parts
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema, options=pa.ipc.IpcWriteOptions(compression=compression)) as w:
            for batch in table.slice(start, end - start).to_batches(max_chunksize=per_batch):
                w.write_batch(batch)
        path = directory / f"{name}-{part}.flight"
        with open(path, "wb") as out:
            for message in pa.ipc.MessageReader.open_stream(sink.getvalue()):
                header = message.metadata.to_pybytes()
                body = message.body
                size = len(field(2, header)) + len(header)
                if body is not None and body.size:
                    size += len(field(1000, body)) + body.size
                out.write(b"\0" + size.to_bytes(4, "big"))
                out.write(field(2, header))
                out.write(header)
                if body is not None and body.size:
                    out.write(field(1000, body))
                    out.write(body)
        tickets.append(str(path))
    return tickets


def memory_kb(key: str) -> int:
    """A figure of /proc/self/status; the peak (VmHWM) is this program's own, unlike ru_maxrss, which a child
    started by a large parent inherits."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def ticket_schema(ticket: bytes):
    """The schema of a result, from the first message of its file: asking the server for it would leave a cancelled
    stream still draining on the loopback while the timed fetch starts."""
    import pyarrow as pa

    with open(ticket.decode(), "rb") as f:
        prefix = f.read(5)
        data = prefix + f.read(int.from_bytes(prefix[1:], "big"))  # the first message only
    at = 5 + 1  # the gRPC prefix, then the key of field 2 (the IPC header)
    length = shift = 0
    while True:
        byte = data[at]
        at += 1
        length |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    header = data[at:at + length]
    header += b"\0" * (-len(header) % 8)
    return pa.ipc.read_schema(pa.py_buffer(b"\xff\xff\xff\xff" + len(header).to_bytes(4, "little") + header))


def open_readers(side: str, port: int, tickets: list):
    """The start time of a fetch and its readers: ours is one reader over all tickets (the schema, which pyarrow's
    client asks the server for, is outside the timing); pyarrow's is one reader per ticket, each asked for in turn."""
    import pyarrow as pa
    import pyarrow.flight as flight

    if side == "ours":
        sys.path.insert(0, str(ROOT / "tests" / "python"))
        import support

        sys.path[:0] = [str(support.MODULE_DIR), str(support.make_site(support.BUILD_DIR / "bench-site"))]

        hooks = support.load_testing()
        # Serialized outside the timing: pyarrow's first allocation sets up its allocator, which our fetch does not use.
        schema = ticket_schema(tickets[0]).serialize().to_pybytes()
        start = time.perf_counter()
        result = hooks.flight_from_tickets(f"http://127.0.0.1:{port}", schema, tickets)
        return start, [pa.RecordBatchReader.from_stream(result)]
    start = time.perf_counter()
    client = flight.connect(f"grpc://127.0.0.1:{port}")
    return start, (client.do_get(flight.Ticket(t)).to_reader() for t in tickets)


def fetch(side: str, port: int, tickets: list, mode: str) -> int:
    base = memory_kb("VmRSS")
    first = None
    kept = []
    rows = 0
    nbytes = 0
    start, readers = open_readers(side, port, tickets)
    per_row = None  # bytes per row, from the first batch, for the streaming runs (kept out of the timing)
    for reader in readers:
        if mode == "read_all":
            # read_all on both sides, as users call it: pyarrow's FlightStreamReader and the reader imported from our
            # C stream; the first batch is timed by the "first" runs.
            kept.append(reader.read_all())
            continue
        for batch in reader:
            if first is None:
                first = time.perf_counter() - start
                per_row = batch.nbytes / max(batch.num_rows, 1)
            rows += batch.num_rows
    elapsed = time.perf_counter() - start
    if mode == "read_all":
        rows = sum(t.num_rows for t in kept)
        nbytes = sum(t.nbytes for t in kept)
    else:
        nbytes = int(rows * (per_row or 0))
    peak = memory_kb("VmHWM")
    print(json.dumps({"seconds": elapsed, "first": first, "rows": rows, "bytes": nbytes,
                      "rss_mb": peak / 1024, "rss_growth_mb": (peak - base) / 1024}))
    return 0


def first_batch(side: str, port: int, tickets: list) -> float:
    """Seconds from the start of a fetch to its first record batch; the rest is dropped unread."""
    start, readers = open_readers(side, port, tickets)
    next(iter(readers)).read_next_batch()
    return time.perf_counter() - start


def read_bare(build: pathlib.Path, port: int, tickets: list) -> dict:
    """One run of bench_flight_bare over all tickets at once: {"seconds", "first", "bytes", "messages"}."""
    out = subprocess.run([str(build / "bench" / "bench_flight_bare"), str(port), *tickets], capture_output=True,
                         text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def run_child(*args) -> dict:
    env = dict(os.environ)
    env.setdefault("KAVELO_BUILD_DIR", str(ROOT / "build" / "bench"))
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, env=env, timeout=900)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--quick", action="store_true", help="one configuration per data kind")
    ap.add_argument("--repeat", type=int, default=1,
                    help="read_all and first-batch runs per side; the fastest counts (default 1)")
    ap.add_argument("--server", choices=["cpp", "pyarrow"], default="cpp", help="the Flight server (default cpp)")
    ap.add_argument("--kind", action="append", choices=["numeric", "strings"], help="only these data kinds")
    ap.add_argument("--codec", action="append", choices=["none", "zstd"], help="only these codecs")
    ap.add_argument("--batch", action="append", choices=["64KiB", "1MiB", "16MiB"], help="only these batch sizes")
    ap.add_argument("--ends", action="append", type=int, choices=[1, 8], help="only these endpoint counts")
    ap.add_argument("--bare", action="store_true", help="also read each result with bench_flight_bare")
    ap.add_argument("cmd", nargs="*")
    a = ap.parse_args()
    if a.cmd[:1] == ["serve"]:
        return serve(a.mb)
    if a.cmd[:1] == ["fetch"]:
        return fetch(a.cmd[1], int(a.cmd[2]), [t.encode() for t in json.loads(a.cmd[3])], a.cmd[4])
    if a.cmd[:1] == ["first"]:
        print(json.dumps({"first": first_batch(a.cmd[1], int(a.cmd[2]), [t.encode() for t in json.loads(a.cmd[3])])}))
        return 0

    build = pathlib.Path(os.environ.get("KAVELO_BUILD_DIR", ROOT / "build" / "bench"))
    if a.server == "cpp":
        command = [str(build / "bench" / "bench_flight_server")]
    else:
        command = [sys.executable, __file__, "--mb", str(a.mb), "serve"]
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = json.loads(server.stdout.readline())["port"]
    scratch = tempfile.TemporaryDirectory(prefix="kavelo-flight-bench-")
    tables = {}
    sizes = {"64KiB": 64 << 10, "1MiB": 1 << 20, "16MiB": 16 << 20}
    configs = [(kind, comp, size, parts) for kind in ("numeric", "strings") for comp in (None, "zstd")
               for size in sizes for parts in (1, 8)]
    if a.quick:
        configs = [("numeric", None, "1MiB", 8), ("strings", None, "1MiB", 8), ("numeric", "zstd", "1MiB", 8)]
    configs = [c for c in configs if (not a.kind or c[0] in a.kind) and (not a.codec or str(c[1]).lower() in a.codec)
               and (not a.batch or c[2] in a.batch) and (not a.ends or c[3] in a.ends)]
    server_name = "bench_flight_server" if a.server == "cpp" else "pyarrow's Flight server"
    print(f"{a.mb} MiB per result, pyarrow {__import__('pyarrow').__version__}, {server_name} on loopback, "
          f"best of {max(a.repeat, 1)}, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'data':8} {'codec':5} {'batch':6} {'ends':>4} | {'ours MB/s':>9} {'pyarrow':>9} {'ratio':>6} | "
          f"{'1st ours':>8} {'1st pa':>8} | {'RSS ours':>8} {'RSS pa':>8} {'stream ours':>11} {'stream pa':>9} | "
          + (f"{'bare GB/s':>9} | " if a.bare else "") + "load")
    try:
        for kind, comp, size, parts in configs:
            if a.server == "cpp":
                if kind not in tables:
                    tables.clear()
                    tables[kind] = build_table(kind, a.mb)
                for old in pathlib.Path(scratch.name).iterdir():
                    old.unlink()
                tickets = write_tickets(tables[kind], pathlib.Path(scratch.name), f"{kind}-{comp}-{size}-{parts}",
                                        comp, sizes[size], parts)
            else:
                tickets = [json.dumps({"kind": kind, "compression": comp, "batch_bytes": sizes[size], "part": i,
                                       "parts": parts}) for i in range(parts)]
            run_child("fetch", "pyarrow", str(port), json.dumps(tickets), "stream")  # the server loads every ticket
            fastest = lambda runs: min(runs, key=lambda r: r["seconds"])  # noqa: E731
            ours, theirs, bare, first_ours, first_pa = [], [], [], [], []
            for _ in range(max(a.repeat, 1)):  # interleaved, so that a slow spell of the machine hits both
                ours.append(run_child("fetch", "ours", str(port), json.dumps(tickets), "read_all"))
                theirs.append(run_child("fetch", "pyarrow", str(port), json.dumps(tickets), "read_all"))
                first_ours.append(run_child("first", "ours", str(port), json.dumps(tickets))["first"])
                first_pa.append(run_child("first", "pyarrow", str(port), json.dumps(tickets))["first"])
                if a.bare:
                    bare.append(read_bare(build, port, tickets))
            ours, theirs, first_ours, first_pa = fastest(ours), fastest(theirs), min(first_ours), min(first_pa)
            ours_stream = run_child("fetch", "ours", str(port), json.dumps(tickets), "stream")
            theirs_stream = run_child("fetch", "pyarrow", str(port), json.dumps(tickets), "stream")
            assert ours["rows"] == theirs["rows"], (ours, theirs)
            mbps = lambda r: r["bytes"] / r["seconds"] / 1e6  # noqa: E731
            print(f"{kind:8} {str(comp):5} {size:6} {parts:4} | {mbps(ours):9.0f} {mbps(theirs):9.0f} "
                  f"{mbps(ours) / mbps(theirs):5.2f}x | {first_ours * 1e3:6.1f}ms {first_pa * 1e3:6.1f}ms | "
                  f"{ours['rss_growth_mb']:6.0f}MB {theirs['rss_growth_mb']:6.0f}MB "
                  f"{ours_stream['rss_growth_mb']:9.0f}MB {theirs_stream['rss_growth_mb']:7.0f}MB | "
                  + (f"{max(r['bytes'] / r['seconds'] for r in bare) / 1e9:9.2f} | " if bare else "")
                  + f"{os.getloadavg()[0]:.2f}", flush=True)
    finally:
        server.stdin.close()
        server.wait(timeout=60)
        scratch.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
