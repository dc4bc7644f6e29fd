/*
 * Carries out the compute commands: starting, stopping, describing and listing clusters. Each
 * handler first turns the workspace name, with an optional organization name, into a workspace
 * record through the lookup functions, then makes one control-plane call with that workspace's id
 * and prints the result through the session. Starting also resolves the requested sizes into full
 * specs before the call and, when asked to wait, polls the new cluster until it reports Idle using
 * the session's wait settings. Listing walks each selected workspace in turn and gathers all their
 * clusters into one table.
 */
#include <fmt/format.h>

#include "kavelo/cli/commands.h"
#include "kavelo/cli/lookup.h"
#include "kavelo/cli/table.h"
#include "kavelo/control/compute_specs.h"
#include "kavelo/control/compute_wait.h"
#include "kavelo/core/versions.h"

namespace kavelo::cli::compute {
namespace {

// Chooses the workspaces whose clusters are listed. A workspace name wins: with -o acme -w dev the
// organization only narrows the name lookup, giving the single workspace dev in acme. An
// organization name alone lists every workspace in that organization, and neither lists all
// workspaces the user can see. Any lookup failure is returned unchanged.
core::Task<std::vector<models::WorkspaceModel>> workspaces_to_list(const Session& session,
                                                                   std::optional<std::string> organization_name,
                                                                   std::optional<std::string> workspace_name) {
  using Out = std::vector<models::WorkspaceModel>;
  if (workspace_name) {
    auto ws = co_await workspace::get_workspace_by_name(session.api(), std::move(*workspace_name),
                                                        std::move(organization_name));
    if (!ws) co_return core::fail(std::move(ws.error()));
    co_return Out{std::move(*ws)};
  }
  if (organization_name) {
    auto org = co_await organization::get_organization_by_name(session.api(), std::move(*organization_name));
    if (!org) co_return core::fail(std::move(org.error()));
    co_return co_await workspace::get_all_workspaces(session.api(), std::nullopt, org->id);
  }
  co_return co_await workspace::get_all_workspaces(session.api(), std::nullopt, std::nullopt);
}

core::Task<std::vector<models::ComputeModel>> get_all_clusters(const Session& session, models::Uuid workspace_id) {
  return session.api().get_compute_clusters(workspace_id, control::ComputeClusterFilter{});
}

// The start request's machine: the resolved instance type alone (a big type from the defaults is not sent), or
// CPUs, memory, architectures and the multiplier.
models::InstanceSpecsModel machine(control::ComputeContextSpecs specs) {
  // A resolved instance type is the whole machine description, so CPUs and memory are not read;
  // otherwise the resolver must have filled both, since they are dereferenced unchecked, and
  // missing architectures fall back to the model defaults.
  if (specs.instance_type) return models::InstanceTypeSpecs{std::move(*specs.instance_type), std::nullopt};
  return models::ResourceSpecs{*specs.cpus, *specs.memory,
                               specs.cpu_architectures.value_or(models::default_cpu_architectures()),
                               specs.big_instance_multiplier};
}

}  // namespace

core::Task<void> start_compute_cluster(const Session& session, WorkspaceRef ref, std::optional<uint32_t> cpus,
                                       std::optional<uint32_t> memory, std::optional<std::string> instance_type,
                                       std::optional<uint32_t> storage, uint32_t cluster_size,
                                       std::map<std::string, std::string> env_overrides, bool wait) {
  auto ws = co_await workspace::get_workspace_by_name(session.api(), std::move(ref.workspace_name),
                                                      std::move(ref.organization_name));
  if (!ws) co_return core::fail(std::move(ws.error()));
  // Only the values given on the command line go into the partial specs; the resolver fills in the
  // rest for this workspace before the machine is built from them.
  control::PartialComputeSpecs given;
  given.cpus = cpus;
  given.memory = memory;
  given.instance_type = std::move(instance_type);
  given.storage = storage;
  given.cluster_size = cluster_size;
  auto client = session.client;
  auto specs = co_await control::resolve_compute_context_specs(std::move(client), ws->id, std::move(given));
  if (!specs) co_return core::fail(std::move(specs.error()));

  // The cluster is asked to run in Proxy mode with the Python and host versions recorded for this
  // build; storage, size and environment overrides are sent as given.
  const auto& versions = core::version_record().versions;
  models::StartComputeClusterArgs args;
  args.instance_specs = machine(std::move(*specs));
  args.storage = storage;
  args.cluster_size = cluster_size;
  args.mode = models::DBClusterModeModel::Proxy;
  args.python_version = versions.python_version;
  args.kavelo_version = versions.host_version;
  args.env_vars = std::move(env_overrides);
  auto cluster = co_await session.api().start_compute_cluster(ws->id, std::move(args));
  if (!cluster) co_return core::fail(std::move(cluster.error()));
  const std::string id = cluster->id.to_string();
  // Without waiting, the handler returns as soon as the start request is accepted and points the
  // user at the list command.
  if (!wait) {
    co_return session.print(fmt::format("Starting cluster {}. Run `kc compute list` to check when it is ready.\n", id));
  }
  // The start line is printed before polling so the user sees the id during the wait; if it cannot
  // be printed, the run ends here without polling.
  if (auto printed = session.print(fmt::format("Starting cluster {}. This can take a few minutes...\n", id)); !printed)
    co_return core::fail(std::move(printed.error()));
  const auto& w = session.waits;
  // The session's three wait settings go to the poller with Idle as the target status; if the poll
  // fails, its error ends the run and the ready line is not printed.
  auto ready =
      co_await control::poll_compute_status_until(session.api(), ws->id, cluster->id, models::ComputeStatusModel::Idle,
                                                  w.compute_initial_delay, w.compute_interval, w.compute_limit);
  if (!ready) co_return core::fail(std::move(ready.error()));
  co_return session.print(fmt::format("Cluster {} is ready.\n", id));
}

// Sends one stop request; the message only reports that stopping began, not that the cluster has
// stopped.
core::Task<void> stop_compute_cluster(const Session& session, WorkspaceRef ref, models::Uuid cluster_id) {
  auto ws = co_await workspace::get_workspace_by_name(session.api(), std::move(ref.workspace_name),
                                                      std::move(ref.organization_name));
  if (!ws) co_return core::fail(std::move(ws.error()));
  if (auto stopped = co_await session.api().stop_compute_cluster(ws->id, cluster_id); !stopped)
    co_return core::fail(std::move(stopped.error()));
  co_return session.print(fmt::format("Stopping cluster {}. Run `kc compute list` to check when it has stopped.\n",
                                      cluster_id.to_string()));
}

core::Task<void> print_compute_details(const Session& session, WorkspaceRef ref, models::Uuid cluster_id) {
  auto ws = co_await workspace::get_workspace_by_name(session.api(), std::move(ref.workspace_name),
                                                      std::move(ref.organization_name));
  if (!ws) co_return core::fail(std::move(ws.error()));
  auto cluster = co_await session.api().get_compute_cluster(ws->id, cluster_id);
  if (!cluster) co_return core::fail(std::move(cluster.error()));
  Table table;
  table.add_row({"ID", cluster->id.to_string()});
  table.add_row({"Status", std::string(models::to_text(cluster->status))});
  table.add_row({"Instance type", or_none(cluster->instance_type)});
  table.add_row({"Cluster size", std::to_string(cluster->cluster_size)});
  table.add_row({"Workspace", ws->name});
  table.add_row({"Kavelo version", cluster->kavelo_version.to_string()});
  table.add_row({"Requested at", format_time(cluster->request_time)});
  co_return session.print(fmt::format("{}\n", table.render()));
}

core::Task<void> print_compute_clusters(const Session& session, std::optional<std::string> organization_name,
                                        std::optional<std::string> workspace_name) {
  auto workspaces = co_await workspaces_to_list(session, std::move(organization_name), std::move(workspace_name));
  if (!workspaces) co_return core::fail(std::move(workspaces.error()));
  Table table;
  table.set_header({"ID", "INSTANCE TYPE", "WORKSPACE", "STATUS"});
  // Workspaces are read one after another; the first failed cluster listing ends the run, and
  // nothing of the partly filled table is printed.
  for (const auto& ws : *workspaces) {
    auto clusters = co_await get_all_clusters(session, ws.id);
    if (!clusters) co_return core::fail(std::move(clusters.error()));
    for (const auto& c : *clusters)
      table.add_row({c.id.to_string(), or_none(c.instance_type), ws.name, std::string(models::to_text(c.status))});
  }
  // With no cluster in any selected workspace, including when no workspace was selected at all, a
  // hint replaces the empty table.
  if (!table.has_rows()) {
    co_return session.print("No compute clusters found. Run `kc compute start -w <workspace>` to start one.\n");
  }
  co_return session.print(fmt::format("{}\n", table.render()));
}

}  // namespace kavelo::cli::compute
