"""ApiClient against the local fake service: every method's request and result class, the binding table with its
bind errors and notes, the error mapping, compute starts and their checks, cluster defaults and compute-spec
resolution. The calls run in a child interpreter (the process-wide client reads its settings once per process);
the fakes run here, so each step can look at what reached them."""

import json
import pathlib

import pytest

import support
from api_support import FakeService, Worker
from fakes.http1 import Reply

START_PARAMS = ("cluster_size, mode, cpus, ram_gb, cpu_architectures, instance_type, storage, big_instance_type, "
                "big_instance_multiplier, big_instance_storage, requirements_txt, env_vars, labels, log_level, "
                "idle_timeout_mins")

SIGNATURES = {
    "login": "($self)",
    "clear_authentication": "($self)",
    "get_auth_header": "($self)",
    "authenticate": "($self, client_id=None, client_secret=None, interactive=True)",
    "get_organization": "($self, organization_id)",
    "create_organization": "($self, name)",
    "delete_organization": "($self, organization_id)",
    "get_organizations": "($self, name)",
    "get_service_accounts": "($self, workspace_id)",
    "create_service_account": "($self, workspace_id, name, description)",
    "delete_service_account": "($self, workspace_id, user_id)",
    "create_aws_workspace": "($self, name, organization_id)",
    "get_workspace_setup_url": "($self, workspace_id)",
    "get_workspace_stack": "($self, workspace_id)",
    "get_workspace_aws_connection": "($self, workspace_id)",
    "delete_workspace_aws_connection": "($self, workspace_id)",
    "get_user": "($self)",
    "set_user_default_workspace": "($self, workspace_id)",
    "get_query": "($self, workspace_id, query_id)",
    "cancel_proxy_query": "($self, workspace_id, query_id)",
    "get_queries": "($self, workspace_id)",
    "get_compute_cluster_manifest": "($self, workspace_id, manifest_name)",
    "get_compute_cluster": "($self, workspace_id, compute_id)",
    "stop_compute_cluster": "($self, workspace_id, compute_id)",
    "get_compute_server_info": "($self, workspace_id, compute_id)",
    "get_compute_cluster_token": "($self, workspace_id, compute_id)",
    "get_compute_cluster_nodes": "($self, workspace_id, compute_id)",
    "register_compute_cluster_manifest": f"($self, workspace_id, name, {START_PARAMS})",
    "unregister_compute_cluster_manifest": "($self, workspace_id, name)",
    "start_compute_cluster_manifest": "($self, workspace_id, name)",
    "start_compute": f"($self, workspace_id, {START_PARAMS})",
    "get_compute_clusters": "($self, workspace_id, *, status=None)",
    "create_on_prem_workspace": "($self, name, organization_id)",
    "delete_on_prem_workspace": "($self, workspace_id)",
    "create_workspace": "($self, name, organization_id)",
    "get_workspace": "($self, workspace_id)",
    "delete_workspace": "($self, workspace_id)",
    "get_workspace_cluster_defaults": "($self, workspace_id)",
    "set_workspace_cluster_defaults": "($self, workspace_id, instance_type, cpus, ram_gb, storage, cpu_architectures, "
                                      "cluster_size)",
    "get_workspaces": "($self, name=None, organization_id=None)",
    "get_workspace_default_compute_specs": "($self, workspace_id)",
    "get_query_result": "($self, query_id)",
    "submit_query": "($self, compute_id, plan, settings, labels, lineage_context)",
}

PY = f"{{'major': {__import__('sys').version_info.major}, 'minor': {__import__('sys').version_info.minor}, " \
     f"'patch': {__import__('sys').version_info.micro}}}"


@pytest.fixture(scope="module")
def site():
    return support.make_site(support.BUILD_DIR / "test-site")


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    with FakeService(tmp_path_factory.mktemp("service")) as s:
        yield s


def credentials(service):
    return dict(service.env, KAVELO_CLOUD_CLIENT_ID=service.client_id, KAVELO_CLOUD_CLIENT_SECRET=service.client_secret)


@pytest.fixture(scope="module")
def worker(service, site):
    w = Worker(credentials(service), site)
    organization_id, workspace_id = service.seeded()
    w.exec(f"ws = uuid.UUID('{workspace_id}'); org = uuid.UUID('{organization_id}')")
    w.exec("settings = kc.serialize_query_settings(engine='auto', plan_dot=False, "
           "shuffle_opts=kc.PyShuffleOpts.new('auto', 'auto', None), n_retries=0, n_workers=None, "
           "distributed_settings=None, optimization_flags=None, flight_ttl=None, flight_maintain_order=None)")
    w.eval("c.get_user()")  # authenticated from here on
    yield w
    w.close()


def take(service):
    """The control-plane REST requests since the last call, as (method, target, body text)."""
    with service.rest.lock:
        taken = [(r.method, r.target, r.body.decode()) for r in service.rest.requests]
        service.rest.requests.clear()
    return taken


def page(path, query=""):
    return f"{path}?page=1&limit=1000&offset=0{query}"


# (code run in the child, assigning `r`; the requests it must send, with {name} filled from the child's UUIDs;
# the class of `r`, or of its first element for a list; a parent-side step runs first when given)
SCENARIO = [
    ("r = c.get_user()", [("GET", "/api/v1/user/me", "")], "UserModel"),
    ("r = c.set_user_default_workspace(ws)",
     [("PATCH", "/api/v1/user", '{"first_name":null,"last_name":null,"default_workspace_id":"{ws}",'
                                '"newsletter_updates":null,"personal_emails":null}')], "NoneType"),
    ("r = c.get_organizations(None)", [("GET", page("/api/v1/organization"), "")], "list:OrganizationModel"),
    ("r = c.get_organizations('Analytical Engines')",
     [("GET", page("/api/v1/organization", "&name=Analytical%20Engines"), "")], "list:OrganizationModel"),
    ("r = c.get_organizations('nobody')", [("GET", page("/api/v1/organization", "&name=nobody"), "")], "list"),
    ("r = c.create_organization('Babbage & Co'); org2 = r.id",
     [("POST", "/api/v1/organization", '{"name":"Babbage & Co"}')], "OrganizationModel"),
    ("r = c.get_organization(org2)", [("GET", "/api/v1/organization/{org2}", "")], "OrganizationModel"),
    ("r = c.create_workspace(name='w one', organization_id=org2); w1 = r.id",
     [("POST", "/api/v1/workspace", '{"organization_id":"{org2}","name":"w one"}')], "WorkspaceModel"),
    ("r = c.get_workspace(w1)", [("GET", "/api/v1/workspace/{w1}", "")], "WorkspaceModel"),
    ("r = c.get_workspaces()", [("GET", page("/api/v1/workspace"), "")], "list:WorkspaceModel"),
    ("r = c.get_workspaces(name='w one', organization_id=org2)",
     [("GET", page("/api/v1/workspace", "&name=w%20one&organization_id={org2}"), "")], "list:WorkspaceModel"),
    ("r = c.get_workspaces(organization_id=org2)",
     [("GET", page("/api/v1/workspace", "&organization_id={org2}"), "")], "list:WorkspaceModel"),
    ("r = c.delete_workspace(w1)", [("DELETE", "/api/v1/workspace/{w1}", "")], "NoneType"),
    ("r = c.create_aws_workspace('aws one', org2); aws = r.workspace.id",
     [("POST", "/api/v1/workspace/aws", '{"organization_id":"{org2}","name":"aws one"}')], "WorkspaceWithUrlModel"),
    ("r = c.get_workspace_setup_url(aws)", [("GET", "/api/v1/workspace/aws/{aws}/setup-url", "")],
     "WorkspaceSetupUrlModel"),
    ("r = c.get_workspace_aws_connection(aws)", [("GET", "/api/v1/workspace/{aws}/aws", "")],
     "WorkspaceAwsConnectionModel"),
    ("r = c.get_workspace_stack(aws)", [("GET", "/api/v1/workspace/aws/{aws}/stack", "")], "WorkspaceAwsStackModel",
     "complete_aws"),
    ("r = c.delete_workspace_aws_connection(aws)", [("DELETE", "/api/v1/workspace/{aws}/aws", "")],
     "DeleteWorkspaceModel"),
    ("r = c.get_workspace_aws_connection(aws)", [("GET", "/api/v1/workspace/{aws}/aws", "")], "NoneType"),
    ("r = c.create_on_prem_workspace('on prem', org2); prem = r.id",
     [("POST", "/api/v1/workspace/on-prem", '{"organization_id":"{org2}","name":"on prem"}')], "WorkspaceModel"),
    ("r = c.delete_on_prem_workspace(prem)", [("DELETE", "/api/v1/workspace/on-prem/{prem}", "")], "NoneType"),
    ("r = c.create_organization('Empty'); org3 = r.id", [("POST", "/api/v1/organization", '{"name":"Empty"}')],
     "OrganizationModel"),
    ("r = c.delete_organization(org3)", [("DELETE", "/api/v1/organization/{org3}", "")], "NoneType"),
    ("r = c.get_service_accounts(ws)", [("GET", "/api/v1/workspace/{ws}/token", "")], "list"),
    ("r = c.create_service_account(ws, 'robot', None); robot = r.id",
     [("POST", "/api/v1/workspace/{ws}/token", '{"name":"robot","description":null}')], "WorkspaceApiToken"),
    ("r = c.get_service_accounts(ws)", [("GET", "/api/v1/workspace/{ws}/token", "")],
     "list:WorkspaceApiTokenWithNameModel"),
    ("r = c.delete_service_account(ws, user_id=robot)", [("DELETE", "/api/v1/workspace/{ws}/token/{robot}", "")],
     "NoneType"),
    ("r = c.get_workspace_cluster_defaults(ws)", [("GET", "/api/v1/workspace/{ws}/cluster-defaults", "")],
     "NoneType"),
    ("r = c.get_workspace_default_compute_specs(ws)", [("GET", "/api/v1/workspace/{ws}/cluster-defaults", "")],
     "NoneType"),
    ("r = c.set_workspace_cluster_defaults(ws, 'm5', 4, 16, 100, None, 3)",
     [("PUT", "/api/v1/workspace/{ws}/cluster-defaults",
       '{"instance_specs":{"instance_type":{"standard":"m5","big":null}},"storage":100,"cluster_size":3}')],
     "NoneType"),
    ("r = c.get_workspace_cluster_defaults(ws)", [("GET", "/api/v1/workspace/{ws}/cluster-defaults", "")],
     "WorkspaceClusterDefaultsModel"),
    ("r = c.get_workspace_default_compute_specs(ws)", [("GET", "/api/v1/workspace/{ws}/cluster-defaults", "")],
     "DefaultComputeSpecs"),
    ("r = c.start_compute(ws, 1, kc.DBClusterModeModel.Proxy, None, None, None, 'm5', None, None, None, None, None,"
     " {}, None, None, None); cl = r.id",
     [("POST", "/api/v1/workspace/{ws}/compute/start",
       '{"instance_type":{"standard":"m5","big":null},"storage":null,"big_instance_storage":null,"cluster_size":1,'
       '"mode":"Proxy","python_version":PYVER,"kavelo_version":"1.20.0","labels":null,"log_level":null,'
       '"idle_timeout_mins":null,"requirements_txt":null,"env_vars":{}}')], "ComputeModel"),
    ("r = c.get_compute_cluster(ws, cl)", [("GET", "/api/v1/workspace/{ws}/compute/{cl}", "")], "ComputeModel"),
    ("r = c.get_compute_clusters(ws)", [("GET", page("/api/v1/workspace/{ws}/compute"), "")], "list:ComputeModel"),
    ("r = c.get_compute_clusters(ws, status=[kc.ComputeStatusModel.Running, kc.ComputeStatusModel.Idle])",
     [("GET", "/api/v1/workspace/{ws}/compute?status=Running,Idle&page=1&limit=1000&offset=0", "")],
     "list:ComputeModel"),
    ("r = c.get_compute_clusters(ws, status=())",
     [("GET", "/api/v1/workspace/{ws}/compute?status=&page=1&limit=1000&offset=0", "")], "list"),
    ("r = c.get_compute_server_info(ws, compute_id=cl)", [("GET", "/api/v1/workspace/{ws}/compute/{cl}/public_info", "")],
     "ComputeClusterPublicInfoModel"),
    ("r = c.get_compute_cluster_token(ws, cl)", [("GET", "/api/v1/workspace/{ws}/compute/{cl}/token", "")],
     "ComputeTokenModel"),
    ("r = c.get_compute_cluster_nodes(ws, cl)", [("GET", page("/api/v1/workspace/{ws}/compute/{cl}/node"), "")],
     "list:ComputeClusterNodeInfoModel"),
    ("r = c.stop_compute_cluster(ws, cl)", [("POST", "/api/v1/workspace/{ws}/compute/{cl}/stop", "")], "NoneType"),
    ("r = c.register_compute_cluster_manifest(ws, 'nightly', 2, kc.DBClusterModeModel.Direct, None, None, None,"
     " 'm5', None, None, None, None, None, {}, None, kc.LogLevelModel.Info, None)",
     [("POST", "/api/v1/workspace/{ws}/manifest",
       '{"name":"nightly","instance_type":{"standard":"m5","big":null},"storage":null,"big_instance_storage":null,'
       '"cluster_size":2,"mode":"Direct","python_version":PYVER,"kavelo_version":"1.20.0","labels":null,'
       '"log_level":"Info","idle_timeout_mins":null,"requirements_txt":null,"env_vars":{}}')], "ManifestModel"),
    ("r = c.get_compute_cluster_manifest(ws, manifest_name='nightly')",
     [("GET", "/api/v1/workspace/{ws}/manifest/find?name=nightly", "")], "ManifestModel"),
    ("r = c.start_compute_cluster_manifest(ws, 'nightly')",
     [("POST", "/api/v1/workspace/{ws}/manifest/start",
       '{"name":"nightly","python_version":PYVER,"kavelo_version":"1.20.0"}')], "ComputeModel"),
    ("r = c.unregister_compute_cluster_manifest(ws, 'nightly')",
     [("DELETE", "/api/v1/workspace/{ws}/manifest?name=nightly", "")], "NoneType"),
    ("r = c.get_queries(ws)", [("GET", page("/api/v1/workspace/{ws}/query", "&order=request_time,asc"), "")],
     "list:QueryModel", "add_query"),
    ("r = c.get_query(ws, query)", [("GET", "/api/v1/workspace/{ws}/query/{query}", "")],
     "QueryWithStateTimingAndResultModel"),
    ("r = c.cancel_proxy_query(ws, query_id=query)", [("POST", "/api/v1/workspace/{ws}/query/{query}/cancel", "")],
     "NoneType"),
    ("r = c.get_auth_header()", [], "str"),
    ("r = c.clear_authentication()", [], "NoneType"),
    ("r = c.authenticate()", [("GET", "/api/v1/user/me", "")], "NoneType"),
    ("r = c.login()", [], "NoneType", "quick_login"),
    ("r = c.submit_query(cl, b'PLAN', settings, None, None); submitted = r", [], "UUID"),
    ("r = c.get_query_result(submitted)", [], "QueryInfoPy"),
    ("r = c.get_user()", [("GET", "/api/v1/user/me", "")], "UserModel"),
]


def test_every_method_sends_its_request_and_returns_its_class(service, worker):
    import sys

    pyver = json.dumps({"major": sys.version_info.major, "minor": sys.version_info.minor,
                        "patch": sys.version_info.micro}, separators=(",", ":"))
    take(service)
    called = set()
    for code, requests, result, *parent in SCENARIO:
        if parent == ["complete_aws"]:
            service.plane.complete_aws_connection(worker.eval("str(aws)"))
        elif parent == ["quick_login"]:
            service.idp.configure({"interval": 0})
        elif parent == ["add_query"]:
            worker.exec(f"query = uuid.UUID('{service.plane.add_query(worker.eval('str(ws)'))['id']}')")
        worker.exec(code)
        ids = worker.eval("{k: str(v) for k, v in globals().items() if isinstance(v, uuid.UUID)}")

        def fill(text):
            for name, value in ids.items():
                text = text.replace("{" + name + "}", value)
            return text.replace("PYVER", pyver)

        assert take(service) == [(m, fill(t), fill(b)) for m, t, b in requests], code
        kind = worker.eval("['list'] + [type(x).__name__ for x in r[:1]] if isinstance(r, list) else [type(r).__name__]")
        assert ":".join(kind) == result, code
        called.add(code.split("c.", 1)[1].split("(", 1)[0])
    assert called == set(SIGNATURES)
    tokens = sorted(p.name for p in pathlib.Path(service.env["KAVELO_CLOUD_CONFIG_DIR"]).iterdir())
    assert tokens == ["cloud_access_token", "cloud_refresh_token"]


def test_binding_table(kc):
    cls = kc.ApiClient
    assert cls.__module__ == "builtins" and cls.__text_signature__ == "()"
    assert "ApiClient" in kc.__all__ and "DefaultComputeSpecs" in kc.__all__
    methods = {name for name in vars(cls) if not name.startswith("_")}
    assert methods == set(SIGNATURES)
    for name, signature in SIGNATURES.items():
        assert getattr(cls, name).__text_signature__ == signature, name
        doc = getattr(cls, name).__doc__
        expected = "Create a workspace without attaching any infrastructure provider to it." \
            if name == "create_workspace" else None
        assert doc == expected, name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        kc.DefaultComputeSpecs()
    assert kc.resolve_compute_context_specs.__text_signature__ == (
        "(workspace_id, cpus=None, memory=None, cpu_architectures=None, instance_type=None, storage=None, "
        "big_instance_type=None, big_instance_multiplier=None, big_instance_storage=None, cluster_size=None)")


START_ARGS = "ws, 1, kc.DBClusterModeModel.Proxy, None, None, None, 'm5', None, None, None, None, None, {}, None, None, None"


@pytest.mark.parametrize("code, message", [
    ("kc.ApiClient(1)", "ApiClient() takes 0 positional arguments but 1 was given"),
    ("kc.ApiClient(x=1)", "ApiClient() got an unexpected keyword argument 'x'"),
    ("c.login(1)", "ApiClient.login() takes 0 positional arguments but 1 was given"),
    ("c.get_user(x=1)", "ApiClient.get_user() got an unexpected keyword argument 'x'"),
    ("c.clear_authentication(None)", "ApiClient.clear_authentication() takes 0 positional arguments but 1 was given"),
    ("c.get_organizations()", "ApiClient.get_organizations() missing 1 required positional argument: 'name'"),
    ("c.create_service_account(ws, 'n')",
     "ApiClient.create_service_account() missing 1 required positional argument: 'description'"),
    ("c.create_workspace()",
     "ApiClient.create_workspace() missing 2 required positional arguments: 'name' and 'organization_id'"),
    ("c.start_compute(ws, 1, kc.DBClusterModeModel.Proxy)",
     "ApiClient.start_compute() missing 13 required positional arguments: 'cpus', 'ram_gb', 'cpu_architectures', "
     "'instance_type', 'storage', 'big_instance_type', 'big_instance_multiplier', 'big_instance_storage', "
     "'requirements_txt', 'env_vars', 'labels', 'log_level', and 'idle_timeout_mins'"),
    ("c.get_workspaces(None, None, None)",
     "ApiClient.get_workspaces() takes from 0 to 2 positional arguments but 3 were given"),
    ("c.authenticate(None, None, True, 1)",
     "ApiClient.authenticate() takes from 0 to 3 positional arguments but 4 were given"),
    ("c.get_compute_clusters(ws, [])", "ApiClient.get_compute_clusters() takes 1 positional arguments but 2 were given"),
    ("c.get_compute_clusters(ws, state=[])", "ApiClient.get_compute_clusters() got an unexpected keyword argument 'state'"),
    ("c.get_organization(org, organization_id=org)",
     "ApiClient.get_organization() got multiple values for argument 'organization_id'"),
    ("c.start_compute(" + START_ARGS + ", workspace_id=ws)",
     "ApiClient.start_compute() got multiple values for argument 'workspace_id'"),
    ("kc.resolve_compute_context_specs()",
     "resolve_compute_context_specs() missing 1 required positional argument: 'workspace_id'"),
    ("kc.resolve_compute_context_specs(ws, 1, 2, None, None, None, None, None, None, None, None)",
     "resolve_compute_context_specs() takes from 1 to 10 positional arguments but 11 were given"),
])
def test_bind_errors(service, worker, code, message):
    e = worker.raised(code)
    assert (e.type, e.message, e.notes) == ("TypeError", message, [])
    assert take(service) == []


UUID_ERROR = ("TypeError", "Expected a `uuid.UUID` instance.")
STR_VEC = ("TypeError", "Can't extract `str` to `Vec`")
OVERFLOW = ("OverflowError", "out of range integral type conversion attempted")


def start(**over):
    args = dict(workspace_id="ws", cluster_size="1", mode="kc.DBClusterModeModel.Proxy", cpus="None", ram_gb="None",
                cpu_architectures="None", instance_type="'m5'", storage="None", big_instance_type="None",
                big_instance_multiplier="None", big_instance_storage="None", requirements_txt="None", env_vars="{}",
                labels="None", log_level="None", idle_timeout_mins="None")
    args.update(over)
    return "c.start_compute(" + ", ".join(f"{k}={v}" for k, v in args.items()) + ")"


@pytest.mark.parametrize("code, error, note", [
    ("c.get_organization('x')", UUID_ERROR, "organization_id"),
    ("c.delete_service_account(ws, str(ws))", UUID_ERROR, "user_id"),
    ("c.get_query(1, 2)", UUID_ERROR, "workspace_id"),
    ("c.create_workspace(1, 'x')", ("TypeError", "'int' object cannot be converted to 'PyString'"), "name"),
    ("c.create_workspace('n', 'x')", UUID_ERROR, "organization_id"),
    ("c.get_organizations(b'x')", ("TypeError", "'bytes' object cannot be converted to 'PyString'"), "name"),
    ("c.authenticate(interactive=1)", ("TypeError", "'int' object cannot be converted to 'PyBool'"), "interactive"),
    ("c.authenticate(None, None, None)", ("TypeError", "'NoneType' object cannot be converted to 'PyBool'"),
     "interactive"),
    ("c.get_compute_clusters(ws, status='Running')", STR_VEC, "status"),
    ("c.get_compute_clusters(ws, status=kc.ComputeStatusModel.Running)",
     ("TypeError", "'ComputeStatusModel' object cannot be converted to 'Sequence'"), "status"),
    ("c.get_compute_clusters(ws, status={1: kc.ComputeStatusModel.Running})",
     ("TypeError", "'dict' object cannot be converted to 'Sequence'"), "status"),
    ("c.get_compute_clusters(ws, status=[2])",
     ("TypeError", "'int' object cannot be converted to 'ComputeStatusModel'"), "status"),
    (start(cluster_size="-1"), OVERFLOW, "cluster_size"),
    (start(cluster_size="2**32"), OVERFLOW, "cluster_size"),
    (start(cluster_size="'1'"), ("TypeError", "'str' object cannot be interpreted as an integer"), "cluster_size"),
    (start(mode="None"), ("TypeError", "'NoneType' object cannot be converted to 'DBClusterModeModel'"), "mode"),
    (start(cpu_architectures="'X86_64'"), STR_VEC, "cpu_architectures"),
    (start(env_vars="None"), ("TypeError", "'NoneType' object cannot be converted to 'PyDict'"), "env_vars"),
    (start(env_vars="{'a': 1}"), ("TypeError", "'int' object cannot be converted to 'PyString'"), "env_vars"),
    (start(labels="'abc'"), STR_VEC, "labels"),
    (start(log_level="'Info'"), ("TypeError", "'str' object cannot be converted to 'LogLevelModel'"), "log_level"),
    (start(cluster_size="2**32", mode="None"), OVERFLOW, "cluster_size"),  # the first failure in parameter order
    ("c.register_compute_cluster_manifest(ws, 'n', 1, kc.DBClusterModeModel.Proxy, None, None, None, 'm', None, None,"
     " None, None, None, {}, None, None, None)",
     ("TypeError", "'NoneType' object cannot be converted to 'LogLevelModel'"), "log_level"),
    ("c.set_workspace_cluster_defaults(ws, 'm5', None, None, None, None, None)",
     ("TypeError", "'NoneType' object cannot be interpreted as an integer"), "cluster_size"),
    ("c.set_workspace_cluster_defaults(ws, None, None, None, None, None, 2**31)", OVERFLOW, "cluster_size"),
    ("kc.resolve_compute_context_specs('ws')", UUID_ERROR, "workspace_id"),
    ("kc.resolve_compute_context_specs(ws, cpus=-1)", OVERFLOW, "cpus"),
    ("kc.resolve_compute_context_specs(ws, cpu_architectures='Arm64')", STR_VEC, "cpu_architectures"),
])
def test_conversion_errors_carry_the_parameter_note(service, worker, code, error, note):
    e = worker.raised(code)
    assert (e.type, e.message) == error
    assert e.notes == [f"while processing '{note}'"]
    assert take(service) == []


def fallback(status: str, body: str) -> str:
    return json.dumps({"message": f"Status {status} with body: {body}", "errors": {}}, indent=2)


def test_error_mapping(service, worker):
    take(service)
    e = worker.raised("c.get_organization(uuid.UUID(int=5))")
    assert e.type == "NotFoundError"
    assert json.loads(e.message)["message"] == "organization 00000000-0000-0000-0000-000000000005 not found"
    for status, name in ((409, "ValueError"), (500, "ValueError"), (404, "NotFoundError")):
        service.rest.script("GET", "/api/v1/user/me", Reply.json(status, '{"message":"no","errors":{}}'))
        e = worker.raised("c.get_user()")
        assert (e.type, json.loads(e.message)) == (name, {"message": "no", "errors": {}})
    # A success answer whose body is not the record is a transport failure.
    service.rest.script("GET", "/api/v1/user/me", Reply.json(200, '{"id": 1}'))
    assert worker.raised("c.get_user()").type == "RuntimeError"
    # 404 on the connection lookup is "no connection"; elsewhere it is NotFoundError.
    assert worker.eval("c.get_workspace_aws_connection(ws)") is None
    assert worker.raised("c.get_workspace_stack(ws)").type in ("ValueError", "NotFoundError")


def test_credential_failures(service, site, tmp_path):
    take(service)
    env = dict(service.env, KAVELO_CLOUD_CONFIG_DIR=str(tmp_path / "empty"))
    w = Worker(env, site)
    try:
        e = w.raised("c.get_user()")
        assert e.type == "AuthLoadError" and e.message.startswith("Authentication token was not found.")
        e = w.raised("c.authenticate(client_id='only')")
        assert (e.type, e.message) == ("ValueError", "Client Id and Secret must either both be set or none at all.")
        assert w.raised(f"c.authenticate('{service.client_id}', 'wrong', False)").type == "AuthLoadError"
        assert w.raised("c.authenticate(interactive=False)").type == "AuthLoadError"
        # Two objects share one client: authenticating through one serves the other, clearing through it
        # leaves neither with credentials.
        w.exec(f"c2 = kc.ApiClient(); c2.authenticate('{service.client_id}', '{service.client_secret}', False)")
        assert w.eval("c.get_user().email") == "ada@example.com"
        assert w.eval("c.get_auth_header()").startswith("Bearer ")
        w.exec("c.clear_authentication()")
        assert w.raised("c2.get_user()").type == "AuthLoadError"
    finally:
        w.close()


BIG = "Invalid specification big instance set while cluster size is equal to 1."
INSTANCE = ("Invalid parameters: either all three (cpu, memory, and cpu_architectures) parameters or just the "
            "instance_type parameter must be specified.")
SPECS = dict(instance_type="None", cpus="4", ram_gb="16", cpu_architectures="[kc.DBCPUArchitectureModel.Arm64]")


@pytest.mark.parametrize("over, outcome", [
    (dict(big_instance_type="'b'"), BIG),
    (dict(SPECS, big_instance_type="'b'"), BIG),  # the big-instance rule comes first
    (dict(big_instance_multiplier="2", cluster_size="0"), BIG),
    (dict(instance_type="'m5'", cpus="4"), INSTANCE),
    (dict(instance_type="'m5'", cpu_architectures="[]"), INSTANCE),
    (dict(SPECS, cpu_architectures="None"), INSTANCE),
    (dict(instance_type="None"), INSTANCE),
    (dict(cluster_size="0"), {"instance_type": {"standard": "m5", "big": None}, "cluster_size": 0}),
    (dict(big_instance_storage="9"), {"big_instance_storage": 9, "cluster_size": 1}),
    (dict(SPECS, cpu_architectures="[]"),
     {"specs": {"cpus": 4, "ram_gb": 16, "cpu_architectures": [], "multiplier": None}}),
    (dict(big_instance_multiplier="3", cluster_size="2"), {"instance_type": {"standard": "m5", "big": None}}),
    (dict(SPECS, big_instance_type="'b'", cluster_size="2"),
     {"specs": {"cpus": 4, "ram_gb": 16, "cpu_architectures": ["Arm64"], "multiplier": None}}),
    (dict(labels="[]", log_level="kc.LogLevelModel.Trace", env_vars="{'K': 'v=1'}"),
     {"labels": [], "log_level": "Trace", "env_vars": {"K": "v=1"}}),
])
def test_start_compute_rules(service, worker, over, outcome):
    take(service)
    if isinstance(outcome, str):
        e = worker.raised(start(**over))
        assert (e.type, e.message, e.notes) == ("ValueError", outcome, [])
        assert take(service) == []
        return
    assert worker.eval(start(**over) + ".cluster_size") == int(over.get("cluster_size", "1"))
    [(method, _, body)] = take(service)
    sent = json.loads(body)
    assert {k: sent[k] for k in outcome} == outcome
    assert ("specs" in sent) != ("instance_type" in sent)


def test_start_and_register_bodies_byte_for_byte(service, worker):
    import sys

    py = f'{{"major":{sys.version_info.major},"minor":{sys.version_info.minor},"patch":{sys.version_info.micro}}}'
    take(service)
    worker.eval("c.start_compute(ws, 4, kc.DBClusterModeModel.Direct, 8, 32, [kc.DBCPUArchitectureModel.X86_64, "
                "kc.DBCPUArchitectureModel.Arm64], None, 100, None, 2, 50, 'polars\\n', {'A': 'b'}, ['x', 'y'], "
                "kc.LogLevelModel.Debug, 30)")
    worker.eval("c.register_compute_cluster_manifest(ws, 'weekly', 2, kc.DBClusterModeModel.Proxy, None, None, None,"
                " 'm5', None, 'm5.big', None, None, None, {}, None, kc.LogLevelModel.Info, 5)")
    ws = worker.eval("str(ws)")
    assert take(service) == [
        ("POST", f"/api/v1/workspace/{ws}/compute/start",
         '{"specs":{"cpus":8,"ram_gb":32,"cpu_architectures":["X86_64","Arm64"],"multiplier":2},"storage":100,'
         f'"big_instance_storage":50,"cluster_size":4,"mode":"Direct","python_version":{py},'
         '"kavelo_version":"1.20.0","labels":["x","y"],"log_level":"Debug","idle_timeout_mins":30,'
         '"requirements_txt":"polars\\n","env_vars":{"A":"b"}}'),
        ("POST", f"/api/v1/workspace/{ws}/manifest",
         '{"name":"weekly","instance_type":{"standard":"m5","big":"m5.big"},"storage":null,'
         f'"big_instance_storage":null,"cluster_size":2,"mode":"Proxy","python_version":{py},'
         '"kavelo_version":"1.20.0","labels":null,"log_level":"Info","idle_timeout_mins":5,'
         '"requirements_txt":null,"env_vars":{}}'),
    ]


@pytest.mark.parametrize("args, outcome", [
    # (instance_type, cpus, ram_gb, storage, cpu_architectures, cluster_size)
    ("'m5', 4, 16, None, None, 2", {"instance_type": "m5", "cpus": None, "ram_gb": None, "storage": None,
                                    "cluster_size": 2}),
    ("None, 4, 16, 2147483647, None, 2147483647", {"instance_type": None, "cpus": 4, "ram_gb": 16,
                                                   "storage": 2147483647, "cluster_size": 2147483647,
                                                   "sent": ["X86_64"]}),
    ("None, 4, 16, 0, [], 0", {"instance_type": None, "cpus": 4, "ram_gb": 16, "storage": 0, "cluster_size": 0,
                               "sent": []}),
    ("None, 4, None, None, None, 1", ("RuntimeError", "Must specify either instance_type or cpus and ram_gb", None)),
    ("None, None, None, None, None, -1", ("OverflowError", None, "cluster_size")),  # checked before the specification
    ("'m5', None, None, -1, None, 1", ("OverflowError", None, "storage")),
    ("'m5', None, None, 2**31, None, 1", ("OverflowError", None, "storage")),
    ("'m5', None, None, None, None, 2**31", ("OverflowError", None, "cluster_size")),
])
def test_cluster_defaults_round_trip(service, worker, args, outcome):
    """What is set can be read back: storage and cluster size within 0..2**31-1, others refused before sending."""
    take(service)
    code = f"c.set_workspace_cluster_defaults(ws, {args})"
    if isinstance(outcome, tuple):
        e = worker.raised(code)
        kind, message, note = outcome
        assert e.type == kind and (message is None or e.message == message)
        assert e.notes == ([f"while processing '{note}'"] if note else [])
        assert take(service) == []
        return
    outcome = dict(outcome)
    sent_architectures = outcome.pop("sent", None)
    assert worker.eval(code) is None
    sent = json.loads(take(service)[0][2])
    if sent_architectures is not None:
        assert sent["instance_specs"]["specs"]["cpu_architectures"] == sent_architectures
    read = worker.eval("c.get_workspace_default_compute_specs(ws)")
    assert {k: read[k] for k in outcome} == outcome
    full = worker.eval("c.get_workspace_cluster_defaults(ws)")
    assert full["cluster_size"] == outcome["cluster_size"] and full["storage"] == outcome["storage"]


NAMED = {"instance_specs": {"instance_type": {"standard": "T", "big": "B"}}, "storage": 100, "cluster_size": 3}
COUNTED = {"instance_specs": {"specs": {"cpus": 8, "ram_gb": 32, "cpu_architectures": ["Arm64"], "multiplier": 2}},
           "storage": None, "cluster_size": 4}
X86, ARM = ["DBCPUArchitectureModel.X86_64"], ["DBCPUArchitectureModel.Arm64"]


@pytest.mark.parametrize("kwargs, defaults, outcome, requests", [
    ("instance_type='T', cpus=1", NAMED,
     "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)", 0),
    ("instance_type='T', cpu_architectures=[]", NAMED,
     "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)", 0),
    ("instance_type='T', big_instance_type='B', big_instance_multiplier=2", NAMED,
     "cannot specify both `big_instance_type` AND `big_instance_multiplier`", 0),
    ("instance_type='T', big_instance_multiplier=2", NAMED,
     "cannot specify both `instance_type` AND `big_instance_multiplier`", 0),
    ("memory=4", NAMED, "`cpus` and `memory` must be specified together", 0),
    ("cpus=4, memory=16, big_instance_type='B', big_instance_multiplier=2", NAMED,
     "cannot specify both `big_instance_type` AND `big_instance_multiplier`", 0),
    ("cpus=4, memory=16, big_instance_type='B'", NAMED,
     "cannot specify both (`memory` or `cpus`) AND `big_instance_type`", 0),
    ("big_instance_type='B'", NAMED, "cannot specify a `big_instance_type` while no `instance_type` is set", 0),
    ("big_instance_multiplier=2", NAMED, "cannot specify `big_instance_multiplier` without (`memory` AND `cpus`)", 0),
    ("", None, "Compute specification not provided and no defaults available for workspace.", 1),
    ("instance_type='X', storage=5, cluster_size=0", NAMED,
     {"instance_type": "X", "big_instance_type": None, "cpu_architectures": None, "storage": 5, "cluster_size": 0}, 0),
    ("cpus=1, memory=2, cpu_architectures=[kc.DBCPUArchitectureModel.Arm64], storage=5, cluster_size=7", None,
     {"cpus": 1, "memory": 2, "cpu_architectures": ARM, "storage": 5, "cluster_size": 7}, 0),
    ("", NAMED, {"instance_type": "T", "big_instance_type": "B", "cpus": None, "storage": 100, "cluster_size": 3}, 1),
    ("", COUNTED, {"cpus": 8, "memory": 32, "cpu_architectures": ARM, "big_instance_multiplier": 2,
                   "storage": None, "cluster_size": 4}, 1),
    ("cpus=4, memory=16, cpu_architectures=[]", COUNTED, {"cpus": 4, "memory": 16, "cpu_architectures": ARM,
                                                          "cluster_size": 4}, 1),
    ("cpus=4, memory=16, cpu_architectures=[]", NAMED, {"cpu_architectures": X86, "storage": 100}, 1),
    ("cpu_architectures=[kc.DBCPUArchitectureModel.Arm64]", NAMED,
     {"instance_type": "T", "cpu_architectures": None}, 1),
    ("instance_type='T'", None, {"storage": None, "cluster_size": 1}, 1),
    ("instance_type='T', big_instance_type='B'", None, {"cluster_size": 2}, 1),
    ("cpus=4, memory=16, big_instance_multiplier=2, big_instance_storage=9", None,
     {"cpu_architectures": X86, "cluster_size": 2, "big_instance_storage": 9}, 1),
])
def test_resolve_compute_context_specs(service, worker, kwargs, defaults, outcome, requests):
    ws = worker.eval("str(ws)")
    with service.plane.lock:
        service.plane.cluster_defaults.pop(ws, None)
        if defaults is not None:
            service.plane.cluster_defaults[ws] = defaults
    take(service)
    code = f"kc.resolve_compute_context_specs(ws, {kwargs})"
    if isinstance(outcome, str):
        e = worker.raised(code)
        assert (e.type, e.message) == ("ComputeClusterMisspecified", outcome)
    else:
        got = worker.eval(code)
        assert got["class"] == "ComputeContextSpecs"
        assert {k: got[k] for k in outcome} == outcome
    assert take(service) == [("GET", f"/api/v1/workspace/{ws}/cluster-defaults", "")] * requests


def test_resolve_defaults_failures_are_value_errors(service, site, worker, tmp_path):
    ws = worker.eval("str(ws)")
    path = f"/api/v1/workspace/{ws}/cluster-defaults"
    service.rest.script("GET", path, Reply.json(404, '{"message":"gone","errors":{}}'))
    e = worker.raised("kc.resolve_compute_context_specs(ws)")
    assert e.type == "ValueError" and json.loads(e.message) == {"message": "gone", "errors": {}}
    w = Worker(dict(service.env, KAVELO_CLOUD_CONFIG_DIR=str(tmp_path)), site)
    try:
        e = w.raised(f"kc.resolve_compute_context_specs(uuid.UUID('{ws}'))")
        assert e.type == "ValueError" and e.message.startswith("Authentication token was not found.")
    finally:
        w.close()


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n >= 0x80 else 0))
        n >>= 7
        if not n:
            return bytes(out)


def message_field(number: int, data: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(data)) + data


SETTINGS_BYTES = bytes.fromhex("080112002803")  # the default settings
LIMIT = 10 * 1024 * 1024


def submit_request(compute_id: str, plan: bytes, info: bytes = b"") -> bytes:
    return (message_field(1, message_field(1, compute_id.encode())) + message_field(2, SETTINGS_BYTES)
            + (message_field(3, plan) if plan else b"") + message_field(4, info))


def test_submit_query_request_bytes(service, worker):
    service.grpc.take_calls()
    query_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
    service.grpc.queue("SubmitQuery", bytes.fromhex("0a26") + message_field(1, query_id.encode()))
    got = worker.eval("c.submit_query(uuid.UUID('{3F2504E0-4F89-41D3-9A0C-0305E82C33AB}'), bytearray(b'PLAN'), "
                      "settings, ['a', ''], kc.PyLineageContext('ns', 'job', uuid.UUID(int=0xAB), "
                      "parent_job_name='p'))")
    assert got == query_id
    [call] = service.grpc.take_calls()
    lineage = (b"\x0a\x02ns\x12\x03job" + message_field(3, b"00000000-0000-0000-0000-0000000000ab")
               + b"\x2a\x01p")
    info = message_field(1, message_field(1, b"a")) + message_field(1, b"") + message_field(3, lineage)
    assert call["method"] == "SubmitQuery"
    assert call["body"] == submit_request("3f2504e0-4f89-41d3-9a0c-0305e82c33ab", b"PLAN", info)
    metadata = dict(call["metadata"])
    assert metadata["authorization"].startswith("Bearer ") and metadata["x-kavelo-version"] == "1.20.0"
    # No labels and an empty list send the same request; an empty plan leaves field 3 out.
    worker.eval("c.submit_query(uuid.UUID(int=1), b'', settings, None, None)")
    worker.eval("c.submit_query(uuid.UUID(int=1), [], settings, [], None)")
    bodies = [c["body"] for c in service.grpc.take_calls()]
    assert bodies == [submit_request("00000000-0000-0000-0000-000000000001", b"")] * 2


def test_submit_query_size_limit(service, site, worker, tmp_path):
    compute_id = "00000000-0000-0000-0000-000000000001"
    overhead = len(submit_request(compute_id, b"")) + 1 + len(varint(LIMIT))
    plan_size = LIMIT - overhead
    assert len(submit_request(compute_id, b"x" * plan_size)) == LIMIT
    service.grpc.take_calls()
    worker.eval(f"c.submit_query(uuid.UUID(int=1), b'x' * {plan_size}, settings, None, None)")
    [call] = service.grpc.take_calls()
    assert len(call["body"]) == LIMIT
    # One byte more is refused before any credentials are looked for, also where there are none.
    w = Worker(dict(service.env, KAVELO_CLOUD_CONFIG_DIR=str(tmp_path)), site)
    try:
        w.exec("s = kc.serialize_query_settings(engine='auto', plan_dot=False, "
               "shuffle_opts=kc.PyShuffleOpts.new('auto', 'auto', None), n_retries=0, n_workers=None, "
               "distributed_settings=None, optimization_flags=None, flight_ttl=None, flight_maintain_order=None)")
        for plan in (f"b'x' * {plan_size + 1}", f"bytearray({plan_size + 1})"):
            e = w.raised(f"c.submit_query(uuid.UUID(int=1), {plan}, s, None, None)")
            assert (e.type, e.message) == ("ValueError", "Query plan exceeds limit of 10 MiB")
        assert w.raised(f"c.submit_query(uuid.UUID(int=1), b'x' * {plan_size}, s, None, None)").type == "AuthLoadError"
    finally:
        w.close()
    assert service.grpc.take_calls() == []


@pytest.mark.parametrize("code, error, note", [
    ("c.submit_query('x', b'', settings, None, None)", UUID_ERROR, "compute_id"),
    ("c.submit_query(ws, 'plan', settings, None, None)", STR_VEC, "plan"),
    ("c.submit_query(ws, [256], settings, None, None)", OVERFLOW, "plan"),
    ("c.submit_query(ws, b'', None, None, None)", ("TypeError", None), "settings"),
    ("c.submit_query(ws, b'', settings, 'label', None)", STR_VEC, "labels"),
    ("c.submit_query(ws, b'', settings, None, 'lineage')", ("TypeError", None), "lineage_context"),
    ("c.get_query_result(str(ws))", UUID_ERROR, "query_id"),
])
def test_query_argument_errors(service, worker, code, error, note):
    service.grpc.take_calls()
    e = worker.raised(code)
    assert e.type == error[0] and (error[1] is None or e.message == error[1])
    assert e.notes == [f"while processing '{note}'"]
    assert service.grpc.take_calls() == []
    with pytest.raises(Exception, match="missing 2 required positional arguments: 'labels' and 'lineage_context'"):
        worker.eval("c.submit_query(ws, b'', settings)")


def result_message(*fields: bytes) -> bytes:
    return message_field(1, b"".join(fields))


@pytest.mark.parametrize("answer, expected", [
    (result_message(b"\x08\x03\x10\x01\x18\x01", message_field(4, b"\x0a\x04boom")),
     {"total_stages": 3, "finished_stages": 1, "failed_stages": 1, "errors": ["boom"], "sink_dst": [],
      "file_type_sink": "none", "n_rows_result": None}),
    (result_message(b"\x08\x02\x10\x02", message_field(5, message_field(1, b"\x0a\x03s3a") + b"\x10\x03\x18\x07")),
     {"total_stages": 2, "finished_stages": 2, "errors": [], "sink_dst": ["s3a"], "file_type_sink": "csv",
      "n_rows_result": 7}),
    (result_message(message_field(5, b"\x10\x09")), {"file_type_sink": "unknown", "n_rows_result": 0}),
    (result_message(message_field(5, b"")), {"file_type_sink": "unknown", "sink_dst": []}),
])
def test_get_query_result(service, worker, answer, expected):
    service.grpc.take_calls()
    service.grpc.queue("GetQueryResult", answer)
    got = worker.eval("c.get_query_result(uuid.UUID('3F2504E0-4F89-41D3-9A0C-0305E82C3301'))")
    assert got["class"] == "QueryInfoPy"
    assert {k: got[k] for k in expected} == expected
    assert all(got[k] is None for k in ("head", "stages_stats", "status", "ir_plan_explain", "ir_plan_dot",
                                        "phys_plan_explain", "phys_plan_dot"))
    [call] = service.grpc.take_calls()
    assert call["body"] == message_field(1, message_field(1, b"3f2504e0-4f89-41d3-9a0c-0305e82c3301"))


def test_query_error_mapping(service, worker):
    from fakes.service import Status, grpc

    cases = [
        ("GetQueryResult", Status(grpc.StatusCode.INVALID_ARGUMENT, "bad plan", b"ComputeError: no column x"),
         "EncodedKaveloError", "ComputeError: no column x"),
        ("GetQueryResult", Status(grpc.StatusCode.INVALID_ARGUMENT, "bad plan", b"no colon"), "RuntimeError", None),
        ("GetQueryResult", Status(grpc.StatusCode.NOT_FOUND, "no such query"), "RuntimeError", None),
        ("GetQueryResult", b"", "RuntimeError", "The GetQueryResult response carries no result"),
        ("GetQueryResult", b"\xff", "RuntimeError", None),
        ("SubmitQuery", b"", "RuntimeError", "The SubmitQuery response carries no query id"),
        ("SubmitQuery", message_field(1, message_field(1, b"not-a-uuid")), "ValueError", None),
    ]
    for method, answer, kind, message in cases:
        service.grpc.queue(method, answer)
        code = ("c.get_query_result(uuid.UUID(int=2))" if method == "GetQueryResult"
                else "c.submit_query(uuid.UUID(int=2), b'p', settings, None, None)")
        e = worker.raised(code)
        assert e.type == kind, (answer, e)
        if message is not None:
            assert e.message == message


def test_get_queries_walks_every_page(service, worker):
    ws = worker.eval("str(ws)")
    with service.plane.lock:
        for q in list(service.plane.queries.values()):
            if q.get("workspace_id") == ws:
                del service.plane.queries[q["id"]]
    added = [service.plane.add_query(ws)["id"] for _ in range(5)]
    service.plane.max_page_size = 2
    try:
        take(service)
        assert [q["id"] for q in worker.eval("c.get_queries(ws)")] == added  # oldest first, the newest included
        targets = [t for _, t, _ in take(service)]
        assert [t.split("?")[1].split("&")[0] for t in targets] == ["page=1", "page=2", "page=3"]
    finally:
        service.plane.max_page_size = 1000
