"""The authentication pieces of the Python surface: py_is_token_expired and ComputeContextSpecs."""

import base64
import datetime
import json
import time

import pytest

import support


def token(payload, signature="c2ln"):
    body = base64.urlsafe_b64encode(json.dumps(payload).encode()).rstrip(b"=").decode()
    return f"eyJhbGciOiJub25lIn0.{body}.{signature}"


def expiring_in(seconds):
    return token({"exp": int(time.time()) + seconds, "sub": "u"})


def test_token_expiry_signature(kc):
    assert kc.py_is_token_expired.__text_signature__ == "(token, reject_tokens_expiring_in_less_than)"
    assert kc.py_is_token_expired.__name__ == "py_is_token_expired"
    assert "py_is_token_expired" in kc.__all__


# Tokens are made when the case runs (seconds from now), so a slow run does not age them.
@pytest.mark.parametrize(
    "expires_in, signature, buffer, expired",
    [
        (3600, "c2ln", None, False),
        (-5, "c2ln", None, True),
        (3600, "c2ln", datetime.timedelta(hours=2), True),
        (30, "c2ln", datetime.timedelta(seconds=10), False),
        (-2, "c2ln", datetime.timedelta(seconds=0), True),
        (60, "c2ln", datetime.timedelta(milliseconds=900), False),
        (3600, "%%%garbage%%%", None, False),
    ],
)
def test_token_expiry_results(kc, expires_in, signature, buffer, expired):
    tok = token({"exp": int(time.time()) + expires_in, "sub": "u"}, signature=signature)
    assert kc.py_is_token_expired(tok, buffer) is expired
    assert kc.py_is_token_expired(token=tok, reject_tokens_expiring_in_less_than=buffer) is expired


def test_zero_and_sub_second_buffers_equal_none(kc):
    # exp = now: not expired without a buffer; 900 ms counts as 0 s.
    tok = token({"exp": int(time.time()) + 2})
    results = {kc.py_is_token_expired(tok, b) for b in (None, datetime.timedelta(0), datetime.timedelta(milliseconds=900))}
    assert results == {False}


@pytest.mark.parametrize(
    "tok",
    ["no-dot", "a.", "a.eyJleHAiOjF9=.s", "a.ab+c.s", token({"exp": 1.5}), token({"exp": "1"}), token({"sub": 1})],
)
def test_malformed_tokens_raise_value_error(kc, tok):
    with pytest.raises(ValueError, match=r"^Failed to parse JWT Token$"):
        kc.py_is_token_expired(tok, None)


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        ((b"bytes", None), {}, TypeError),
        ((None, None), {}, TypeError),
        ((expiring_in(60), 5), {}, TypeError),
        ((expiring_in(60), "1s"), {}, TypeError),
        ((expiring_in(60), datetime.timedelta(seconds=-1)), {}, ValueError),
        ((expiring_in(60),), {}, TypeError),
        ((), {"token": expiring_in(60)}, TypeError),
        ((expiring_in(60), None, None), {}, TypeError),
        ((expiring_in(60), None), {"token": "x"}, TypeError),
    ],
)
def test_token_expiry_argument_errors(kc, args, kwargs, exc):
    with pytest.raises(exc):
        kc.py_is_token_expired(*args, **kwargs)


def test_token_expiry_type_errors_name_the_argument(kc):
    with pytest.raises(TypeError, match="'token'"):
        kc.py_is_token_expired(1, None)
    with pytest.raises(TypeError, match="'reject_tokens_expiring_in_less_than'"):
        kc.py_is_token_expired("a.b", 3)


FIELDS = [
    "cpus",
    "memory",
    "cpu_architectures",
    "instance_type",
    "big_instance_type",
    "big_instance_multiplier",
    "storage",
    "big_instance_storage",
    "cluster_size",
]


def test_compute_context_specs_defaults(kc):
    specs = kc.ComputeContextSpecs(cluster_size=1)
    assert [getattr(specs, f) for f in FIELDS] == [None] * 8 + [1]
    assert kc.ComputeContextSpecs.__text_signature__ == (
        "(*, cpus=None, memory=None, cpu_architectures=None, instance_type=None, big_instance_type=None, "
        "big_instance_multiplier=None, storage=None, big_instance_storage=None, cluster_size)"
    )
    assert kc.ComputeContextSpecs.__name__ == "ComputeContextSpecs"
    assert kc.ComputeContextSpecs.__module__ == "builtins"


def test_compute_context_specs_values_are_kept(kc):
    arch = kc.DBCPUArchitectureModel
    specs = kc.ComputeContextSpecs(
        cpus=4,
        memory=16,
        cpu_architectures=(arch.Arm64, arch.X86_64),
        instance_type="m5.large",
        big_instance_type="m5.4xlarge",
        big_instance_multiplier=2,
        storage=0,
        big_instance_storage=4294967295,
        cluster_size=3,
    )
    assert [getattr(specs, f) for f in FIELDS] == [
        4,
        16,
        [arch.Arm64, arch.X86_64],
        "m5.large",
        "m5.4xlarge",
        2,
        0,
        4294967295,
        3,
    ]
    first, second = specs.cpu_architectures, specs.cpu_architectures
    assert first is not second
    first.append(arch.X86_64)
    assert specs.cpu_architectures == [arch.Arm64, arch.X86_64]
    assert kc.ComputeContextSpecs(cpu_architectures=[], cluster_size=1).cpu_architectures == []


@pytest.mark.parametrize(
    "args, kwargs, exc, note",
    [
        ((), {}, TypeError, None),
        ((1,), {}, TypeError, None),
        ((), {"cluster_size": None}, TypeError, "cluster_size"),
        ((), {"cluster_size": 1, "cores": 2}, TypeError, None),
        ((), {"cluster_size": 1.0}, TypeError, "cluster_size"),
        ((), {"cluster_size": -1}, OverflowError, "cluster_size"),
        ((), {"cluster_size": 1, "cpus": -1}, OverflowError, "cpus"),
        ((), {"cluster_size": 1, "storage": 4294967296}, OverflowError, "storage"),
        ((), {"cluster_size": 1, "memory": "16"}, TypeError, "memory"),
        ((), {"cluster_size": 1, "instance_type": 5}, TypeError, "instance_type"),
        ((), {"cluster_size": 1, "cpu_architectures": "X86_64"}, TypeError, "cpu_architectures"),
        ((), {"cluster_size": 1, "cpu_architectures": 3}, TypeError, "cpu_architectures"),
    ],
)
def test_compute_context_specs_refusals(kc, args, kwargs, exc, note):
    with pytest.raises(exc) as info:
        kc.ComputeContextSpecs(*args, **kwargs)
    if note:
        assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])


def test_compute_context_specs_refuses_foreign_architecture_items(kc):
    with pytest.raises(TypeError):
        kc.ComputeContextSpecs(cpu_architectures=[kc.DBCPUArchitectureModel.X86_64, 0], cluster_size=1)


def test_compute_context_specs_is_read_only(kc):
    specs = kc.ComputeContextSpecs(cpus=1, cluster_size=1)
    for field in FIELDS:
        with pytest.raises(AttributeError):
            setattr(specs, field, 2)
        with pytest.raises(AttributeError):
            delattr(specs, field)
    with pytest.raises(AttributeError):
        specs.other = 1


def test_value_error_made_by_an_operation_reaches_python_as_value_error():
    testing = support.load_testing()
    text = "Client Id and Secret must either both be set or none at all."
    with pytest.raises(ValueError, match=f"^{text}$"):
        testing.raise_error("py_text", "ValueError: " + text)
    with pytest.raises(SystemError):
        testing.raise_error("py_text", "something else")
