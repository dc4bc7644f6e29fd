"""The control plane's REST API: routes answered by handlers, overridden per route by scripted replies.

Later additions register the real routes with `route()`; tests script individual answers with `script()`.
"""

from __future__ import annotations

import json
import re
from collections import deque
from typing import Callable

from .http1 import HttpServer, RecordedRequest, Reply

RouteHandler = Callable[[RecordedRequest, dict], Reply]


def error_body(message: str) -> str:
    return json.dumps({"message": message, "errors": {}})


class RestControlPlane(HttpServer):
    def __init__(self, tls=None):
        self._routes: list[tuple[str, re.Pattern, RouteHandler]] = []
        self._scripts: dict[tuple[str, str], deque[Reply]] = {}
        super().__init__(self._dispatch, tls=tls)

    def route(self, method: str, pattern: str, handler: RouteHandler) -> None:
        """`pattern` is a path with {name} placeholders for one segment each; the handler gets them as a dict."""
        parts = re.split(r"\{(\w+)\}", pattern)  # literal, name, literal, name, ...
        regex = "".join(re.escape(p) if i % 2 == 0 else f"(?P<{p}>[^/]+)" for i, p in enumerate(parts))
        regex = re.compile(f"^{regex}$")
        self._routes.append((method, regex, handler))

    def script(self, method: str, path: str, *replies: Reply) -> None:
        """Answers the next requests to exactly this method and path with these replies, in order."""
        with self.lock:
            self._scripts.setdefault((method, path), deque()).extend(replies)

    def reset(self) -> None:
        super().reset()
        with self.lock:
            self._scripts.clear()

    def _dispatch(self, request: RecordedRequest) -> Reply:
        with self.lock:
            queue = self._scripts.get((request.method, request.path))
            if queue:
                return queue.popleft()
        for method, regex, handler in self._routes:
            m = regex.match(request.path)
            if m and method == request.method:
                return handler(request, m.groupdict())
        return Reply.json(404, error_body(f"no route for {request.method} {request.path}"))
