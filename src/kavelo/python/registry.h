// The module's names. Each class and function is reached through a getter named after its Python name.
// The getters are weak: a subsystem that is not built yet simply does not define its getter, and the
// registration table skips it. To add an entry, define the getter in a .cpp of src/kavelo/python/:
//
//   namespace kavelo::python::classes {
//   PyObject* ComputeModel() {                  // borrowed type object, null with an exception on failure
//     static OnceObject cell;
//     return cell.get([] { return make_class(&compute_model_spec); });
//   }
//   }
//
//   namespace kavelo::python::functions {
//   PyMethodDef* cli_main() {                   // a definition that lives for the process
//     static PyMethodDef def{"cli_main", cli_main_impl, METH_NOARGS, "cli_main()\n--\n\n"};
//     return &def;
//   }
//   }
//
// Nothing else changes: the table in registry.cpp already lists every name in its place.
#pragma once

#include "kavelo/python/py.h"

#define KAVELO_WEAK [[gnu::weak]]

namespace kavelo::python::classes {
KAVELO_WEAK PyObject* AwsConnectionStatusModel();
KAVELO_WEAK PyObject* ClientOptions();
KAVELO_WEAK PyObject* ClusterDeploymentModel();
KAVELO_WEAK PyObject* ComputeClusterNodeInfoModel();
KAVELO_WEAK PyObject* ComputeClusterPublicInfoModel();
KAVELO_WEAK PyObject* ComputeContextSpecs();
KAVELO_WEAK PyObject* ComputeModel();
KAVELO_WEAK PyObject* ComputeStatusModel();
KAVELO_WEAK PyObject* ComputeTokenModel();
KAVELO_WEAK PyObject* ComputeVersionsPy();
KAVELO_WEAK PyObject* DBCPUArchitectureModel();
KAVELO_WEAK PyObject* DBClusterModeModel();
KAVELO_WEAK PyObject* DefaultComputeSpecs();
KAVELO_WEAK PyObject* DeleteWorkspaceModel();
KAVELO_WEAK PyObject* FileTypeModel();
KAVELO_WEAK PyObject* FlightResult();
KAVELO_WEAK PyObject* LogLevelModel();
KAVELO_WEAK PyObject* ManifestModel();
KAVELO_WEAK PyObject* OrganizationModel();
KAVELO_WEAK PyObject* OrganizationSubscriptionStateModel();
KAVELO_WEAK PyObject* OrganizationTierModel();
KAVELO_WEAK PyObject* PlanFormatPy();
KAVELO_WEAK PyObject* TraceSpan();
KAVELO_WEAK PyObject* PyLineageContext();
KAVELO_WEAK PyObject* PyNumWorkers();
KAVELO_WEAK PyObject* PyQuerySettings();
KAVELO_WEAK PyObject* PyShuffleOpts();
KAVELO_WEAK PyObject* QueryCloudObserver();
KAVELO_WEAK PyObject* QueryDetailPy();
KAVELO_WEAK PyObject* QueryEngineModel();
KAVELO_WEAK PyObject* QueryInfoPy();
KAVELO_WEAK PyObject* QueryMetricPoller();
KAVELO_WEAK PyObject* QueryModel();
KAVELO_WEAK PyObject* QueryPlanTimingPy();
KAVELO_WEAK PyObject* QueryPlansPy();
KAVELO_WEAK PyObject* QueryStateTimingModel();
KAVELO_WEAK PyObject* QueryStatusCodeModel();
KAVELO_WEAK PyObject* QueryTypeModel();
KAVELO_WEAK PyObject* QueryWithStateTimingAndResultModel();
KAVELO_WEAK PyObject* ResultModel();
KAVELO_WEAK PyObject* SchedulerClient();
KAVELO_WEAK PyObject* StageStatsPy();
KAVELO_WEAK PyObject* StatusModel();
KAVELO_WEAK PyObject* TLSOptions();
KAVELO_WEAK PyObject* TerminationModel();
KAVELO_WEAK PyObject* TerminationReasonModel();
KAVELO_WEAK PyObject* UserModel();
KAVELO_WEAK PyObject* WorkspaceApiToken();  // the type WorkspaceAPITokenModel
KAVELO_WEAK PyObject* WorkspaceApiTokenWithNameModel();
KAVELO_WEAK PyObject* WorkspaceAwsConnectionModel();
KAVELO_WEAK PyObject* WorkspaceAwsStackModel();
KAVELO_WEAK PyObject* WorkspaceClusterDefaultsModel();
KAVELO_WEAK PyObject* WorkspaceDeploymentModel();
KAVELO_WEAK PyObject* WorkspaceModel();
KAVELO_WEAK PyObject* WorkspaceSetupUrlModel();
KAVELO_WEAK PyObject* WorkspaceStateModel();
KAVELO_WEAK PyObject* WorkspaceWithUrlModel();
KAVELO_WEAK PyObject* ApiClient();  // the type WrappedAPIClient
}  // namespace kavelo::python::classes

namespace kavelo::python::functions {
KAVELO_WEAK PyMethodDef* serialize_query_settings();
KAVELO_WEAK PyMethodDef* flush_traces();
KAVELO_WEAK PyMethodDef* py_is_token_expired();
KAVELO_WEAK PyMethodDef* kavelo_version();
KAVELO_WEAK PyMethodDef* python_version();
KAVELO_WEAK PyMethodDef* resolve_compute_context_specs();
KAVELO_WEAK PyMethodDef* cli_main();
}  // namespace kavelo::python::functions

namespace kavelo::python {

// The initialisation step of a new module object: trace-export warning, version record, classes, exception
// types, functions. 0, or -1 with an exception set.
int exec_module(PyObject* module);

}  // namespace kavelo::python
