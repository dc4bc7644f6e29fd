"""Sequential ApiClient calls that return a small record (the current user) against the same request made from
Python by hand: urllib3 on a pooled keep-alive connection plus json.loads. Both run in one child interpreter
against one local server that answers every request with the same canned record at once, so what is measured is
the client side of a call. Prints each side's time per call and the ratio (aim: ours at least 1.5x faster)."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "tests"))
import support  # noqa: E402
from fakes.identity_provider import mint  # noqa: E402

USER = json.dumps({"id": "0f6c7a86-3b7e-4f51-9d0e-4c1d2b3a4f50", "email": "ada@example.com", "first_name": "Ada",
                   "last_name": "Lovelace", "avatar_url": None,
                   "default_workspace_id": "6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20", "newsletter_updates": False,
                   "personal_emails": True}).encode()

# One thread, epoll, keep-alive: answers each request head with the canned record.
SERVER = r"""
import selectors, socket, sys
body = sys.stdin.buffer.readline().rstrip(b"\n")
answer = (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n" % len(body)) + body
sel = selectors.DefaultSelector()
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
listener.setblocking(False)
sel.register(listener, selectors.EVENT_READ)
buffers = {}
print(listener.getsockname()[1], flush=True)
while True:
    for key, _ in sel.select():
        sock = key.fileobj
        if sock is listener:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sel.register(conn, selectors.EVENT_READ)
            buffers[conn] = b""
            continue
        data = sock.recv(65536)
        if not data:
            sel.unregister(sock); sock.close(); buffers.pop(sock, None)
            continue
        buf = buffers[sock] + data
        n = buf.count(b"\r\n\r\n")
        buffers[sock] = buf[buf.rfind(b"\r\n\r\n") + 4:] if n else buf
        if n:
            sock.sendall(answer * n)
"""

CLIENT = r"""
import json, statistics, sys, time
import urllib3
import kavelo_cloud as kc

url, token, calls, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
client = kc.ApiClient()
pool = urllib3.PoolManager(maxsize=1)
headers = {"authorization": f"Bearer {token}", "accept": "application/json"}

def ours():
    return client.get_user().email

def by_hand():
    r = pool.request("GET", url + "/api/v1/user/me", headers=headers)
    if r.status != 200:
        raise RuntimeError(r.status)
    return json.loads(r.data)["email"]

assert ours() == by_hand() == "ada@example.com"
times = {"ours": [], "urllib3": []}
for _ in range(rounds):
    for name, fn in (("ours", ours), ("urllib3", by_hand)):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        times[name].append((time.perf_counter() - start) / calls * 1e6)
print(json.dumps({k: statistics.median(v) for k, v in times.items()}))
"""


def main() -> int:
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        server.stdin.write(USER + b"\n")
        server.stdin.flush()
        port = int(server.stdout.readline())
        url = f"http://127.0.0.1:{port}"
        token = mint(3600)
        site = support.make_site(support.BUILD_DIR / "bench-site")
        with tempfile.TemporaryDirectory() as config:
            env = support.subprocess_env(site)
            env.update(KAVELO_CLOUD_API_ADDR=url, KAVELO_CLOUD_ACCESS_TOKEN=token, KAVELO_CLOUD_CONFIG_DIR=config)
            out = subprocess.run([sys.executable, "-c", CLIENT, url, token, "2000", "7"], env=env,
                                 capture_output=True, text=True, check=True)
    finally:
        server.kill()
        server.wait()
    per_call = json.loads(out.stdout)
    print(f"ApiClient.get_user             {per_call['ours']:8.1f} us/call")
    print(f"urllib3 + json.loads by hand   {per_call['urllib3']:8.1f} us/call")
    print(f"ratio (by hand / ours)         {per_call['urllib3'] / per_call['ours']:8.2f}x  (aim >= 1.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
