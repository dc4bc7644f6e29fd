// The one interface through which the rest of the client talks to the control plane: 43 operations whose
// declaration order is the dispatch order. Every operation but clear_authentication is a lazy coroutine: calling it
// only captures the arguments; nothing is checked, locked or sent until the task is awaited, and destroying the
// task before it completes abandons it at the step it has reached (an unsent request is never sent).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavelo/control/records.h"
#include "kavelo/core/task.h"

namespace kavelo::control {

// Filter of the compute-cluster listing: only `status` reaches the request.
struct ComputeClusterFilter {
  std::optional<std::vector<ComputeStatusModel>> status;
};

// Filter of the query listing.
struct QueryFilter {
  std::optional<Uuid> cluster_id;
  std::optional<Uuid> user_id;
};

// The failure report of a query run.
struct QueryFailedArgs {
  Timestamp timestamp;
  std::string error;
};

class ControlPlaneClient {
 public:
  virtual ~ControlPlaneClient() = default;

  // Authentication (the client object's own operations).
  virtual core::Task<void> login() = 0;
  virtual core::Task<void> authenticate(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                                        bool interactive) = 0;
  virtual void clear_authentication() = 0;
  virtual core::Task<std::string> get_auth_header() = 0;

  // Organizations.
  virtual core::Task<OrganizationModel> get_organization(Uuid organization_id) = 0;
  virtual core::Task<OrganizationModel> create_organization(std::string name) = 0;
  virtual core::Task<void> delete_organization(Uuid organization_id) = 0;
  virtual core::Task<std::vector<OrganizationModel>> get_organizations(std::optional<std::string> name) = 0;

  // Workspaces.
  virtual core::Task<WorkspaceModel> create_workspace(WorkSpaceArgs args) = 0;
  virtual core::Task<WorkspaceModel> get_workspace(Uuid workspace_id) = 0;
  virtual core::Task<std::optional<DeleteWorkspaceModel>> delete_workspace(Uuid workspace_id) = 0;
  virtual core::Task<std::vector<WorkspaceModel>> get_workspaces(std::optional<std::string> name,
                                                                 std::optional<Uuid> organization_id) = 0;

  // Cluster defaults. `defaults` is borrowed: the caller keeps it alive until the task completes.
  virtual core::Task<std::optional<WorkspaceClusterDefaultsModel>> get_cluster_defaults(Uuid workspace_id) = 0;
  virtual core::Task<void> set_cluster_defaults(Uuid workspace_id, const WorkspaceClusterDefaultsModel& defaults) = 0;

  // AWS and on-premises workspaces.
  virtual core::Task<WorkspaceWithUrlModel> create_aws_workspace(WorkSpaceArgs args) = 0;
  virtual core::Task<WorkspaceSetupUrlModel> get_aws_workspace_setup_url(Uuid workspace_id) = 0;
  virtual core::Task<WorkspaceAwsStackModel> get_aws_workspace_stack(Uuid workspace_id) = 0;
  virtual core::Task<WorkspaceAwsConnectionModel> get_aws_connection(Uuid workspace_id) = 0;
  virtual core::Task<DeleteWorkspaceModel> delete_workspace_aws_connection(Uuid workspace_id) = 0;
  virtual core::Task<WorkspaceModel> create_on_prem_workspace(WorkSpaceArgs args) = 0;
  virtual core::Task<void> delete_on_prem_workspace(Uuid workspace_id) = 0;

  // Compute clusters and manifests.
  virtual core::Task<ManifestModel> find_compute_cluster_manifest(Uuid workspace_id, std::string name) = 0;
  virtual core::Task<ComputeModel> get_compute_cluster(Uuid workspace_id, Uuid cluster_id) = 0;
  virtual core::Task<void> stop_compute_cluster(Uuid workspace_id, Uuid cluster_id) = 0;
  virtual core::Task<ComputeClusterPublicInfoModel> get_public_server_info(Uuid workspace_id, Uuid cluster_id) = 0;
  virtual core::Task<ComputeTokenModel> get_compute_cluster_token(Uuid workspace_id, Uuid cluster_id) = 0;
  virtual core::Task<std::vector<ComputeClusterNodeInfoModel>> get_compute_cluster_nodes(Uuid workspace_id,
                                                                                         Uuid cluster_id) = 0;
  virtual core::Task<ManifestModel> register_compute_cluster_manifest(Uuid workspace_id,
                                                                      RegisterComputeClusterManifestArgs args) = 0;
  virtual core::Task<void> unregister_compute_cluster_manifest(Uuid workspace_id, std::string name) = 0;
  virtual core::Task<ComputeModel> start_compute_cluster_manifest(Uuid workspace_id,
                                                                  StartComputeClusterManifestArgs args) = 0;
  virtual core::Task<ComputeModel> start_compute_cluster(Uuid workspace_id, StartComputeClusterArgs args) = 0;
  virtual core::Task<std::vector<ComputeModel>> get_compute_clusters(Uuid workspace_id,
                                                                     ComputeClusterFilter filter) = 0;

  // Queries and their observation.
  virtual core::Task<QueryWithStateTimingAndResultModel> get_query(Uuid workspace_id, Uuid query_id) = 0;
  virtual core::Task<void> cancel_query(Uuid workspace_id, Uuid query_id) = 0;
  virtual core::Task<std::vector<QueryModel>> get_queries(Uuid workspace_id, QueryFilter filter) = 0;
  virtual core::Task<void> observe_query_started(Uuid workspace_id, Uuid query_id, Timestamp timestamp) = 0;
  virtual core::Task<void> observe_query_update(Uuid workspace_id, Uuid query_id, QueryUpdateArgs args) = 0;
  virtual core::Task<void> observe_query_failed(Uuid workspace_id, Uuid query_id, QueryFailedArgs args) = 0;

  // The logged-in user.
  virtual core::Task<UserModel> get_logged_in_user() = 0;
  virtual core::Task<void> set_default_workspace(Uuid workspace_id) = 0;

  // Workspace tokens.
  virtual core::Task<std::vector<WorkspaceApiTokenWithNameModel>> get_workspace_tokens(Uuid workspace_id) = 0;
  virtual core::Task<WorkspaceAPITokenModel> create_workspace_token(Uuid workspace_id, WorkSpaceTokenBodyArgs args) = 0;
  virtual core::Task<void> delete_workspace_token(Uuid workspace_id, Uuid token_id) = 0;
};

}  // namespace kavelo::control
