"""The fake compute cluster (tests/fakes/scheduler.py) and the CONNECT proxy fake as context managers, and Protocol
Buffers field writers."""

import json
import pathlib
import subprocess
import sys

FAKE = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "scheduler.py"


def varint(n: int) -> bytes:
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number: int, payload) -> bytes:
    """A varint field for an int, a length-delimited one for bytes."""
    if isinstance(payload, int):
        return varint(number << 3) + varint(payload)
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def query_id(u) -> bytes:
    return field(1, str(u).encode())


class FakeChild:
    """A fake in a child process: its first output line says hello (JSON), then one JSON answer per command."""

    def __init__(self, argv: list, cwd=None):
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.hello = json.loads(self.proc.stdout.readline())
        self.port = self.hello["port"]

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def reset(self):
        self.command(op="reset")

    def kill(self):
        """Ends the fake at once, as a crash would: its connections drop and its ports refuse."""
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FakeCluster(FakeChild):
    def __init__(self, *args: str):
        super().__init__([sys.executable, str(FAKE), *args])
        self.observatory_port = self.hello["observatory_port"]

    def script(self, method: str, *answers):
        return self.command(op="script", method=method, answers=list(answers))

    def observatory(self, *answers):
        return self.command(op="observatory", answers=list(answers))

    def requests(self, method: str | None = None):
        reqs = self.command(op="requests")["requests"]
        return [r for r in reqs if method is None or r["method"] == method]


def metadata(request, key):
    return [v for k, v in request["metadata"] if k == key]


class FakeProxy(FakeChild):
    """The CONNECT proxy fake (tests/fakes/connect_proxy.py) in a child process; `hosts` maps names only it can
    resolve to addresses."""

    def __init__(self, hosts: dict[str, str] | None = None):
        args = [a for name, address in (hosts or {}).items() for a in ("--host", f"{name}={address}")]
        super().__init__([sys.executable, "-m", "fakes", "proxy", *args], cwd=FAKE.parents[1])
        self.address = f"127.0.0.1:{self.port}"

    def answer(self, mode: str, **options):
        """How later CONNECTs are answered (see connect_proxy.py)."""
        return self.command(op="answer", mode=mode, **options)

    def requests(self):
        return self.command(op="requests")["requests"]
