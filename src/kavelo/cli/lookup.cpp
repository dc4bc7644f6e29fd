/*
 * Resolves organization and workspace names by asking the control plane for a name-filtered
 * listing, then keeping only records whose name equals the request exactly. Exactly one match is
 * returned; none or several become an error whose text tells the user what to run next. Workspace
 * lookups first resolve the optional organization name to its id so the listing is narrowed to
 * that organization, and resolve_organization falls back to the user's single organization when no
 * name is given.
 */
#include "kavelo/cli/lookup.h"

#include <fmt/format.h>

namespace kavelo::cli {

namespace organization {

core::Task<std::vector<models::OrganizationModel>> get_all_organizations(control::ControlPlaneClient& client,
                                                                         std::optional<std::string> name) {
  co_return co_await client.get_organizations(std::move(name));
}

core::Task<models::OrganizationModel> get_organization_by_name(control::ControlPlaneClient& client, std::string name) {
  // The name is still needed after the listing for the exact comparison, so the filter gets its
  // own copy.
  std::optional<std::string> filter = name;
  auto listed = co_await get_all_organizations(client, std::move(filter));
  if (!listed) co_return core::fail(std::move(listed.error()));
  std::vector<models::OrganizationModel> matches;
  for (auto& org : *listed)
    if (org.name == name) matches.push_back(std::move(org));
  if (matches.empty())
    co_return core::fail(core::ApiError::other(
        fmt::format("No organization with the name {0} was found.\n\nHint: Run `kc organization list` to see the "
                    "ones you have, or `kc organization setup --name {0}` to create this one.",
                    name)));
  // Several exact matches are reported with all their IDs joined by ", " so the user can tell them
  // apart.
  if (matches.size() > 1) {
    std::string ids;
    for (const auto& org : matches) ids += (ids.empty() ? "" : ", ") + org.id.to_string();
    co_return core::fail(core::ApiError::other(
        fmt::format("You have {} organizations named {}: {}.\n\nHint: Refer to the organization by ID with "
                    "`kc.Organization(id=UUID('...'))`, or ask an admin of one of them to rename it in the dashboard "
                    "under Organization > Settings.",
                    matches.size(), name, ids)));
  }
  co_return std::move(matches.front());
}

core::Task<models::OrganizationModel> resolve_organization(const Session& session,
                                                           std::optional<std::string> organization_name) {
  // A given name goes straight to the exact lookup, and no announcement is printed.
  if (organization_name) co_return co_await get_organization_by_name(session.api(), std::move(*organization_name));
  auto listed = co_await get_all_organizations(session.api(), std::nullopt);
  if (!listed) co_return core::fail(std::move(listed.error()));
  if (listed->empty())
    co_return core::fail(
        core::ApiError::other("You have no organizations yet. Run `kc organization setup --name <name>` first."));
  // Without a name there must be exactly one organization; with two or more, all names are shown
  // and the user is asked for -o.
  if (listed->size() > 1) {
    std::string names;
    for (const auto& org : *listed) names += (names.empty() ? "" : ", ") + org.name;
    co_return core::fail(core::ApiError::other(
        fmt::format("You have several organizations. Add `-o <name>` to say which one: {}.", names)));
  }
  // The chosen organization is announced, and a failed print fails the lookup.
  if (auto printed = session.print(fmt::format("Using organization {}.\n", listed->front().name)); !printed)
    co_return core::fail(std::move(printed.error()));
  co_return std::move(listed->front());
}

}  // namespace organization

namespace workspace {

core::Task<std::vector<models::WorkspaceModel>> get_all_workspaces(control::ControlPlaneClient& client,
                                                                   std::optional<std::string> name,
                                                                   std::optional<models::Uuid> organization_id) {
  co_return co_await client.get_workspaces(std::move(name), organization_id);
}

core::Task<models::WorkspaceModel> get_workspace_by_name(control::ControlPlaneClient& client,
                                                         std::string workspace_name,
                                                         std::optional<std::string> organization_name) {
  std::optional<models::Uuid> organization_id;
  // A failed organization lookup, such as an unknown or duplicated name, ends the workspace lookup
  // with that error.
  if (organization_name) {
    auto org = co_await organization::get_organization_by_name(client, std::move(*organization_name));
    if (!org) co_return core::fail(std::move(org.error()));
    organization_id = org->id;
  }
  std::optional<std::string> filter = workspace_name;
  auto listed = co_await get_all_workspaces(client, std::move(filter), organization_id);
  if (!listed) co_return core::fail(std::move(listed.error()));
  std::vector<models::WorkspaceModel> matches;
  for (auto& ws : *listed)
    if (ws.name == workspace_name) matches.push_back(std::move(ws));
  if (matches.empty())
    co_return core::fail(core::ApiError::other(fmt::format("No workspace with the name {} was found", workspace_name)));
  // Several matches can occur when no organization was given and workspaces in different
  // organizations share the name.
  if (matches.size() > 1)
    co_return core::fail(core::ApiError::other(
        fmt::format("Multiple workspaces with the name {} were found. Specify an organization", workspace_name)));
  co_return std::move(matches.front());
}

}  // namespace workspace

}  // namespace kavelo::cli
