"""A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost (openssl CLI)."""

from __future__ import annotations

import pathlib
import ssl
import subprocess


def make_certificates(directory: pathlib.Path, names: tuple[str, ...] = ()) -> dict[str, pathlib.Path]:
    """Writes ca.pem, server.pem and server.key into `directory`; returns their paths. The server certificate
    names 127.0.0.1 and localhost, or only the DNS `names` when given."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    paths = {name: d / f"{name}" for name in ("ca.pem", "ca.key", "server.pem", "server.key", "server.csr")}
    ext = d / "server.ext"
    ext.write_text(f"subjectAltName={san(names)}\nbasicConstraints=CA:FALSE\n")

    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kavelo test CA",
        "-keyout", str(paths["ca.key"]), "-out", str(paths["ca.pem"]))
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", str(paths["server.key"]), "-out", str(paths["server.csr"]))
    run("x509", "-req", "-in", str(paths["server.csr"]), "-CA", str(paths["ca.pem"]), "-CAkey", str(paths["ca.key"]),
        "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(paths["server.pem"]))
    return {"ca": paths["ca.pem"], "cert": paths["server.pem"], "key": paths["server.key"]}


def san(names: tuple[str, ...]) -> str:
    return ",".join(f"DNS:{n}" for n in names) if names else "IP:127.0.0.1,DNS:localhost"


def make_self_signed(directory: pathlib.Path, names: tuple[str, ...] = ()) -> dict[str, pathlib.Path]:
    """A self-signed server certificate (no CA) in `directory`: self.pem and self.key."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    cert, key = d / "self.pem", d / "self.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=self",
                    "-addext", f"subjectAltName={san(names)}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return {"cert": cert, "key": key}


def server_context(cert: pathlib.Path, key: pathlib.Path) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx
