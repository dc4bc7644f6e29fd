// Organization and workspace names turned into records: exact, case-sensitive matches among what the control
// plane lists, with a message when none or several match.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavelo/cli/session.h"

namespace kavelo::cli {

namespace organization {

core::Task<std::vector<models::OrganizationModel>> get_all_organizations(control::ControlPlaneClient& client,
                                                                         std::optional<std::string> name);
core::Task<models::OrganizationModel> get_organization_by_name(control::ControlPlaneClient& client, std::string name);
// The organization a new workspace goes into: the named one, else the user's only one (announced on standard
// output).
core::Task<models::OrganizationModel> resolve_organization(const Session& session,
                                                           std::optional<std::string> organization_name);

}  // namespace organization

namespace workspace {

core::Task<std::vector<models::WorkspaceModel>> get_all_workspaces(control::ControlPlaneClient& client,
                                                                   std::optional<std::string> name,
                                                                   std::optional<models::Uuid> organization_id);
core::Task<models::WorkspaceModel> get_workspace_by_name(control::ControlPlaneClient& client,
                                                         std::string workspace_name,
                                                         std::optional<std::string> organization_name);

}  // namespace workspace

}  // namespace kavelo::cli
