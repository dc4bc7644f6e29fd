// The Python class ApiClient (type WrappedAPIClient): one table of 43 methods over the process-wide control-plane
// client. Each entry names the method, its docstring with the text signature, its parameters and the operation it
// runs; the binder and the call pattern of api_call.h do the rest.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "kavelo/control/client.h"
#include "kavelo/control/workspace_aws.h"
#include "kavelo/core/versions.h"
#include "kavelo/python/api_call.h"
#include "kavelo/python/api_query.h"
#include "kavelo/python/api_specs.h"
#include "kavelo/python/registry.h"

namespace kavelo::python {
namespace {

using control::ControlPlaneClient;
using models::Uuid;
using Architectures = std::vector<models::DBCPUArchitectureModel>;

// ---- operations that build a request record or check the arguments first

core::Task<void> authenticate(ControlPlaneClient& c, std::optional<std::string> client_id,
                              std::optional<std::string> client_secret, DefaultTrue interactive) {
  // Only the value inside the DefaultTrue wrapper is passed on. The docstring advertises True as
  // interactive's default, and kAuthenticate marks all three parameters as not required.
  return c.authenticate(std::move(client_id), std::move(client_secret), interactive.value);
}

// The Python "service account" maps to a workspace token. Name and description are packed into the
// request record in that order.
core::Task<models::WorkspaceAPITokenModel> create_service_account(ControlPlaneClient& c, Uuid workspace_id,
                                                                  std::string name,
                                                                  std::optional<std::string> description) {
  return c.create_workspace_token(workspace_id, {std::move(name), std::move(description)});
}

// The record takes the organization first and the name second, the reverse of the Python argument
// order (name, organization_id).
core::Task<models::WorkspaceWithUrlModel> create_aws_workspace(ControlPlaneClient& c, std::string name,
                                                               Uuid organization_id) {
  return c.create_aws_workspace({organization_id, std::move(name)});
}

// Same record order as the AWS variant: organization id, then name.
core::Task<models::WorkspaceModel> create_on_prem_workspace(ControlPlaneClient& c, std::string name,
                                                            Uuid organization_id) {
  return c.create_on_prem_workspace({organization_id, std::move(name)});
}

// Creates a workspace with no provider, packing organization id then name.
core::Task<models::WorkspaceModel> create_workspace(ControlPlaneClient& c, std::string name, Uuid organization_id) {
  return c.create_workspace({organization_id, std::move(name)});
}

// An empty filter record is always sent, so the Python method offers no filtering beyond the
// workspace.
core::Task<std::vector<models::QueryModel>> get_queries(ControlPlaneClient& c, Uuid workspace_id) {
  return c.get_queries(workspace_id, {});
}

// status is the only filter field; an omitted status stays nullopt inside the filter.
core::Task<std::vector<models::ComputeModel>> get_compute_clusters(
    ControlPlaneClient& c, Uuid workspace_id, std::optional<std::vector<models::ComputeStatusModel>> status) {
  return c.get_compute_clusters(workspace_id, {std::move(status)});
}

core::Task<models::ComputeModel> start_compute_cluster_manifest(ControlPlaneClient& c, Uuid workspace_id,
                                                                std::string name) {
  // The name is sent with the Python and host versions read from the process-wide version record;
  // start_args reads the same pair.
  const auto& versions = core::version_record().versions;
  return c.start_compute_cluster_manifest(workspace_id,
                                          {std::move(name), versions.python_version, versions.host_version});
}

// The body of a compute start (and of a manifest, after its name) once the big-instance rule and the instance rule
// hold; a broken rule is a ValueError.
std::expected<models::StartComputeClusterArgs, core::ApiError> start_args(
    uint32_t cluster_size, models::DBClusterModeModel mode, std::optional<uint32_t> cpus,
    std::optional<uint32_t> ram_gb, std::optional<Architectures> cpu_architectures,
    std::optional<std::string> instance_type, std::optional<uint32_t> storage,
    std::optional<std::string> big_instance_type, std::optional<uint32_t> big_instance_multiplier,
    std::optional<uint32_t> big_instance_storage, std::optional<std::string> requirements_txt,
    std::map<std::string, std::string> env_vars, std::optional<std::vector<std::string>> labels,
    std::optional<models::LogLevelModel> log_level, std::optional<uint32_t> idle_timeout_mins) {
  // Big-instance rule: a big instance type or multiplier needs at least two nodes. For example,
  // cluster_size 1 with big_instance_multiplier 2 fails here, and cluster_size 0 fails as well.
  // big_instance_storage alone is not checked.
  if ((big_instance_type || big_instance_multiplier) && cluster_size < 2)
    return std::unexpected(
        carried_error("ValueError", "Invalid specification big instance set while cluster size is equal to 1."));
  models::InstanceSpecsModel specs;
  // Instance rule: instance_type alone with none of the three resource fields, or all three
  // resource fields without instance_type. A partial mix, such as cpus and ram_gb without
  // cpu_architectures, is a ValueError. The instance branch keeps big_instance_type, and the
  // resource branch keeps big_instance_multiplier.
  if (instance_type && !cpus && !ram_gb && !cpu_architectures)
    specs = models::InstanceTypeSpecs{std::move(*instance_type), std::move(big_instance_type)};
  else if (!instance_type && cpus && ram_gb && cpu_architectures)
    specs = models::ResourceSpecs{*cpus, *ram_gb, std::move(*cpu_architectures), big_instance_multiplier};
  else
    return std::unexpected(carried_error("ValueError",
                                         "Invalid parameters: either all three (cpu, memory, and cpu_architectures) "
                                         "parameters or just the instance_type parameter must be specified."));
  const auto& versions = core::version_record().versions;
  // This is aggregate initialization, so the values bind by position. The order here must follow
  // the field order of StartComputeClusterArgs.
  return models::StartComputeClusterArgs{std::move(specs),
                                         storage,
                                         big_instance_storage,
                                         cluster_size,
                                         mode,
                                         versions.python_version,
                                         versions.host_version,
                                         std::move(labels),
                                         log_level,
                                         idle_timeout_mins,
                                         std::move(requirements_txt),
                                         std::move(env_vars)};
}

// Nothing is sent when start_args refuses the arguments: its ValueError is returned as the task's
// error.
core::Task<models::ComputeModel> start_compute(
    ControlPlaneClient& c, Uuid workspace_id, uint32_t cluster_size, models::DBClusterModeModel mode,
    std::optional<uint32_t> cpus, std::optional<uint32_t> ram_gb, std::optional<Architectures> cpu_architectures,
    std::optional<std::string> instance_type, std::optional<uint32_t> storage,
    std::optional<std::string> big_instance_type, std::optional<uint32_t> big_instance_multiplier,
    std::optional<uint32_t> big_instance_storage, std::optional<std::string> requirements_txt,
    std::map<std::string, std::string> env_vars, std::optional<std::vector<std::string>> labels,
    std::optional<models::LogLevelModel> log_level, std::optional<uint32_t> idle_timeout_mins) {
  // Held in a named variable, never a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto args =
      start_args(cluster_size, mode, cpus, ram_gb, std::move(cpu_architectures), std::move(instance_type), storage,
                 std::move(big_instance_type), big_instance_multiplier, big_instance_storage,
                 std::move(requirements_txt), std::move(env_vars), std::move(labels), log_level, idle_timeout_mins);
  // The argument error is moved out and returned before any request is made.
  if (!args) co_return std::unexpected(std::move(args.error()));
  co_return co_await c.start_compute_cluster(workspace_id, std::move(*args));
}

// Unlike start_compute, log_level is not optional here. It converts to the optional that
// start_args takes, so it always reaches the request set.
core::Task<models::ManifestModel> register_compute_cluster_manifest(
    ControlPlaneClient& c, Uuid workspace_id, std::string name, uint32_t cluster_size, models::DBClusterModeModel mode,
    std::optional<uint32_t> cpus, std::optional<uint32_t> ram_gb, std::optional<Architectures> cpu_architectures,
    std::optional<std::string> instance_type, std::optional<uint32_t> storage,
    std::optional<std::string> big_instance_type, std::optional<uint32_t> big_instance_multiplier,
    std::optional<uint32_t> big_instance_storage, std::optional<std::string> requirements_txt,
    std::map<std::string, std::string> env_vars, std::optional<std::vector<std::string>> labels,
    models::LogLevelModel log_level, std::optional<uint32_t> idle_timeout_mins) {
  // Validation is shared with start_compute, so a manifest obeys the same big-instance and
  // instance rules.
  auto args =
      start_args(cluster_size, mode, cpus, ram_gb, std::move(cpu_architectures), std::move(instance_type), storage,
                 std::move(big_instance_type), big_instance_multiplier, big_instance_storage,
                 std::move(requirements_txt), std::move(env_vars), std::move(labels), log_level, idle_timeout_mins);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // The manifest record is the name followed by the full start record.
  models::RegisterComputeClusterManifestArgs manifest{std::move(name), std::move(*args)};
  co_return co_await c.register_compute_cluster_manifest(workspace_id, std::move(manifest));
}

// Storage and cluster size are limited to what the defaults record reads back (0 to 2,147,483,647).
core::Task<void> set_workspace_cluster_defaults(ControlPlaneClient& c, Uuid workspace_id,
                                                std::optional<std::string> instance_type, std::optional<uint32_t> cpus,
                                                std::optional<uint32_t> ram_gb, std::optional<NonNegativeI32> storage,
                                                std::optional<Architectures> cpu_architectures,
                                                NonNegativeI32 cluster_size) {
  // Unlike start_args, instance_type wins whenever it is given: cpus, ram_gb and cpu_architectures
  // are then ignored, and no big instance type is set.
  models::WorkspaceClusterDefaultsModel defaults;
  if (instance_type) {
    defaults.instance_specs = models::InstanceTypeSpecs{std::move(*instance_type), std::nullopt};
  } else if (cpus && ram_gb) {
    // When cpu_architectures is omitted, models::default_cpu_architectures() fills it in;
    // start_args instead requires it.
    defaults.instance_specs = models::ResourceSpecs{
        *cpus, *ram_gb, cpu_architectures ? std::move(*cpu_architectures) : models::default_cpu_architectures(),
        std::nullopt};
  } else {
    // A missing shape here is a RuntimeError, whereas start_args raises ValueError for the same
    // kind of mistake.
    co_return std::unexpected(carried_error("RuntimeError", "Must specify either instance_type or cpus and ram_gb"));
  }
  // storage is written only when given. cluster_size is always written, since it is not optional.
  if (storage) defaults.storage = storage->value;
  defaults.cluster_size = cluster_size.value;
  co_return co_await c.set_cluster_defaults(workspace_id, defaults);
}

// Returns one of three outcomes: an error, None when the workspace has no stored defaults, or a
// flat DefaultComputeSpecs.
core::Task<std::optional<api::DefaultComputeSpecs>> get_workspace_default_compute_specs(ControlPlaneClient& c,
                                                                                        Uuid workspace_id) {
  auto defaults = co_await c.get_cluster_defaults(workspace_id);
  if (!defaults) co_return std::unexpected(std::move(defaults.error()));
  // get_cluster_defaults yields an expected holding an optional; the empty inner optional becomes
  // Python None.
  if (!*defaults) co_return std::nullopt;
  api::DefaultComputeSpecs out;
  out.storage = (*defaults)->storage;
  out.cluster_size = (*defaults)->cluster_size;
  // Flattens the variant. Instance-type specs fill only instance_type, from the standard type, and
  // the big instance type is not carried. Resource specs fill cpus and ram_gb, and architectures
  // are not carried. Fields of the other kind stay unset.
  if (const auto* named = std::get_if<models::InstanceTypeSpecs>(&(*defaults)->instance_specs)) {
    out.instance_type = named->standard;
  } else {
    // Anything that is not InstanceTypeSpecs is read as ResourceSpecs; std::get throws
    // bad_variant_access if it holds another alternative.
    const auto& counted = std::get<models::ResourceSpecs>((*defaults)->instance_specs);
    out.cpus = counted.cpus;
    out.ram_gb = counted.ram_gb;
  }
  co_return out;
}

// ---- the table

using api::call;
using C = ControlPlaneClient;

// An empty span for methods that take nothing besides self.
constexpr std::span<const Param> kNone{};
// The false flag appears on exactly the parameters whose docstring shows a default. Each array
// lists names in the order of its operation's parameters after the client.
constexpr Param kAuthenticate[] = {{"client_id", false}, {"client_secret", false}, {"interactive", false}};
constexpr Param kOrganizationId[] = {{"organization_id"}};
constexpr Param kName[] = {{"name"}};
constexpr Param kWorkspaceId[] = {{"workspace_id"}};
constexpr Param kServiceAccount[] = {{"workspace_id"}, {"name"}, {"description"}};
constexpr Param kServiceAccountId[] = {{"workspace_id"}, {"user_id"}};
constexpr Param kNameOrganization[] = {{"name"}, {"organization_id"}};
constexpr Param kWorkspaceQuery[] = {{"workspace_id"}, {"query_id"}};
constexpr Param kWorkspaceManifest[] = {{"workspace_id"}, {"manifest_name"}};
constexpr Param kWorkspaceName[] = {{"workspace_id"}, {"name"}};
constexpr Param kWorkspaceCompute[] = {{"workspace_id"}, {"compute_id"}};
constexpr Param kQueryId[] = {{"query_id"}};
constexpr Param kSubmitQuery[] = {{"compute_id"}, {"plan"}, {"settings"}, {"labels"}, {"lineage_context"}};
// status also carries a third flag set to true. It is the one parameter the docstring places after
// "*", which makes it keyword-only.
constexpr Param kComputeClusters[] = {{"workspace_id"}, {"status", false, true}};
constexpr Param kWorkspaces[] = {{"name", false}, {"organization_id", false}};
constexpr Param kSetDefaults[] = {{"workspace_id"}, {"instance_type"},     {"cpus"},        {"ram_gb"},
                                  {"storage"},      {"cpu_architectures"}, {"cluster_size"}};
// The fifteen start parameters are shared by start_compute and register_compute_cluster_manifest
// in start_args's order. The macro is undefined right after use.
#define KAVELO_START_PARAMS                                                                                \
  {"cluster_size"}, {"mode"}, {"cpus"}, {"ram_gb"}, {"cpu_architectures"}, {"instance_type"}, {"storage"}, \
      {"big_instance_type"}, {"big_instance_multiplier"}, {"big_instance_storage"}, {"requirements_txt"},  \
      {"env_vars"}, {"labels"}, {"log_level"}, {"idle_timeout_mins"}
constexpr Param kStartCompute[] = {{"workspace_id"}, KAVELO_START_PARAMS};
constexpr Param kRegisterManifest[] = {{"workspace_id"}, {"name"}, KAVELO_START_PARAMS};
#undef KAVELO_START_PARAMS

// Shared tail of the two long docstrings, appended after each method's own leading parameters. It
// closes the signature and adds the "\n--\n\n" separator that CPython uses to split a text
// signature from the docstring.
#define KAVELO_START_SIGNATURE                                                                                       \
  "cluster_size, mode, cpus, ram_gb, cpu_architectures, instance_type, storage, big_instance_type, "                 \
  "big_instance_multiplier, big_instance_storage, requirements_txt, env_vars, labels, log_level, idle_timeout_mins)" \
  "\n--\n\n"

// Registered in this order, by group: authentication, organizations, service accounts, queries through the control
// plane, AWS workspaces, user, query records, compute, on-premises workspaces, workspaces.
constexpr api::Entry kMethods[] = {
    {"login", "login($self)\n--\n\n", kNone, call<&C::login>},
    {"clear_authentication", "clear_authentication($self)\n--\n\n", kNone, call<&C::clear_authentication>},
    {"get_auth_header", "get_auth_header($self)\n--\n\n", kNone, call<&C::get_auth_header>},
    {"authenticate", "authenticate($self, client_id=None, client_secret=None, interactive=True)\n--\n\n", kAuthenticate,
     call<&authenticate>},

    {"get_organization", "get_organization($self, organization_id)\n--\n\n", kOrganizationId,
     call<&C::get_organization>},
    {"create_organization", "create_organization($self, name)\n--\n\n", kName, call<&C::create_organization>},
    {"delete_organization", "delete_organization($self, organization_id)\n--\n\n", kOrganizationId,
     call<&C::delete_organization>},
    {"get_organizations", "get_organizations($self, name)\n--\n\n", kName, call<&C::get_organizations>},

    {"get_service_accounts", "get_service_accounts($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&C::get_workspace_tokens>},
    {"create_service_account", "create_service_account($self, workspace_id, name, description)\n--\n\n",
     kServiceAccount, call<&create_service_account>},
    {"delete_service_account", "delete_service_account($self, workspace_id, user_id)\n--\n\n", kServiceAccountId,
     call<&C::delete_workspace_token>},

    {"get_query_result", "get_query_result($self, query_id)\n--\n\n", kQueryId, call<&api::get_query_result>},
    {"submit_query", "submit_query($self, compute_id, plan, settings, labels, lineage_context)\n--\n\n", kSubmitQuery,
     call<&api::submit_query>},

    {"create_aws_workspace", "create_aws_workspace($self, name, organization_id)\n--\n\n", kNameOrganization,
     call<&create_aws_workspace>},
    {"get_workspace_setup_url", "get_workspace_setup_url($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&C::get_aws_workspace_setup_url>},
    {"get_workspace_stack", "get_workspace_stack($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&C::get_aws_workspace_stack>},
    {"get_workspace_aws_connection", "get_workspace_aws_connection($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&control::workspace_aws::connection>},
    {"delete_workspace_aws_connection", "delete_workspace_aws_connection($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&C::delete_workspace_aws_connection>},

    {"get_user", "get_user($self)\n--\n\n", kNone, call<&C::get_logged_in_user>},
    {"set_user_default_workspace", "set_user_default_workspace($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&C::set_default_workspace>},

    {"get_query", "get_query($self, workspace_id, query_id)\n--\n\n", kWorkspaceQuery, call<&C::get_query>},
    {"cancel_proxy_query", "cancel_proxy_query($self, workspace_id, query_id)\n--\n\n", kWorkspaceQuery,
     call<&C::cancel_query>},
    {"get_queries", "get_queries($self, workspace_id)\n--\n\n", kWorkspaceId, call<&get_queries>},

    {"get_compute_cluster_manifest", "get_compute_cluster_manifest($self, workspace_id, manifest_name)\n--\n\n",
     kWorkspaceManifest, call<&C::find_compute_cluster_manifest>},
    {"get_compute_cluster", "get_compute_cluster($self, workspace_id, compute_id)\n--\n\n", kWorkspaceCompute,
     call<&C::get_compute_cluster>},
    {"stop_compute_cluster", "stop_compute_cluster($self, workspace_id, compute_id)\n--\n\n", kWorkspaceCompute,
     call<&C::stop_compute_cluster>},
    {"get_compute_server_info", "get_compute_server_info($self, workspace_id, compute_id)\n--\n\n", kWorkspaceCompute,
     call<&C::get_public_server_info>},
    {"get_compute_cluster_token", "get_compute_cluster_token($self, workspace_id, compute_id)\n--\n\n",
     kWorkspaceCompute, call<&C::get_compute_cluster_token>},
    {"get_compute_cluster_nodes", "get_compute_cluster_nodes($self, workspace_id, compute_id)\n--\n\n",
     kWorkspaceCompute, call<&C::get_compute_cluster_nodes>},
    {"register_compute_cluster_manifest",
     "register_compute_cluster_manifest($self, workspace_id, name, " KAVELO_START_SIGNATURE, kRegisterManifest,
     call<&register_compute_cluster_manifest>},
    {"unregister_compute_cluster_manifest", "unregister_compute_cluster_manifest($self, workspace_id, name)\n--\n\n",
     kWorkspaceName, call<&C::unregister_compute_cluster_manifest>},
    {"start_compute_cluster_manifest", "start_compute_cluster_manifest($self, workspace_id, name)\n--\n\n",
     kWorkspaceName, call<&start_compute_cluster_manifest>},
    {"start_compute", "start_compute($self, workspace_id, " KAVELO_START_SIGNATURE, kStartCompute,
     call<&start_compute>},
    {"get_compute_clusters", "get_compute_clusters($self, workspace_id, *, status=None)\n--\n\n", kComputeClusters,
     call<&get_compute_clusters>},

    {"create_on_prem_workspace", "create_on_prem_workspace($self, name, organization_id)\n--\n\n", kNameOrganization,
     call<&create_on_prem_workspace>},
    {"delete_on_prem_workspace", "delete_on_prem_workspace($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&C::delete_on_prem_workspace>},

    {"create_workspace",
     "create_workspace($self, name, organization_id)\n--\n\n"
     "Create a workspace without attaching any infrastructure provider to it.",
     kNameOrganization, call<&create_workspace>},
    {"get_workspace", "get_workspace($self, workspace_id)\n--\n\n", kWorkspaceId, call<&C::get_workspace>},
    {"delete_workspace", "delete_workspace($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&C::delete_workspace, true>},
    {"get_workspace_cluster_defaults", "get_workspace_cluster_defaults($self, workspace_id)\n--\n\n", kWorkspaceId,
     call<&C::get_cluster_defaults>},
    {"set_workspace_cluster_defaults",
     "set_workspace_cluster_defaults($self, workspace_id, instance_type, cpus, ram_gb, storage, cpu_architectures, "
     "cluster_size)\n--\n\n",
     kSetDefaults, call<&set_workspace_cluster_defaults>},
    {"get_workspaces", "get_workspaces($self, name=None, organization_id=None)\n--\n\n", kWorkspaces,
     call<&C::get_workspaces>},
    {"get_workspace_default_compute_specs", "get_workspace_default_compute_specs($self, workspace_id)\n--\n\n",
     kWorkspaceId, call<&get_workspace_default_compute_specs>},
};
#undef KAVELO_START_SIGNATURE

// The count drives the index sequence below, so each table entry gets its own dispatch<I>
// instantiation.
constexpr size_t kMethodCount = std::size(kMethods);

// ---- the object

struct ApiClientObject {
  // The client lives behind a heap shared_ptr because tp_alloc memory runs no C++ constructors.
  // The pointer is set in api_client_new and released in api_client_dealloc.
  PyObject_HEAD std::shared_ptr<ControlPlaneClient>* client;
  std::atomic<int64_t> borrows;  // n > 0 while n calls run; -1 would be an exclusive borrow, which no method takes
};

// A shared borrow of the object for one call.
class SharedBorrow {
 public:
  // Compare-and-swap loop: n + 1 is stored unless the count is -1. On failure, including spurious
  // failures of the weak form, n is reloaded and the check runs again.
  explicit SharedBorrow(ApiClientObject* self) : self_(self) {
    int64_t n = self_->borrows.load();
    while (n != -1 && !self_->borrows.compare_exchange_weak(n, n + 1)) {
    }
    // ok_ records whether the increment happened, so the destructor only decrements a count it
    // actually raised.
    ok_ = n != -1;
  }
  ~SharedBorrow() {
    if (ok_) self_->borrows.fetch_sub(1);
  }
  // Copying is deleted so each successful borrow is given back exactly once.
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const { return ok_; }

 private:
  ApiClientObject* self_;
  bool ok_ = false;
};

// "ApiClient.<method>", the callable's name in bind errors.
const std::string& qualified_name(size_t index) {
  // The names are built once on first call. The vector is never deleted, so returned references
  // and their c_str() pointers stay valid even during static destruction.
  static const auto* names = [] {
    auto* out = new std::vector<std::string>();
    for (const auto& m : kMethods) out->push_back(std::string("ApiClient.") + m.name);
    return out;
  }();
  return (*names)[index];
}

// One function per table entry. It binds the arguments, takes a shared borrow and runs the entry;
// each failure returns nullptr with a Python error set.
template <size_t I>
PyObject* dispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const api::Entry& entry = kMethods[I];
  Signature sig{qualified_name(I).c_str(), entry.params};
  // The array has at least one slot, so data() points at real storage even for methods with no
  // parameters. bound{} starts every slot as nullptr.
  std::array<PyObject*, std::max<size_t>(entry.params.size(), 1)> bound{};
  // Arguments are bound before borrowing, so a bind error returns without touching the borrow
  // count.
  if (!parse_args(sig, args, nargs, kwnames, bound.data())) return nullptr;
  auto* object = reinterpret_cast<ApiClientObject*>(self);
  SharedBorrow borrow(object);
  if (!borrow.ok()) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return nullptr;
  }
  // The first * yields the shared_ptr and the second the client. entry.run converts the bound
  // values by the entry's params and runs the operation.
  return entry.run(entry.params, **object->client, bound.data());
}

template <size_t... I>
std::array<PyMethodDef, sizeof...(I) + 1> method_defs(std::index_sequence<I...>) {
  // The fastcall function is cast through void(*)() into the PyCFunction slot. METH_FASTCALL |
  // METH_KEYWORDS tells CPython which signature it really has. The trailing all-null entry ends
  // the list.
  return {PyMethodDef{kMethods[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch<I>)),
                      METH_FASTCALL | METH_KEYWORDS, kMethods[I].doc}...,
          PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

// Py_tp_methods points into this array, so it must outlive the class; it is a namespace-scope
// object.
auto methods = method_defs(std::make_index_sequence<kMethodCount>{});

// The constructor accepts no arguments; the empty span makes any argument a bind error.
constexpr Signature kConstructor{"ApiClient", kNone};

PyObject* api_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!parse_args(kConstructor, args, kwargs, nullptr)) return nullptr;
  // The client is taken before allocation, and every ApiClient object shares this one process-wide
  // client.
  std::shared_ptr<ControlPlaneClient> client = control::global_client();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* object = reinterpret_cast<ApiClientObject*>(self);
  // If tp_alloc failed above, nothing was allocated yet; the shared_ptr copy is heap-made only for
  // a live object.
  object->client = new std::shared_ptr<ControlPlaneClient>(std::move(client));
  // Placement new constructs the atomic in raw tp_alloc memory, starting at 0, meaning no borrows.
  new (&object->borrows) std::atomic<int64_t>(0);
  return self;
}

void api_client_dealloc(PyObject* self) {
  // The type is read first because self cannot be touched after tp_free. Instances of a heap type
  // hold a reference to it, which the final Py_DECREF drops.
  PyTypeObject* type = Py_TYPE(self);
  release_native(reinterpret_cast<ApiClientObject*>(self)->client);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot api_client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(api_client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(api_client_dealloc)},
    {Py_tp_methods, methods.data()},
    {Py_tp_doc, const_cast<char*>("ApiClient()\n--\n\n")},
    {0, nullptr},
};

// With the "builtins." prefix, the class reports builtins as its module. IMMUTABLETYPE stops
// Python code from setting attributes on the type.
PyType_Spec api_client_spec = {"builtins.ApiClient", sizeof(ApiClientObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, api_client_slots};

}  // namespace

namespace classes {
// The class is created once on first call through OnceObject; later calls return the same class.
PyObject* ApiClient() {
  static OnceObject cell;
  return cell.get([] { return make_class(&api_client_spec); });
}
}  // namespace classes

}  // namespace kavelo::python
