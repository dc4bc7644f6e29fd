"""Local stand-ins for the service's peers, speaking the wire protocols on 127.0.0.1.

`http1` is the HTTP/1.1 server core (raw recording, scripted replies, connection events); `rest` is the
control plane's REST API on top of it. Run `python -m fakes rest` for a line-based JSON control channel that
tests written in other languages drive over stdin/stdout. `identity_provider` is the identity provider's token
and device endpoints, `control_plane_grpc` the control plane's gRPC service, and `front` puts the REST and gRPC
fakes on one port; each runs as `python -m fakes.<name>`.
"""

from .http1 import HttpServer, RecordedRequest, Reply
from .rest import RestControlPlane

__all__ = ["HttpServer", "RecordedRequest", "Reply", "RestControlPlane"]
