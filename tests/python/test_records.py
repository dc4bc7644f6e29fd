"""The records and enumerations as Python sees them."""

import copy
import datetime
import pickle
import sys
import uuid
import warnings

import pytest

import support

U = "67e55044-10b1-426f-9247-bb680e5fe0c8"
T = "2024-05-01T14:00:00+02:00"


@pytest.fixture(scope="module")
def t():
    return support.load_testing()


def compute_json(**extra):
    fields = {
        "id": f'"{U.upper()}"', "user_id": f'"{U}"', "workspace_id": f'"{U}"', "cluster_size": "2",
        "gc_inactive_hours": "-1", "request_time": f'"{T}"', "mode": '"proxy"', "deployment_type": '"OnPrem"',
        "kavelo_version": '"1.20.0rc1"', "status": '"Failed"', "connection_status": '"Connected"',
        "log_level": '"Info"',
    }
    fields.update(extra)
    return "{" + ",".join(f'"{k}":{v}' for k, v in fields.items()) + "}"


WORKSPACE = (
    f'{{"id":"{U}","organization_id":"{U}","name":"w","description":"d","deployment":"Aws","creator_id":"{U}",'
    f'"status":"Active","idle_timeout_mins":30,"created_at":"{T}","updated_at":"{T}"}}'
)
ORG = (
    f'{{"id":"{U}","name":"o","description":"d","avatar_url":"","creator_id":"{U}","subscription_state":"Trial",'
    f'"tier":"FreeTier","created_at":"{T}","updated_at":"{T}"}}'
)


def test_enumeration_members_are_shared_and_compare_by_value(kc, t):
    ws = t.decode("WorkspaceModel", WORKSPACE)
    assert ws.status is kc.WorkspaceStateModel.Active
    assert ws.status is t.decode("WorkspaceModel", WORKSPACE).status
    active = kc.WorkspaceStateModel.Active
    assert active == 2 and 2 == active and active != 3
    assert kc.WorkspaceStateModel.Pending == True  # noqa: E712 - bool converts to 1
    assert active != 2.0
    assert active != "Active"
    assert kc.WorkspaceStateModel.Pending != kc.AwsConnectionStatusModel.Completed
    assert int(kc.AwsConnectionStatusModel.Completed) == 1 == kc.AwsConnectionStatusModel.Completed
    assert kc.AwsConnectionStatusModel.Failed == kc.AwsConnectionStatusModel.Failed
    with pytest.raises(TypeError):
        hash(active)
    with pytest.raises(TypeError):
        {active}  # noqa: B018
    with pytest.raises(TypeError):
        active < kc.WorkspaceStateModel.Deleted  # noqa: B015
    assert repr(active) == str(active) == "WorkspaceStateModel.Active"
    assert int(kc.ComputeStatusModel.Failed) == 7
    assert int(kc.TerminationReasonModel.Failed) == 2


def test_organization_enumerations_compare_by_identity(kc, t):
    org = t.decode("OrganizationModel", ORG)
    free = kc.OrganizationTierModel.FreeTier
    assert org.tier is free and org.tier == free
    assert free != 0 and int(free) == 0
    assert {free: 1}[org.tier] == 1
    assert hash(free) == hash(free)
    assert repr(kc.OrganizationSubscriptionStateModel.Trial) == "OrganizationSubscriptionStateModel.Trial"
    assert kc.OrganizationSubscriptionStateModel.__doc__.startswith("Superseded by [`OrganizationTierModel`].")
    assert org.avatar_url is None


def test_enumeration_classes_refuse_misuse(kc):
    cls = kc.WorkspaceStateModel
    assert [n for n in vars(cls) if not n.startswith("_")] == ["Uninitialized", "Pending", "Active", "Failed", "Deleted"]
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.Active = 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not hasattr(cls.Active, "name") and not hasattr(cls.Active, "value")
    assert cls.__module__ == "builtins" and cls.__doc__ is None
    assert kc.AwsConnectionStatusModel.__doc__ == "Where a workspace's AWS connection is in its lifecycle."


@pytest.mark.parametrize(
    "cls, text, member, default, error",
    [
        ("DBClusterModeModel", "proxy", "Proxy", "Direct", "Invalid DBClusterModeSchema: '{}'. Expected 'proxy' or 'direct'"),
        ("DBCPUArchitectureModel", "arm64", "Arm64", "X86_64", "Invalid DBCPUArchitecture: '{}'. Expected 'x86_64' or 'arm64'"),
        ("LogLevelModel", "debug", "Debug", "Info", "Invalid LogLevelSchema: '{}'. Expected one of {'info','debug','trace'}"),
    ],
)
def test_text_methods(kc, cls, text, member, default, error):
    enum = getattr(kc, cls)
    assert enum.from_str(text) is getattr(enum, member)
    assert enum.from_str(s=text) is getattr(enum, member)
    assert enum.from_str(None) is getattr(enum, default)
    assert getattr(enum, member).as_str() == text
    for m in [n for n in vars(enum) if not n.startswith("_") and n not in ("as_str", "from_str")]:
        assert enum.from_str(getattr(enum, m).as_str()) is getattr(enum, m)
    for bad in [member, " " + text, ""]:
        with pytest.raises(ValueError) as e:
            enum.from_str(bad)
        assert str(e.value) == error.replace("{}", bad, 1)
    with pytest.raises(TypeError):
        enum.from_str()
    with pytest.raises(TypeError, match="'s'"):
        enum.from_str(1)
    assert enum.from_str.__text_signature__ == "(s)"
    assert enum.as_str.__text_signature__ == "($self)"
    assert kc.DBCPUArchitectureModel.from_str("arm64") == 1
    assert int(kc.LogLevelModel.Info) == 2


def test_records_are_read_only_and_not_constructible(kc, t):
    ws = t.decode("WorkspaceModel", WORKSPACE)
    with pytest.raises(TypeError):
        kc.WorkspaceModel()
    with pytest.raises(AttributeError):
        ws.name = "x"
    with pytest.raises(AttributeError):
        del ws.name
    with pytest.raises(AttributeError):
        ws.other = 1
    with pytest.raises(TypeError):
        type("Sub", (kc.WorkspaceModel,), {})
    with pytest.raises(TypeError):
        copy.copy(ws)
    with pytest.raises(TypeError):
        pickle.dumps(ws)
    assert ws == ws and ws != t.decode("WorkspaceModel", WORKSPACE)
    assert kc.WorkspaceModel.__module__ == "builtins" and kc.WorkspaceModel.__doc__ is None
    assert kc.WorkspaceModel.id.__doc__ == "Workspace ID -> UUID v7"
    assert kc.WorkspaceModel.deployment.__doc__ is None
    assert kc.WorkspaceApiToken.__name__ == "WorkspaceApiToken"
    assert not hasattr(kc, "InstanceSpecsModel")


def test_attribute_sets_and_orders(kc):
    def attrs(cls):
        return [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor" and not n.startswith("__")]

    assert attrs(kc.WorkspaceAwsConnectionModel) == ["status", "console_url"]
    assert len(attrs(kc.ComputeModel)) == 25 and "connection_status" not in attrs(kc.ComputeModel)
    assert attrs(kc.ManifestModel)[3:9] == [
        "instance_type", "req_ram_gb", "req_cpu_cores", "cpu_architectures", "req_storage", "big_instance_type"]
    assert attrs(kc.WorkspaceSetupUrlModel) == [
        "full_setup_url", "barebones_setup_url", "full_template_url", "barebones_template_url"]
    assert attrs(kc.QueryWithStateTimingAndResultModel) == ["query", "state_timing", "result"]
    assert attrs(kc.WorkspaceWithUrlModel) == ["workspace", "full_url", "barebones_url"]


def test_values_convert_freshly_on_each_read(kc, t):
    c = t.decode("ComputeModel", compute_json(termination=f'["Failed","{T}",null]', cpu_architectures='["Arm64"]',
                                              compute_plane_version='"1.2.3-beta.1+build.5"'))
    assert isinstance(c.id, uuid.UUID) and str(c.id) == U
    assert c.id == c.id and c.id is not c.id
    when = c.request_time
    assert when == datetime.datetime(2024, 5, 1, 12, tzinfo=datetime.timezone.utc)
    assert when.tzinfo is datetime.timezone.utc
    assert c.termination is not c.termination
    assert c.termination.termination_reason is kc.TerminationReasonModel.Failed
    assert c.status is c.status is kc.ComputeStatusModel.Failed
    assert c.cpu_architectures == [kc.DBCPUArchitectureModel.Arm64] and c.cpu_architectures is not c.cpu_architectures
    assert c.kavelo_version == "1.20.0rc1" and c.compute_plane_version == "1.2.3-beta.1+build.5"
    assert c.mode is kc.DBClusterModeModel.Proxy and c.gc_inactive_hours == -1 and c.name is None
    m = t.decode("ManifestModel", f'{{"id":"{U}","workspace_id":"{U}","name":"m","cluster_size":1,"mode":"Direct",'
                                  '"kavelo_version":"1.2.3","python_version":"3.11","log_level":"Debug",'
                                  '"env_vars":{"A":"1","A":"2"}}')
    assert m.env_vars == {"A": "2"} and m.env_vars is not m.env_vars
    q = t.decode("QueryWithStateTimingAndResultModel",
                 f'{{"id":"{U}","workspace_id":"{U}","request_time":"{T}","status_code":"InProgress",'
                 f'"status_updated_at":"{T}","created_at":"{T}","updated_at":"{T}","latest_status":"Success",'
                 f'"latest_status_time":"{T}","result":[3,2,0,null,"Parquet",[]]}}')
    assert q.query is not q.query and q.query.status_code is kc.QueryStatusCodeModel.InProgress
    assert q.state_timing.last_known_state is kc.QueryStatusCodeModel.Canceled
    assert q.state_timing.last_known_status_time == datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    assert q.result.file_type_sink is kc.FileTypeModel.Parquet and q.result.errors == []
    assert kc.QueryModel.id.__doc__ == "Query ID"


def test_leap_second_reads_as_second_59_with_a_warning(t, monkeypatch):
    c = t.decode("ComputeModel", compute_json(request_time='"2016-12-31T23:59:60.25Z"'))
    with pytest.warns(UserWarning, match="ignored leap-second, `datetime` does not support leap-seconds"):
        when = c.request_time
    assert when == datetime.datetime(2016, 12, 31, 23, 59, 59, 250000, tzinfo=datetime.timezone.utc)
    # A warning turned into an error is reported as unraisable, and the value still comes.
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert c.request_time.second == 59
    assert len(seen) == 1 and isinstance(seen[0].exc_value, UserWarning)


def test_decoding_errors_carry_exact_texts(t):
    with pytest.raises(ValueError, match=r"^missing field `connection_status` at line 1 column \d+$"):
        t.decode("ComputeModel", compute_json().replace(',"connection_status":"Connected"', ""))
    with pytest.raises(ValueError, match=r"^trailing characters at line 1 column 30$"):
        t.decode("DeleteWorkspaceModel", '{"stack_name":"s","url":"u"} x')
    with pytest.raises(ValueError, match=r"^EOF while parsing a value at line 1 column 0$"):
        t.decode("WorkspaceModel", b"")
    assert t.decode("WorkspaceClusterDefaultsModel", " null ") is None


def test_instance_specs_variant_classes(kc, t):
    d = t.decode("WorkspaceClusterDefaultsModel", '{"instance_specs":{"specs":{"cpus":4,"ram_gb":16}},"cluster_size":1}')
    specs = d.instance_specs
    union = type(specs).__mro__[1]
    assert union.__name__ == "InstanceSpecsModel" and union.__module__ == "builtins"
    Specs, InstanceType = union.Specs, union.InstanceType
    assert type(specs) is Specs and isinstance(specs, union)
    assert Specs.__qualname__ == "InstanceSpecsModel.Specs" and InstanceType.__qualname__ == "InstanceSpecsModel.InstanceType"
    assert Specs.__match_args__ == ("cpus", "ram_gb", "cpu_architectures", "multiplier")
    assert InstanceType.__text_signature__ == "(standard, big)"
    assert Specs.__text_signature__ == "(cpus, ram_gb, cpu_architectures, multiplier)"
    assert (specs.cpus, specs.ram_gb, specs.cpu_architectures, specs.multiplier) == (
        4, 16, [kc.DBCPUArchitectureModel.X86_64], None)
    assert d.instance_specs is not d.instance_specs
    assert kc.WorkspaceClusterDefaultsModel.instance_specs.__doc__ == "Instance specifications"
    with pytest.raises(TypeError):
        union()

    it = InstanceType(standard="m5", big=None)
    match it:
        case InstanceType(standard, big):
            assert (standard, big) == ("m5", None)
    s = Specs(0, 4294967295, (kc.DBCPUArchitectureModel.Arm64,), None)
    assert s.cpu_architectures == [kc.DBCPUArchitectureModel.Arm64] and s.ram_gb == 4294967295
    assert Specs(1, 2, [], 3).multiplier == 3
    assert t.write_defaults(it, None, 1) == (
        '{"instance_specs":{"instance_type":{"standard":"m5","big":null}},"storage":null,"cluster_size":1}')
    assert t.write_defaults(Specs(8, 32, [kc.DBCPUArchitectureModel.X86_64], None), -1, 2) == (
        '{"instance_specs":{"specs":{"cpus":8,"ram_gb":32,"cpu_architectures":["X86_64"],"multiplier":null}},'
        '"storage":-1,"cluster_size":2}')

    with pytest.raises(TypeError, match="big"):
        InstanceType("m5")
    with pytest.raises(TypeError, match="standard"):
        InstanceType(1, None)
    with pytest.raises(TypeError, match="'cpu_architectures'.*str"):
        Specs(1, 2, "X86_64", None)
    with pytest.raises(TypeError, match="cpu_architectures"):
        Specs(1, 2, [1], None)
    with pytest.raises(TypeError, match="cpus"):
        Specs("1", 2, [], None)
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            Specs(bad, 2, [], None)
        with pytest.raises(OverflowError):
            Specs(1, 2, [], bad)


@pytest.mark.parametrize(
    "name, body, expected",
    [
        ("UserBodyArgs", f'{{"default_workspace_id":"{U.upper()}"}}',
         f'{{"first_name":null,"last_name":null,"default_workspace_id":"{U}","newsletter_updates":null,'
         '"personal_emails":null}'),
        ("WorkSpaceTokenBodyArgs", '{"name":"t"}', '{"name":"t","description":null}'),
        ("StartComputeClusterManifestArgs",
         '{"name":"m","python_version":{"major":3,"minor":12,"patch":1},"kavelo_version":"1.20.0"}',
         '{"name":"m","python_version":{"major":3,"minor":12,"patch":1},"kavelo_version":"1.20.0"}'),
        ("StartComputeClusterArgs",
         '{"instance_specs":{"specs":{"cpus":8,"ram_gb":32}},"cluster_size":1,"mode":"proxy",'
         '"python_version":{"major":3,"minor":11,"patch":9},"kavelo_version":"1.20.0","env_vars":{},"labels":[]}',
         '{"specs":{"cpus":8,"ram_gb":32,"cpu_architectures":["X86_64"],"multiplier":null},"storage":null,'
         '"big_instance_storage":null,"cluster_size":1,"mode":"Proxy","python_version":{"major":3,"minor":11,'
         '"patch":9},"kavelo_version":"1.20.0","labels":[],"log_level":null,"idle_timeout_mins":null,'
         '"requirements_txt":null,"env_vars":{}}'),
        ("QueryUpdateArgs", '{"timestamp":"2024-05-01T12:00:00.0015Z","plan":null,"metrics":null,"is_final":true}',
         '{"timestamp":"2024-05-01T12:00:00.001500Z","plan":null,"metrics":null,"is_final":true}'),
    ],
)
def test_bodies_are_written_as_sent(t, name, body, expected):
    assert t.write_body(name, body) == expected
