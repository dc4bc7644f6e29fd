"""The local fake service in the test process and a child interpreter that calls the built module against it."""

import json
import subprocess
import sys

import support

sys.path.insert(0, str(support.ROOT / "tests"))
from fakes.service import FakeService  # noqa: E402,F401


class Raised(Exception):
    """An exception raised in the child: its class name, message and notes."""

    def __init__(self, answer: dict):
        super().__init__(f"{answer['type']}: {answer['message']}")
        self.type = answer["type"]
        self.message = answer["message"]
        self.notes = answer["notes"]


class Worker:
    """A child interpreter importing the built module with `env` on top of a clean environment."""

    def __init__(self, env: dict, site, stderr=None):
        full = support.subprocess_env(site)
        full.update(env)
        full["BROWSER"] = "true"  # the device login opens no real browser
        self.proc = subprocess.Popen([sys.executable, str(support.ROOT / "tests/python/api_worker.py")], env=full,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True)

    def _send(self, code: str, mode: str) -> dict:
        self.proc.stdin.write(json.dumps({"code": code, "mode": mode}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the worker ended (status {self.proc.wait()})")
        return json.loads(line)

    def eval(self, code: str):
        """The described value, or Raised."""
        answer = self._send(code, "eval")
        if not answer["ok"]:
            raise Raised(answer)
        return answer["value"]

    def exec(self, code: str) -> None:
        answer = self._send(code, "exec")
        if not answer["ok"]:
            raise Raised(answer)

    def raised(self, code: str) -> Raised:
        """The exception the expression raises (fails when it raises none)."""
        answer = self._send(code, "eval")
        assert not answer["ok"], f"{code} returned {answer['value']!r}"
        return Raised(answer)

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
