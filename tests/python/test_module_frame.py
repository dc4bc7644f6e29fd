"""The module's names and the frame's own objects: exception types, TraceSpan and the frame functions."""

import sys
import threading

import pytest

CLASSES = [
    "AwsConnectionStatusModel", "ClientOptions", "ClusterDeploymentModel", "ComputeClusterNodeInfoModel",
    "ComputeClusterPublicInfoModel", "ComputeContextSpecs", "ComputeModel", "ComputeStatusModel",
    "ComputeTokenModel", "ComputeVersionsPy", "DBCPUArchitectureModel", "DBClusterModeModel", "DefaultComputeSpecs",
    "DeleteWorkspaceModel", "FileTypeModel", "FlightResult", "LogLevelModel", "ManifestModel", "OrganizationModel",
    "OrganizationSubscriptionStateModel", "OrganizationTierModel", "PlanFormatPy", "TraceSpan", "PyLineageContext",
    "PyNumWorkers", "PyQuerySettings", "PyShuffleOpts", "QueryCloudObserver", "QueryDetailPy", "QueryEngineModel",
    "QueryInfoPy", "QueryMetricPoller", "QueryModel", "QueryPlanTimingPy", "QueryPlansPy", "QueryStateTimingModel",
    "QueryStatusCodeModel", "QueryTypeModel", "QueryWithStateTimingAndResultModel", "ResultModel", "SchedulerClient",
    "StageStatsPy", "StatusModel", "TLSOptions", "TerminationModel", "TerminationReasonModel", "UserModel",
    "WorkspaceApiToken", "WorkspaceApiTokenWithNameModel", "WorkspaceAwsConnectionModel", "WorkspaceAwsStackModel",
    "WorkspaceClusterDefaultsModel", "WorkspaceDeploymentModel", "WorkspaceModel", "WorkspaceSetupUrlModel",
    "WorkspaceStateModel", "WorkspaceWithUrlModel", "ApiClient",
]
EXCEPTIONS = ["NotFoundError", "AuthLoadError", "EncodedKaveloError", "ComputeClusterMisspecified"]
FUNCTIONS = {
    "serialize_query_settings": "(*, engine, plan_dot, shuffle_opts, n_retries, n_workers, distributed_settings, "
                                "optimization_flags, flight_ttl, flight_maintain_order)",
    "flush_traces": "()",
    "py_is_token_expired": "(token, reject_tokens_expiring_in_less_than)",
    "kavelo_version": "()",
    "python_version": "()",
    "resolve_compute_context_specs": "(workspace_id, cpus=None, memory=None, cpu_architectures=None, "
                                     "instance_type=None, storage=None, big_instance_type=None, "
                                     "big_instance_multiplier=None, big_instance_storage=None, cluster_size=None)",
    "cli_main": "()",
}


def test_all_is_the_registration_order_over_existing_names(kc):
    order = CLASSES + EXCEPTIONS + list(FUNCTIONS)
    assert len(order) == 69
    present = [name for name in order if name in kc.__all__]
    assert kc.__all__ == present, "unknown names or names out of order"
    assert set(EXCEPTIONS + ["TraceSpan", "flush_traces", "kavelo_version", "python_version"]) <= set(kc.__all__)
    for name in kc.__all__:
        assert getattr(kc, name) is not None


def test_registered_classes_and_functions(kc):
    for name in kc.__all__:
        value = getattr(kc, name)
        if name in CLASSES:
            assert isinstance(value, type) and value.__name__ == name and value.__module__ == "builtins"
            assert value.__bases__ == (object,)
        elif name in FUNCTIONS:
            assert value.__name__ == name and value.__doc__ is None
            assert value.__text_signature__ == FUNCTIONS[name]
    with pytest.raises(AttributeError):
        kc.InstanceSpecsModel


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_types(kc, name):
    exc = getattr(kc, name)
    assert exc.__mro__ == (exc, Exception, BaseException, object)
    assert (exc.__module__, exc.__name__, exc.__qualname__, exc.__doc__) == ("kavelo_cloud", name, name, None)
    assert not issubclass(exc, (RuntimeError, ValueError))


def test_trace_span(kc):
    span = kc.TraceSpan(name="query")
    with span as bound:
        assert bound is span
    with pytest.raises(ZeroDivisionError):
        with kc.TraceSpan("x"):
            1 / 0
    assert span.__exit__() is False
    assert span.__exit__(None, exc_value=None, traceback=None) is False
    assert (kc.TraceSpan.__text_signature__, kc.TraceSpan.__doc__) == ("(name)", None)
    assert kc.TraceSpan.__enter__.__text_signature__ == "($self)"
    assert kc.TraceSpan.__exit__.__text_signature__ == "($self, exc_type=None, exc_value=None, traceback=None)"


@pytest.mark.parametrize("call, message", [
    (lambda kc: kc.TraceSpan(), "TraceSpan() missing 1 required positional argument: 'name'"),
    (lambda kc: kc.TraceSpan(1), "TraceSpan() argument 'name' must be str, not int"),
    (lambda kc: kc.TraceSpan(b"x"), "TraceSpan() argument 'name' must be str, not bytes"),
    (lambda kc: kc.TraceSpan("a", "b"), "TraceSpan() takes 1 positional arguments but 2 were given"),
    (lambda kc: kc.TraceSpan("a", name="b"), "TraceSpan() got multiple values for argument 'name'"),
    (lambda kc: kc.TraceSpan(title="a"), "TraceSpan() got an unexpected keyword argument 'title'"),
    (lambda kc: kc.TraceSpan("a").__exit__(1, 2, 3, 4),
     "TraceSpan.__exit__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda kc: kc.TraceSpan("a").__exit__(tb=None), "TraceSpan.__exit__() got an unexpected keyword argument 'tb'"),
])
def test_argument_errors(kc, call, message):
    with pytest.raises(TypeError) as info:
        call(kc)
    assert str(info.value) == message


def test_trace_span_is_bound_to_its_thread(kc):
    span = kc.TraceSpan("x")
    errors = []

    def use():
        for method in (span.__enter__, span.__exit__):
            try:
                method()
            except RuntimeError as e:
                errors.append(str(e))

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert errors == ["TraceSpan can only be used on the thread that created it"] * 2
    assert span.__enter__() is span


def test_frame_functions(kc):
    import support
    assert kc.flush_traces() is None
    assert kc.kavelo_version() == support.HOST_VERSION
    assert kc.python_version() == "{}.{}.{}".format(*sys.version_info[:3])
    with pytest.raises(TypeError):
        kc.kavelo_version(1)


def test_process_wide_cell_is_created_once_under_concurrent_first_use():
    import time

    import support
    hooks = support.load_testing()
    calls = []

    def factory():
        calls.append(threading.get_ident())
        time.sleep(0.05)  # releases the interpreter lock: the other threads arrive meanwhile and must wait
        return object()

    barrier = threading.Barrier(8)
    results = []

    def use():
        barrier.wait()
        results.append(hooks.shared_once(1, factory))

    threads = [threading.Thread(target=use) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert len(calls) == 1 and len(results) == 8
    assert all(r is results[0] for r in results)


def test_process_wide_cell_keeps_nothing_after_a_failed_creation():
    import support
    hooks = support.load_testing()

    def failing():
        raise OSError("refused")

    with pytest.raises(OSError):
        hooks.shared_once(0, failing)
    value = object()
    assert hooks.shared_once(0, lambda: value) is value
    assert hooks.shared_once(0, failing) is value
