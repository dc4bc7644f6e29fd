"""The service's identity provider: the OpenID Connect token endpoint (password, refresh-token and device-code
grants) and the device-authorization endpoint, over the HTTP/1.1 core of `http1`.

Tokens are unsigned JWTs whose `exp` is now plus a chosen lifetime. Refresh tokens are single use: a renewal
rotates them. Every request is recorded raw (form bodies as sent).

    python -m fakes.identity_provider

prints {"port": N} and takes JSON lines on stdin, one answer line each:
  {"op": "config", <any of the IdentityProvider settings>}    -> {"ok": true}
  {"op": "requests"}                                          -> {"requests": [...]}
  {"op": "mint", "ttl": seconds}                              -> {"token": "..."}
  {"op": "issue_pair", "access_ttl": s, "refresh_ttl": s}     -> {"access_token", "refresh_token"}
"""

from __future__ import annotations

import base64
import json
import secrets
import sys
import threading
import time
import urllib.parse

from .http1 import HttpServer, RecordedRequest, Reply

TOKEN_PATH = "/realms/Kavelo/protocol/openid-connect/token"
DEVICE_PATH = "/realms/Kavelo/protocol/openid-connect/auth/device"
CLIENT_ID = "NtuaopNcuia"
SERVICE_ACCOUNT_DOMAIN = "serviceaccount.kavelo.cloud"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def mint(ttl: float, **claims) -> str:
    """An unsigned JWT expiring `ttl` seconds from now."""
    payload = {"exp": int(time.time() + ttl), "iat": int(time.time()), "jti": secrets.token_hex(8), **claims}
    return ".".join([b64url(b'{"alg":"none","typ":"JWT"}'), b64url(json.dumps(payload).encode()), ""])


def oauth_error(status: int, code: str) -> Reply:
    return Reply.json(status, json.dumps({"error": code, "error_description": code.replace("_", " ")}))


class IdentityProvider:
    def __init__(self, tls=None):
        self.lock = threading.Lock()
        self.accounts: dict[str, str] = {}  # service-account client id -> secret
        self.access_ttl = 300.0
        self.refresh_ttl = 1800.0
        self.interval = 5
        self.expires_in = 600
        self.approve_after = 0  # pending answers before the device grant succeeds
        self.deny = False
        self.slow_down_polls: set[int] = set()  # poll numbers (1-based) answered with slow_down
        self.refresh_delay = 0.0  # seconds a refresh grant's answer takes, its refresh token spent at once
        self.refresh_tokens: set[str] = set()  # valid, unused
        self.devices: dict[str, dict] = {}
        self.server = HttpServer(self.handle, tls=tls)

    def configure(self, settings: dict) -> None:
        with self.lock:
            for key, value in settings.items():
                if key == "slow_down_polls":
                    value = set(value)
                if not hasattr(self, key) or key in ("lock", "server", "devices", "refresh_tokens"):
                    raise KeyError(key)
                setattr(self, key, value)

    def issue_pair(self, access_ttl: float | None = None, refresh_ttl: float | None = None) -> dict:
        with self.lock:
            pair = {"access_token": mint(self.access_ttl if access_ttl is None else access_ttl),
                    "refresh_token": mint(self.refresh_ttl if refresh_ttl is None else refresh_ttl, typ="Refresh")}
            self.refresh_tokens.add(pair["refresh_token"])
        return pair

    def handle(self, request: RecordedRequest) -> Reply:
        if request.method != "POST" or request.path not in (TOKEN_PATH, DEVICE_PATH):
            return Reply.json(404, json.dumps({"error": "not_found"}))
        if (request.header("content-type") or "").split(";")[0] != "application/x-www-form-urlencoded":
            return oauth_error(400, "invalid_request")
        form = dict(urllib.parse.parse_qsl(request.body.decode(), keep_blank_values=True))
        if form.get("client_id") != CLIENT_ID:
            return oauth_error(401, "unauthorized_client")
        if request.path == DEVICE_PATH:
            return self._device(form)
        grant = form.get("grant_type")
        if grant == "password":
            return self._password(form)
        if grant == "refresh_token":
            return self._refresh(form)
        if grant == DEVICE_GRANT:
            return self._poll(form)
        return oauth_error(400, "unsupported_grant_type")

    def _device(self, form: dict) -> Reply:
        if form.get("audience") != "account":
            return oauth_error(400, "invalid_request")
        code, user_code = secrets.token_urlsafe(16), secrets.token_hex(4).upper()
        with self.lock:
            self.devices[code] = {"polls": 0, "deadline": time.monotonic() + self.expires_in, "done": False}
            body = {"device_code": code, "user_code": user_code,
                    "verification_uri": "https://auth.localhost/device",
                    "verification_uri_complete": f"https://auth.localhost/device?user_code={user_code}",
                    "expires_in": self.expires_in, "interval": self.interval}
        return Reply.json(200, json.dumps(body))

    def _password(self, form: dict) -> Reply:
        user, _, domain = form.get("username", "").partition("@")
        with self.lock:
            known = domain == SERVICE_ACCOUNT_DOMAIN and self.accounts.get(user) == form.get("password")
        if not known:
            return oauth_error(401, "invalid_grant")
        return Reply.json(200, json.dumps({"access_token": mint(self.access_ttl), "token_type": "Bearer"}))

    def _refresh(self, form: dict) -> Reply:
        token = form.get("refresh_token", "")
        with self.lock:
            if token not in self.refresh_tokens:
                return oauth_error(400, "invalid_grant")
            self.refresh_tokens.discard(token)
            delay = self.refresh_delay
        time.sleep(delay)
        return Reply.json(200, json.dumps({**self.issue_pair(), "token_type": "Bearer"}))

    def _poll(self, form: dict) -> Reply:
        with self.lock:
            device = self.devices.get(form.get("device_code", ""))
            if device is None or device["done"]:
                return oauth_error(400, "invalid_grant")
            device["polls"] += 1
            if time.monotonic() >= device["deadline"]:
                return oauth_error(400, "expired_token")
            if self.deny:
                return oauth_error(400, "access_denied")
            if device["polls"] in self.slow_down_polls:
                return oauth_error(400, "slow_down")
            if device["polls"] <= self.approve_after:
                return oauth_error(400, "authorization_pending")
            device["done"] = True
        return Reply.json(200, json.dumps({**self.issue_pair(), "token_type": "Bearer"}))


def main() -> int:
    idp = IdentityProvider()
    out = sys.stdout
    out.write(json.dumps({"port": idp.server.port}) + "\n")
    out.flush()
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd.pop("op", None)
        if op == "config":
            idp.configure(cmd)
            answer = {"ok": True}
        elif op == "requests":
            with idp.server.lock:
                answer = {"requests": [r.to_json() for r in idp.server.requests]}
        elif op == "mint":
            answer = {"token": mint(cmd.get("ttl", 300))}
        elif op == "issue_pair":
            answer = idp.issue_pair(cmd.get("access_ttl"), cmd.get("refresh_ttl"))
        else:
            answer = {"error": f"unknown op {op!r}"}
        out.write(json.dumps(answer) + "\n")
        out.flush()
    idp.server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
