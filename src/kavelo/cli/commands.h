// The command handlers of `kc`, one per command, and the operations they share. Each prints on standard output
// and returns success, or the failure whose display text ends the run.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "kavelo/cli/command_line.h"
#include "kavelo/cli/session.h"

namespace kavelo::cli {

namespace organization {
core::Task<void> print_organizations(const Session& session);
core::Task<void> set_up_organization(const Session& session, std::optional<std::string> name);
core::Task<void> delete_organization(const Session& session, std::string name);
core::Task<void> print_organization_details(const Session& session, std::string name);
}  // namespace organization

namespace workspace {
core::Task<void> print_workspaces(const Session& session, std::optional<std::string> organization_name);
core::Task<void> create_workspace(const Session& session, WorkspaceRef ref, bool connect_aws, bool no_verify);
core::Task<void> delete_workspace(const Session& session, WorkspaceRef ref);
core::Task<void> print_workspace_details(const Session& session, WorkspaceRef ref);
}  // namespace workspace

namespace workspace_aws {
core::Task<void> connect(const Session& session, WorkspaceRef ref, bool verify);
core::Task<void> disconnect(const Session& session, WorkspaceRef ref);
core::Task<void> verify(const Session& session, WorkspaceRef ref);
// Shows and opens the workspace's setup link, then, with `verify`, waits for the connection.
core::Task<void> connect_by_id(const Session& session, models::Uuid workspace_id, bool verify);
// Reads the connection at once and then every `interval`, limit / interval times more, until it is Completed;
// a change into Failed or Deleted during the wait ends it.
core::Task<void> wait_until_connected(const Session& session, models::Uuid workspace_id,
                                      std::chrono::nanoseconds interval, std::chrono::nanoseconds limit);
// Never fails: a launcher failure is one WARN event.
asio::awaitable<void> open_browser(const Session& session, std::string url);
// " Check the status of the deployment in your AWS CloudFormation dashboard", with the console link when known.
std::string cloudformation_hint(const std::optional<models::WorkspaceAwsConnectionModel>& connection);
// Refuses while the workspace's AWS connection is still being set up.
core::Task<void> ensure_deletable(const Session& session, models::Uuid workspace_id);
}  // namespace workspace_aws

namespace compute {
core::Task<void> start_compute_cluster(const Session& session, WorkspaceRef ref, std::optional<uint32_t> cpus,
                                       std::optional<uint32_t> memory, std::optional<std::string> instance_type,
                                       std::optional<uint32_t> storage, uint32_t cluster_size,
                                       std::map<std::string, std::string> env_overrides, bool wait);
core::Task<void> stop_compute_cluster(const Session& session, WorkspaceRef ref, models::Uuid cluster_id);
core::Task<void> print_compute_details(const Session& session, WorkspaceRef ref, models::Uuid cluster_id);
core::Task<void> print_compute_clusters(const Session& session, std::optional<std::string> organization_name,
                                        std::optional<std::string> workspace_name);
}  // namespace compute

namespace service_account {
core::Task<void> create_service_account(const Session& session, WorkspaceRef ref, std::string name,
                                        std::optional<std::string> description);
}  // namespace service_account

}  // namespace kavelo::cli
