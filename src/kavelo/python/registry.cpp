/*
 * Builds the extension module's contents when the module executes. Fixed tables pair each Python
 * name with a getter: classes, then exception types, then function definitions. Registration walks
 * each table in order and skips any entry whose weak getter was not linked in. exec_module runs
 * these steps in sequence and stops at the first failure, returning -1 with the exception still
 * set. Names registered before a failure stay on the module.
 */
#include "kavelo/python/registry.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "kavelo/net/openssl_exit.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/errors.h"
#include "kavelo/python/versions_probe.h"

namespace kavelo::python {
namespace {

// get stays null when the weak getter was not defined anywhere in the link. name is the attribute
// the value is registered under.
struct ClassEntry {
  const char* name;
  PyObject* (*get)();  // null when the subsystem is not built
};

// PyCFunction_NewEx keeps a pointer to the returned definition, so that definition must outlive
// every function object made from it.
struct FunctionEntry {
  const char* name;
  PyMethodDef* (*get)();
};

// Every class in registration order (see registry.h for adding one).
const ClassEntry kClasses[] = {
    {"AwsConnectionStatusModel", classes::AwsConnectionStatusModel},
    {"ClientOptions", classes::ClientOptions},
    {"ClusterDeploymentModel", classes::ClusterDeploymentModel},
    {"ComputeClusterNodeInfoModel", classes::ComputeClusterNodeInfoModel},
    {"ComputeClusterPublicInfoModel", classes::ComputeClusterPublicInfoModel},
    {"ComputeContextSpecs", classes::ComputeContextSpecs},
    {"ComputeModel", classes::ComputeModel},
    {"ComputeStatusModel", classes::ComputeStatusModel},
    {"ComputeTokenModel", classes::ComputeTokenModel},
    {"ComputeVersionsPy", classes::ComputeVersionsPy},
    {"DBCPUArchitectureModel", classes::DBCPUArchitectureModel},
    {"DBClusterModeModel", classes::DBClusterModeModel},
    {"DefaultComputeSpecs", classes::DefaultComputeSpecs},
    {"DeleteWorkspaceModel", classes::DeleteWorkspaceModel},
    {"FileTypeModel", classes::FileTypeModel},
    {"FlightResult", classes::FlightResult},
    {"LogLevelModel", classes::LogLevelModel},
    {"ManifestModel", classes::ManifestModel},
    {"OrganizationModel", classes::OrganizationModel},
    {"OrganizationSubscriptionStateModel", classes::OrganizationSubscriptionStateModel},
    {"OrganizationTierModel", classes::OrganizationTierModel},
    {"PlanFormatPy", classes::PlanFormatPy},
    {"TraceSpan", classes::TraceSpan},
    {"PyLineageContext", classes::PyLineageContext},
    {"PyNumWorkers", classes::PyNumWorkers},
    {"PyQuerySettings", classes::PyQuerySettings},
    {"PyShuffleOpts", classes::PyShuffleOpts},
    {"QueryCloudObserver", classes::QueryCloudObserver},
    {"QueryDetailPy", classes::QueryDetailPy},
    {"QueryEngineModel", classes::QueryEngineModel},
    {"QueryInfoPy", classes::QueryInfoPy},
    {"QueryMetricPoller", classes::QueryMetricPoller},
    {"QueryModel", classes::QueryModel},
    {"QueryPlanTimingPy", classes::QueryPlanTimingPy},
    {"QueryPlansPy", classes::QueryPlansPy},
    {"QueryStateTimingModel", classes::QueryStateTimingModel},
    {"QueryStatusCodeModel", classes::QueryStatusCodeModel},
    {"QueryTypeModel", classes::QueryTypeModel},
    {"QueryWithStateTimingAndResultModel", classes::QueryWithStateTimingAndResultModel},
    {"ResultModel", classes::ResultModel},
    {"SchedulerClient", classes::SchedulerClient},
    {"StageStatsPy", classes::StageStatsPy},
    {"StatusModel", classes::StatusModel},
    {"TLSOptions", classes::TLSOptions},
    {"TerminationModel", classes::TerminationModel},
    {"TerminationReasonModel", classes::TerminationReasonModel},
    {"UserModel", classes::UserModel},
    {"WorkspaceApiToken", classes::WorkspaceApiToken},
    {"WorkspaceApiTokenWithNameModel", classes::WorkspaceApiTokenWithNameModel},
    {"WorkspaceAwsConnectionModel", classes::WorkspaceAwsConnectionModel},
    {"WorkspaceAwsStackModel", classes::WorkspaceAwsStackModel},
    {"WorkspaceClusterDefaultsModel", classes::WorkspaceClusterDefaultsModel},
    {"WorkspaceDeploymentModel", classes::WorkspaceDeploymentModel},
    {"WorkspaceModel", classes::WorkspaceModel},
    {"WorkspaceSetupUrlModel", classes::WorkspaceSetupUrlModel},
    {"WorkspaceStateModel", classes::WorkspaceStateModel},
    {"WorkspaceWithUrlModel", classes::WorkspaceWithUrlModel},
    {"ApiClient", classes::ApiClient},
};

// Exception types reuse ClassEntry and the same registration loop. They are registered after all
// classes.
const ClassEntry kExceptions[] = {
    {"NotFoundError", not_found_error_type},
    {"AuthLoadError", auth_load_error_type},
    {"EncodedKaveloError", encoded_kavelo_error_type},
    {"ComputeClusterMisspecified", compute_cluster_misspecified_type},
};

// Each definition becomes a module-level builtin function, bound to the module object.
const FunctionEntry kFunctions[] = {
    {"serialize_query_settings", functions::serialize_query_settings},
    {"flush_traces", functions::flush_traces},
    {"py_is_token_expired", functions::py_is_token_expired},
    {"kavelo_version", functions::kavelo_version},
    {"python_version", functions::python_version},
    {"resolve_compute_context_specs", functions::resolve_compute_context_specs},
    {"cli_main", functions::cli_main},
};

// Written straight to file descriptor 2 (not sys.stderr): the build has no trace exporter to honour it.
void warn_if_trace_export_requested() {
  // An unset variable and an empty string both count as not requested.
  const char* endpoint = std::getenv("OTLP_ENDPOINT");
  if (!endpoint || !*endpoint) return;
  constexpr std::string_view kLine =
      "kavelo_cloud: OTLP_ENDPOINT is set but this build has tracing compiled out (rebuild with "
      "`-DKAVELO_TRACE_EXPORT=ON`)\n";
  // write may accept fewer bytes than asked, so the loop resumes from done. It gives up silently
  // on an error or a zero-byte write, so a failed warning never fails the import.
  size_t done = 0;
  while (done < kLine.size()) {
    ssize_t n = ::write(2, kLine.data() + done, kLine.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Registration stops at the first getter that returns null or the first failed registration, and
// returns -1. Names registered before that stay on the module.
int register_entries(PyObject* module, std::span<const ClassEntry> entries) {
  for (const auto& e : entries) {
    if (!e.get) continue;
    PyObject* value = e.get();
    if (!value || register_value(module, e.name, value) < 0) return -1;
  }
  return 0;
}

int register_functions(PyObject* module) {
  // The module's name becomes the __module__ of each function. The Ref is released after the loop.
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (const auto& e : kFunctions) {
    if (!e.get) continue;
    // fn is owned here and released at the end of each iteration.
    Ref fn(PyCFunction_NewEx(e.get(), module, module_name.get()));
    if (!fn || register_value(module, e.name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace

// The order is fixed: OpenSSL exit handling, the trace warning, the version record, classes,
// exceptions, functions, then the exit hook. install_exit_hook's bool result becomes 0 or -1.
int exec_module(PyObject* module) {
  net::keep_openssl_through_exit();
  warn_if_trace_export_requested();
  if (fill_versions() < 0) return -1;
  if (register_entries(module, kClasses) < 0) return -1;
  if (register_entries(module, kExceptions) < 0) return -1;
  if (register_functions(module) < 0) return -1;
  return install_exit_hook() ? 0 : -1;
}

}  // namespace kavelo::python
