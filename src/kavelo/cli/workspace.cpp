/*
 * Command handlers for workspaces: list, create, delete and show, each resolving names to ids
 * before calling the client. Listing fetches organizations and workspaces together so each
 * workspace shows its organization by name. Creation can go straight on into connecting AWS.
 * Deletion first runs the AWS-connection check and turns a 400 refusal into advice.
 */
#include <fmt/format.h>

#include <map>

#include "kavelo/cli/both.h"
#include "kavelo/cli/commands.h"
#include "kavelo/cli/lookup.h"
#include "kavelo/cli/table.h"
#include "kavelo/control/workspace_aws.h"
#include "kavelo/net/trace.h"

namespace kavelo::cli::workspace {
namespace {

// The target under which this file's trace events are recorded.
constexpr const char* kTarget = "client_cli::workspace";

}  // namespace

core::Task<void> print_workspaces(const Session& session, std::optional<std::string> organization_name) {
  std::optional<models::OrganizationModel> organization;
  // An organization named here must exist: a failed lookup fails the command before anything is
  // listed, and the organization's id then narrows the workspace listing.
  if (organization_name) {
    auto found = co_await organization::get_organization_by_name(session.api(), std::move(*organization_name));
    if (!found) co_return core::fail(std::move(found.error()));
    organization = std::move(*found);
  }
  std::optional<models::Uuid> organization_id;
  if (organization) organization_id = organization->id;
  // The pair comes back as one result and is checked once.
  auto listed = co_await both(organization::get_all_organizations(session.api(), std::nullopt),
                              get_all_workspaces(session.api(), std::nullopt, organization_id));
  if (!listed) co_return core::fail(std::move(listed.error()));
  auto& [orgs, workspaces] = *listed;

  std::map<models::Uuid, std::string> names;
  // All organizations, not only the filtered one, feed the id-to-name map.
  for (const auto& org : orgs) names.insert_or_assign(org.id, org.name);
  if (workspaces.empty()) {
    if (organization)
      co_return session.print(fmt::format(
          "Organization {0} has no workspaces yet. Run `kc workspace create -o {0} -w <name>` to create one.\n",
          organization->name));
    co_return session.print("No workspaces yet. Run `kc workspace create -o <org> -w <name>` to create one.\n");
  }
  Table table;
  table.set_header({"NAME", "ID", "ORGANIZATION"});
  for (const auto& ws : workspaces) {
    auto name = names.find(ws.organization_id);
    // A workspace whose organization is not in the fetched list shows the organization's id
    // instead of a name.
    table.add_row({ws.name, ws.id.to_string(), name != names.end() ? name->second : ws.organization_id.to_string()});
  }
  co_return session.print(fmt::format("{}\n", table.render()));
}

core::Task<void> create_workspace(const Session& session, WorkspaceRef ref, bool connect_aws, bool no_verify) {
  auto org = co_await organization::resolve_organization(session, std::move(ref.organization_name));
  if (!org) co_return core::fail(std::move(org.error()));
  trace::event(kTarget, trace::Level::Debug, "creating workspace");
  models::WorkSpaceArgs args{org->id, std::move(ref.workspace_name)};
  auto created = co_await session.api().create_workspace(std::move(args));
  if (!created) co_return core::fail(std::move(created.error()));
  // The creation message is written before any AWS step, so it is already out if connecting later
  // fails.
  if (auto printed = session.print(fmt::format("Created workspace {}.\n", created->name)); !printed)
    co_return core::fail(std::move(printed.error()));
  // The connection's result becomes the command's, and verification runs unless no_verify was
  // given.
  if (connect_aws) co_return co_await workspace_aws::connect_by_id(session, created->id, !no_verify);
  co_return session.print(
      fmt::format("Run `kc workspace aws connect -w {}` to connect an AWS account to it.\n", created->name));
}

core::Task<void> delete_workspace(const Session& session, WorkspaceRef ref) {
  auto ws =
      co_await get_workspace_by_name(session.api(), std::move(ref.workspace_name), std::move(ref.organization_name));
  if (!ws) co_return core::fail(std::move(ws.error()));
  // A workspace whose AWS connection is still Pending is refused before any delete request is
  // sent.
  if (auto deletable = co_await workspace_aws::ensure_deletable(session, ws->id); !deletable)
    co_return core::fail(std::move(deletable.error()));
  auto deleted = co_await session.api().delete_workspace(ws->id);
  if (!deleted) {
    // On a 400, the error keeps the server's text and adds advice to disconnect and remove the
    // CloudFormation stack first.
    if (control::workspace_aws::http_status(deleted.error()) == 400)
      co_return core::fail(core::ApiError::other(
          fmt::format("{}\n\nRun `kc workspace aws disconnect` and delete the returned CloudFormation stack in AWS "
                      "first, then delete the workspace.",
                      deleted.error().display())));
    co_return core::fail(std::move(deleted.error()));
  }
  co_return session.print(fmt::format("Deleted workspace {}.\n", ws->name));
}

core::Task<void> print_workspace_details(const Session& session, WorkspaceRef ref) {
  auto ws =
      co_await get_workspace_by_name(session.api(), std::move(ref.workspace_name), std::move(ref.organization_name));
  if (!ws) co_return core::fail(std::move(ws.error()));
  auto connected = co_await control::workspace_aws::is_connected(session.api(), ws->id);
  if (!connected) co_return core::fail(std::move(connected.error()));
  Table table;
  table.add_row({"Name", ws->name});
  table.add_row({"ID", ws->id.to_string()});
  table.add_row({"Description", ws->description});
  table.add_row({"Organization ID", ws->organization_id.to_string()});
  table.add_row({"AWS connected", std::string(yes_no(*connected))});
  table.add_row({"Idle timeout (mins)", std::to_string(ws->idle_timeout_mins)});
  table.add_row({"Created at", format_time(ws->created_at)});
  co_return session.print(fmt::format("{}\n", table.render()));
}

}  // namespace kavelo::cli::workspace
