"""Texts that hold NUL (or bytes that are not UTF-8) reach Python whole: dictionary keys, error messages and
keyword names are never cut at the first NUL."""

import pytest

import support

U = "67e55044-10b1-426f-9247-bb680e5fe0c8"


@pytest.fixture(scope="module")
def t():
    return support.load_testing()


def test_env_vars_keys_keep_their_whole_text(t):
    m = t.decode("ManifestModel", f'{{"id":"{U}","workspace_id":"{U}","name":"m","cluster_size":1,"mode":"Direct",'
                                  '"kavelo_version":"1.2.3","python_version":"3.11","log_level":"Debug",'
                                  '"env_vars":{"a\\u0000b":"x","a":"y","\\u0000":"z"}}')
    assert m.env_vars == {"a\x00b": "x", "a": "y", "\x00": "z"}


@pytest.mark.parametrize("cls, error", [
    ("LogLevelModel", "Invalid LogLevelSchema: '{}'. Expected one of {{'info','debug','trace'}}"),
    ("DBClusterModeModel", "Invalid DBClusterModeSchema: '{}'. Expected 'proxy' or 'direct'"),
    ("DBCPUArchitectureModel", "Invalid DBCPUArchitecture: '{}'. Expected 'x86_64' or 'arm64'"),
])
@pytest.mark.parametrize("text", ["a\x00b", "\x00", "debug\x00"])
def test_from_str_errors_carry_the_whole_text(kc, cls, error, text):
    with pytest.raises(ValueError) as e:
        getattr(kc, cls).from_str(text)
    assert str(e.value) == error.format(text)


@pytest.mark.parametrize("call, name", [
    (lambda kc, kw: kc.LogLevelModel.from_str(**kw), "from_str"),
    (lambda kc, kw: kc.TraceSpan(**kw), "TraceSpan"),
])
@pytest.mark.parametrize("keyword", ["s\x00zz", "name\x00", "s\x00", "\ud800"])
def test_keyword_names_are_compared_whole(kc, call, name, keyword):
    # "s" is from_str's parameter and "name" TraceSpan's: a name that only starts with one (up to a NUL) is
    # another name, and the error shows it whole.
    with pytest.raises(TypeError) as e:
        call(kc, {keyword: "debug"})
    assert str(e.value) == f"{name}() got an unexpected keyword argument '{keyword}'"


def test_errors_made_without_the_interpreter_keep_their_whole_text(t):
    with pytest.raises(ValueError) as e:
        t.raise_error("py_text", "ValueError: a\x00b")
    assert str(e.value) == "a\x00b"
    with pytest.raises(SystemError) as e:
        t.raise_error("py_text", b"odd \x00 caf\xe9")
    assert str(e.value) == "odd \x00 caf\ufffd"


def test_captured_exception_text_keeps_a_qualified_name_with_nul(t):
    class Odd(Exception):
        pass

    Odd.__qualname__ = "Odd\x00Name"
    assert t.error_text(Odd("x")) == "Odd\x00Name: x"


def test_unsupported_version_error_keeps_the_whole_version(tmp_path):
    site = support.make_site(tmp_path / "site", host_version="1.2")
    (site / "kavelo-1.2.dist-info" / "METADATA").write_text("Metadata-Version: 2.1\nName: kavelo\nVersion: 1.2\x00x\n")
    out = support.run_python("import kavelo_cloud", site)
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1].endswith(b"RuntimeError: Unsupported version of kavelo: 1.2\x00x")


def test_scheduler_setting_choices_report_the_whole_text(kc):
    with pytest.raises(ValueError) as e:
        kc.PyShuffleOpts.new("auto", "ipc\x00x", None)
    assert str(e.value) == "expected one of {'auto', 'ipc', 'parquet'}, got ipc\x00x"

