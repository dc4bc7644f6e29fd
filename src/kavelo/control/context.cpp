/*
 * Lazily fills a caller-owned slot with a workspace's cluster defaults, caching a fetched "none"
 * as well as fetched defaults.
 */
#include "kavelo/control/context.h"

namespace kavelo::control {

core::Task<const std::optional<models::WorkspaceClusterDefaultsModel>*> get_defaults(ControlPlaneClient& client,
                                                                                     DefaultsSlot& defaults,
                                                                                     models::Uuid workspace_id) {
  // Only an empty outer optional triggers a request, so a cached "no defaults" is never refetched.
  if (!defaults) {
    auto fetched = co_await client.get_cluster_defaults(workspace_id);
    if (!fetched) co_return std::unexpected(core::ApiError::other(fetched.error().display()));
    defaults.emplace(std::move(*fetched));
  }
  // The pointer aims into the slot, not into the task.
  co_return &*defaults;
}

}  // namespace kavelo::control
