"""Importing the module in child interpreters: the trace-export warning, re-import and the version probe."""

import os
import textwrap

import pytest

import support

WARNING = (b"kavelo_cloud: OTLP_ENDPOINT is set but this build has tracing compiled out "
           b"(rebuild with `-DKAVELO_TRACE_EXPORT=ON`)\n")


def test_module_imports(kc):
    assert kc.__name__ == "kavelo_cloud"
    assert kc.__doc__ == ""


@pytest.mark.parametrize("value, warns", [(None, False), (b"", False), (b"x", True), (b"\xff\xfe", True)])
def test_trace_export_warning_goes_to_fd_2(tmp_path, value, warns):
    site = support.make_site(tmp_path / "site")
    env = {} if value is None else {b"OTLP_ENDPOINT": value}
    # sys.stderr is replaced: the warning must bypass it and reach file descriptor 2.
    code = "import io, sys; sys.stderr = io.StringIO(); import kavelo_cloud; print(sys.stderr.getvalue() == '')"
    out = support.run_python(code, site, env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"True\n"
    assert out.stderr == (WARNING if warns else b"")


def test_reimport_warns_again_reuses_types_and_does_not_probe_again(tmp_path):
    site = support.make_site(tmp_path / "site")
    code = textwrap.dedent(f"""
        import importlib, shutil, sys
        import kavelo_cloud as first
        # With the host library's metadata gone a new probe would fail: the re-import must not probe.
        shutil.rmtree({str(site / "kavelo-1.20.0.dist-info")!r})
        importlib.invalidate_caches()
        del sys.modules["kavelo_cloud"]
        import kavelo_cloud as second
        assert second is not first
        assert second.__all__ == first.__all__
        for name in first.__all__:
            if isinstance(getattr(first, name), type):
                assert getattr(second, name) is getattr(first, name), name
        assert second.kavelo_version() == "1.20.0"
        assert "kv_version" not in dir(sys.modules["__main__"]) and "version" not in dir(sys.modules["__main__"])
        print("ok")
    """)
    out = support.run_python(code, site, {"OTLP_ENDPOINT": "http://127.0.0.1:4317"})
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"ok\n"
    assert out.stderr == WARNING * 2


@pytest.mark.parametrize("host, client, error", [
    ("1.0.0.post1", None, "RuntimeError: Unsupported version of kavelo: 1.0.0.post1"),
    ("1.2", None, "RuntimeError: Unsupported version of kavelo: 1.2"),
    ("bad", "also-bad", "RuntimeError: Unsupported version of kavelo: bad"),
    ("1.20.0", "1.0", "RuntimeError: Unsupported version of kavelo_cloud: 1.0"),
    (None, None, "PackageNotFoundError: No package metadata was found for kavelo"),
    ("1.20.0", "", "PackageNotFoundError: No package metadata was found for kavelo_cloud"),
])
def test_probe_failures_fail_the_import(tmp_path, host, client, error):
    site = support.make_site(tmp_path / "site", host_version=host, client=client)
    out = support.run_python("import kavelo_cloud", site)
    assert out.returncode == 1
    assert out.stderr.decode().splitlines()[-1].endswith(error)


def test_failed_probe_is_retried_by_the_next_import(tmp_path):
    site = support.make_site(tmp_path / "site", client="")
    code = textwrap.dedent(f"""
        import importlib, importlib.metadata, sys
        sys.path.insert(0, {str(support.MODULE_DIR)!r})
        try:
            import kavelo_cloud
        except importlib.metadata.PackageNotFoundError as e:
            print("first:", e)
        sys.path.insert(0, {str(tmp_path / "later")!r})
        import support
        support.write_dist(__import__("pathlib").Path({str(tmp_path / "later")!r}), "kavelo_cloud", "2.0.0rc3")
        importlib.invalidate_caches()
        import kavelo_cloud
        print("second:", kavelo_cloud.kavelo_version(), len(kavelo_cloud.__all__) > 0)
    """)
    out = support.run_python(code, site, {"PYTHONPATH": os.pathsep.join(
        [str(support.MODULE_DIR), str(site), str(support.ROOT / "tests" / "python")])})
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"first: No package metadata was found for kavelo_cloud\nsecond: 1.20.0 True\n"


@pytest.mark.parametrize("host", ["1.20.0", "1.20.0rc1", "01.020.0b2"])
def test_kavelo_version_is_the_parsed_host_version(tmp_path, host):
    site = support.make_site(tmp_path / "site", host_version=host)
    out = support.run_python("import kavelo_cloud; print(kavelo_cloud.kavelo_version())", site)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().strip() == {"01.020.0b2": "1.20.0b2"}.get(host, host)


def test_libcurl_is_loaded_by_the_first_request_not_by_the_import(tmp_path):
    # The import (and so every start of `kc`) leaves the HTTP library and the thirty libraries it pulls in unloaded.
    site = support.make_site(tmp_path / "site")
    code = textwrap.dedent("""
        import pathlib, socket, sys
        from rest_support import load_rest_testing

        def curl_mapped():
            return "libcurl" in pathlib.Path("/proc/self/maps").read_text()

        hooks = load_rest_testing()
        print("after import:", curl_mapped())
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            hooks.rest_call(f"http://127.0.0.1:{port}", "GET", "/x", retry_ms=1)
        except RuntimeError as e:
            print("request:", str(e).split(":")[0])
        print("after request:", curl_mapped())
    """)
    out = support.run_python(code, site, {"PYTHONPATH": os.pathsep.join(
        [str(support.MODULE_DIR), str(site), str(support.ROOT / "tests" / "python")])})
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"after import: False\nrequest: Error calling REST endpoint\nafter request: True\n"
