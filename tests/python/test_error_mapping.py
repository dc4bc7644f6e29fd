"""Each ApiError kind raised through the Python exception mapping."""

import pytest

import support

NOT_FOUND_EMPTY = '{\n  "message": "Status 404 Not Found with body: ",\n  "errors": {}\n}'
HINT = "\n\tLog in with `kc login` or set the environment variables.\n\tSee " \
       "https://docs.kavelo.cloud/cloud/authentication for more details."


@pytest.fixture(scope="module")
def hooks():
    return support.load_testing()


@pytest.mark.parametrize("kwargs, exc_name, message", [
    (dict(kind="status", status=404), "NotFoundError", NOT_FOUND_EMPTY),
    (dict(kind="status", status=409, text="busy"), ValueError,
     '{\n  "message": "Status 409 Conflict with body: busy",\n  "errors": {}\n}'),
    (dict(kind="status", status=401), ValueError,
     '{\n  "message": "Status 401 Unauthorized with body: ",\n  "errors": {}\n}'),
    (dict(kind="status", status=500, text="oops"), ValueError,
     '{\n  "message": "Status 500 Internal Server Error with body: oops",\n  "errors": {}\n}'),
    (dict(kind="http", text="http://127.0.0.1:1/x"), RuntimeError,
     "Error calling REST endpoint: error sending request for url (http://127.0.0.1:1/x)\n"
     "http://127.0.0.1:1/x\nConnection refused"),
    (dict(kind="middleware", text="no clone"), RuntimeError,
     "Error calling REST endpoint: unknown middleware error: no clone"),
    (dict(kind="auth_load", text="no credentials"), "AuthLoadError", "no credentials" + HINT),
    (dict(kind="compute", text="cpus must be positive"), "ComputeClusterMisspecified", "cpus must be positive"),
    (dict(kind="grpc_transport"), RuntimeError,
     "Error setting up gRPC connection, transport error\nHint: you may need to restart the query if this error "
     "persists"),
    (dict(kind="grpc", code=3, text="bad", details=b"ComputeError: x: y"), "EncodedKaveloError",
     "ComputeError: x: y"),
    (dict(kind="grpc", code=3, text="bad", details=b"no colon"), RuntimeError,
     "Error calling gRPC endpoint, Client specified an invalid argument, bad"),
    (dict(kind="grpc", code=3, text="bad", details=b"a:\xff"), RuntimeError,
     "Error calling gRPC endpoint, Client specified an invalid argument, bad"),
    (dict(kind="grpc", code=14, text="down", details=b"a:b"), RuntimeError,
     "Error calling gRPC endpoint, The service is currently unavailable, down"),
    (dict(kind="uuid", text="invalid length: found 3"), ValueError, "invalid length: found 3"),
    (dict(kind="other", text="outer"), ValueError, "outer"),
])
def test_kinds_map_to_their_exception(kc, hooks, kwargs, exc_name, message):
    exc_type = getattr(kc, exc_name) if isinstance(exc_name, str) else exc_name
    with pytest.raises(Exception) as info:
        hooks.raise_error(**kwargs)
    assert type(info.value) is exc_type
    assert info.value.args == (message,)


def test_module_exceptions_are_not_caught_as_builtin_errors(hooks):
    with pytest.raises(Exception) as info:
        try:
            hooks.raise_error("status", status=404)
        except (RuntimeError, ValueError):
            pytest.fail("NotFoundError caught as a builtin error")
    assert type(info.value).__name__ == "NotFoundError"


def test_carried_exception_comes_back_unchanged(hooks):
    def make():
        try:
            raise KeyError("inner")
        except KeyError as e:
            return e

    original = make()
    tb = original.__traceback__
    with pytest.raises(KeyError) as info:
        hooks.raise_error("py", exc=original)
    assert info.value is original
    assert info.value.__traceback__.tb_next is tb or info.value.__traceback__ is tb


def test_invalid_utf8_in_a_message_is_replaced_not_fatal(hooks):
    with pytest.raises(ValueError) as info:
        hooks.raise_error("other", text=b"caf\xe9!")
    assert info.value.args == ("caf\ufffd!",)


class Outer:
    class Inner(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("exc, text", [
    (KeyError("k"), "KeyError: 'k'"),
    (KeyboardInterrupt(), "KeyboardInterrupt: "),
    (Outer.Inner("x"), "Outer.Inner: x"),
    (BadStr(), "BadStr: <exception str() failed>"),
])
def test_captured_exception_text(hooks, exc, text):
    assert hooks.error_text(exc) == text
