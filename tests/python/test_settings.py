"""Process-wide settings read from the real environment of a child interpreter (bytes values included)."""

import os
import pwd
import subprocess
import sys
import textwrap

import pytest

import support

CODE = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {tests!r})
    import support
    t = support.load_testing()
    first = t.settings()
    os.environ["KAVELO_CLOUD_API_ADDR"] = "http://127.0.0.1:1"
    os.environ["KAVELO_CLOUD_DOMAIN"] = "changed.example"
    assert t.settings()[1:] == first[1:], "cached values must not follow the environment"
    print(repr(first))
""")


def settings_in_child(tmp_path, env):
    site = support.make_site(tmp_path / "site")
    base = {k.encode(): v.encode() for k, v in support.subprocess_env(site).items()
            if k not in ("HOME", "XDG_CONFIG_HOME")}
    base.update(env)
    out = subprocess.run([sys.executable, "-S", "-c", CODE.format(tests=str(support.ROOT / "tests" / "python"))],
                         env=base, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    return eval(out.stdout)


DB_HOME = pwd.getpwuid(os.getuid()).pw_dir.encode()


@pytest.mark.parametrize("env, want", [
    ({b"HOME": b"/home/u"},
     (b"/home/u/.config/kavelo_cloud", "auth.kavelo.cloud", "https://api.kavelo.cloud:443")),
    ({b"HOME": b"/home/u", b"XDG_CONFIG_HOME": b"/cfg", b"KAVELO_CLOUD_DOMAIN": b"ex.com"},
     (b"/cfg/kavelo_cloud", "auth.ex.com", "https://api.ex.com:443")),
    ({b"HOME": b"/home/u", b"XDG_CONFIG_HOME": b"cfg", b"KAVELO_CLOUD_API_DOMAIN_PREFIX": b"cp"},
     (b"/home/u/.config/kavelo_cloud", "auth.kavelo.cloud", "https://cp.kavelo.cloud:443")),
    ({b"HOME": b"", b"KAVELO_CLOUD_DOMAIN": b"ex\xff.com"},
     (DB_HOME + b"/.config/kavelo_cloud", "auth.kavelo.cloud", "https://api.kavelo.cloud:443")),
    ({b"KAVELO_CLOUD_CONFIG_DIR": b"/tmp/kc", b"KAVELO_CLOUD_API_ADDR": b"", b"KAVELO_CLOUD_DOMAIN": b"d.example"},
     (b"/tmp/kc", "auth.d.example", "")),
    ({b"HOME": b"/home/\xff", b"KAVELO_CLOUD_CONFIG_DIR": b"/tmp/\xff"},
     (b"/home/\xff/.config/kavelo_cloud", "auth.kavelo.cloud", "https://api.kavelo.cloud:443")),
], ids=["defaults", "domain-and-xdg", "relative-xdg-and-prefix", "empty-home-and-bad-domain",
        "override-and-empty-address", "raw-home-and-bad-override"])
def test_process_settings(tmp_path, env, want):
    assert settings_in_child(tmp_path, env) == want


def test_computed_from_an_injected_environment():
    hooks = support.load_testing()
    assert hooks.compute_settings({b"XDG_CONFIG_HOME": b"/cfg"}, None) == (
        "Unable to determine user's config directory", "auth.kavelo.cloud", "https://api.kavelo.cloud:443")
    assert hooks.compute_settings({b"KAVELO_CLOUD_CONFIG_DIR": b"/o"}, None)[0] == b"/o"
    assert hooks.compute_settings({b"HOME": b""}, b"/db")[0] == b"/db/.config/kavelo_cloud"
