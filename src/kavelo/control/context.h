// A fully resolved compute context, and the lazy fetch of a workspace's cluster defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavelo/control/control_plane_client.h"

namespace kavelo::control {

struct ComputeContextSpecs {
  std::optional<uint32_t> cpus;
  std::optional<uint32_t> memory;  // GB
  std::optional<std::vector<models::DBCPUArchitectureModel>> cpu_architectures;
  std::optional<std::string> instance_type;
  std::optional<std::string> big_instance_type;
  std::optional<uint32_t> big_instance_multiplier;
  std::optional<uint32_t> storage;
  std::optional<uint32_t> big_instance_storage;
  uint32_t cluster_size = 0;
};

// Not fetched (empty), fetched none, or fetched defaults. Owned by one resolution.
using DefaultsSlot = std::optional<std::optional<models::WorkspaceClusterDefaultsModel>>;

// The slot's content, fetched on first need; a failure leaves the slot unfetched and is ApiError::Other with
// the failure's display text. The slot must outlive the task.
core::Task<const std::optional<models::WorkspaceClusterDefaultsModel>*> get_defaults(ControlPlaneClient& client,
                                                                                     DefaultsSlot& defaults,
                                                                                     models::Uuid workspace_id);

}  // namespace kavelo::control
