"""`python -m fakes rest`: serves the fake and takes commands as JSON lines on stdin.

`python -m fakes rest --tls DIR` serves HTTPS with a fresh test CA written to DIR.
`python -m fakes proxy [--host NAME=ADDRESS ...]` serves a CONNECT-only forward proxy with the same commands (see
connect_proxy.py).
First output line: {"port": N} (with "ca": path under --tls). Commands, one answer line each:
  {"op": "script", "method": M, "path": P, "replies": [Reply fields...]}   -> {"ok": true}
  {"op": "requests"}                                                      -> {"requests": [...]}
  {"op": "events"}                                                        -> {"events": [...]}
  {"op": "wait_closed", "count": N, "timeout": S}                         -> {"ok": bool}
  {"op": "reset"}                                                         -> {"ok": true}
The server stops when stdin closes.
"""

import json
import sys

from .http1 import Reply
from .recording import serve_commands
from .rest import RestControlPlane
from .tls import make_certificates, server_context


def main(argv: list[str]) -> int:
    if argv[:1] == ["proxy"]:
        from .connect_proxy import main as proxy_main

        return proxy_main(argv[1:])
    if argv[:1] != ["rest"] or len(argv) not in (1, 3) or (len(argv) == 3 and argv[1] != "--tls"):
        print("usage: python -m fakes rest [--tls DIR]", file=sys.stderr)
        return 2
    hello = {}
    tls = None
    if len(argv) == 3:
        certs = make_certificates(argv[2])
        tls = server_context(certs["cert"], certs["key"])
        hello["ca"] = str(certs["ca"])
    server = RestControlPlane(tls=tls)
    hello["port"] = server.port
    sys.stdout.write(json.dumps(hello) + "\n")
    sys.stdout.flush()

    def script(cmd: dict) -> dict:
        server.script(cmd["method"], cmd["path"], *[Reply.from_json(r) for r in cmd["replies"]])
        return {"ok": True}

    serve_commands(server, {"script": script})
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
