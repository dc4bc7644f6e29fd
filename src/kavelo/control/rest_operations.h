// The 39 REST operations of the control-plane interface over one shared request path: authenticate, build, send,
// judge the answer, and map a failure with the authentication method in use at that moment. Each operation is
// only its method, path, query keys and body. The client object supplies the three hooks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavelo/control/control_plane_client.h"

namespace kavelo::backend {
class ApiClient;
struct ApiError;
}  // namespace kavelo::backend

namespace kavelo::control {

struct WireRequest;
struct PageQuery;

class RestOperations : public ControlPlaneClient {
 public:
  // A listing walks at most this many pages; a longer one fails instead of being cut short.
  static constexpr int64_t kMaxPages = 10'000;
  // Records asked for per page.
  static constexpr int64_t kPageLimit = 1000;

  core::Task<OrganizationModel> get_organization(Uuid organization_id) override;
  core::Task<OrganizationModel> create_organization(std::string name) override;
  core::Task<void> delete_organization(Uuid organization_id) override;
  core::Task<std::vector<OrganizationModel>> get_organizations(std::optional<std::string> name) override;

  core::Task<WorkspaceModel> create_workspace(WorkSpaceArgs args) override;
  core::Task<WorkspaceModel> get_workspace(Uuid workspace_id) override;
  core::Task<std::optional<DeleteWorkspaceModel>> delete_workspace(Uuid workspace_id) override;
  core::Task<std::vector<WorkspaceModel>> get_workspaces(std::optional<std::string> name,
                                                         std::optional<Uuid> organization_id) override;

  core::Task<std::optional<WorkspaceClusterDefaultsModel>> get_cluster_defaults(Uuid workspace_id) override;
  core::Task<void> set_cluster_defaults(Uuid workspace_id, const WorkspaceClusterDefaultsModel& defaults) override;

  core::Task<WorkspaceWithUrlModel> create_aws_workspace(WorkSpaceArgs args) override;
  core::Task<WorkspaceSetupUrlModel> get_aws_workspace_setup_url(Uuid workspace_id) override;
  core::Task<WorkspaceAwsStackModel> get_aws_workspace_stack(Uuid workspace_id) override;
  core::Task<WorkspaceAwsConnectionModel> get_aws_connection(Uuid workspace_id) override;
  core::Task<DeleteWorkspaceModel> delete_workspace_aws_connection(Uuid workspace_id) override;
  core::Task<WorkspaceModel> create_on_prem_workspace(WorkSpaceArgs args) override;
  core::Task<void> delete_on_prem_workspace(Uuid workspace_id) override;

  core::Task<ManifestModel> find_compute_cluster_manifest(Uuid workspace_id, std::string name) override;
  core::Task<ComputeModel> get_compute_cluster(Uuid workspace_id, Uuid cluster_id) override;
  core::Task<void> stop_compute_cluster(Uuid workspace_id, Uuid cluster_id) override;
  core::Task<ComputeClusterPublicInfoModel> get_public_server_info(Uuid workspace_id, Uuid cluster_id) override;
  core::Task<ComputeTokenModel> get_compute_cluster_token(Uuid workspace_id, Uuid cluster_id) override;
  core::Task<std::vector<ComputeClusterNodeInfoModel>> get_compute_cluster_nodes(Uuid workspace_id,
                                                                                 Uuid cluster_id) override;
  core::Task<ManifestModel> register_compute_cluster_manifest(Uuid workspace_id,
                                                              RegisterComputeClusterManifestArgs args) override;
  core::Task<void> unregister_compute_cluster_manifest(Uuid workspace_id, std::string name) override;
  core::Task<ComputeModel> start_compute_cluster_manifest(Uuid workspace_id,
                                                          StartComputeClusterManifestArgs args) override;
  core::Task<ComputeModel> start_compute_cluster(Uuid workspace_id, StartComputeClusterArgs args) override;
  core::Task<std::vector<ComputeModel>> get_compute_clusters(Uuid workspace_id, ComputeClusterFilter filter) override;

  core::Task<QueryWithStateTimingAndResultModel> get_query(Uuid workspace_id, Uuid query_id) override;
  core::Task<void> cancel_query(Uuid workspace_id, Uuid query_id) override;
  core::Task<std::vector<QueryModel>> get_queries(Uuid workspace_id, QueryFilter filter) override;
  core::Task<void> observe_query_started(Uuid workspace_id, Uuid query_id, Timestamp timestamp) override;
  core::Task<void> observe_query_update(Uuid workspace_id, Uuid query_id, QueryUpdateArgs args) override;
  core::Task<void> observe_query_failed(Uuid workspace_id, Uuid query_id, QueryFailedArgs args) override;

  core::Task<UserModel> get_logged_in_user() override;
  core::Task<void> set_default_workspace(Uuid workspace_id) override;

  core::Task<std::vector<WorkspaceApiTokenWithNameModel>> get_workspace_tokens(Uuid workspace_id) override;
  core::Task<WorkspaceAPITokenModel> create_workspace_token(Uuid workspace_id, WorkSpaceTokenBodyArgs args) override;
  core::Task<void> delete_workspace_token(Uuid workspace_id, Uuid token_id) override;

 protected:
  // Makes sure valid credentials are held and written into the authorization cell; fails with AuthLoadError.
  virtual core::Task<void> authorize() = 0;
  // Turns a failed request into the operation's error, naming the authentication method in use now.
  virtual core::ApiError map_error(backend::ApiError error) const = 0;
  // The REST transport every request is built on.
  virtual backend::ApiClient& api_client() = 0;

  // Lowers the page bound (tests of the bound itself).
  void set_max_pages(int64_t pages) { max_pages_ = pages; }

 private:
  template <class T, class Judge>
  core::Task<T> call(WireRequest request, Judge judge);
  template <class T>
  core::Task<std::vector<T>> call_paginated(PageQuery query);

  int64_t max_pages_ = kMaxPages;
};

}  // namespace kavelo::control
