// Completion of a partial compute specification from a workspace's cluster defaults: one operation shared by the
// Python module function and the command line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavelo/control/context.h"

namespace kavelo::control {

// What the caller gave; an absent value is not given. A present `cpu_architectures` counts as given for the
// contradiction checks even when empty.
struct PartialComputeSpecs {
  std::optional<uint32_t> cpus;
  std::optional<uint32_t> memory;  // in the unit of the defaults' `ram_gb`
  std::optional<std::vector<models::DBCPUArchitectureModel>> cpu_architectures;
  std::optional<std::string> instance_type;
  std::optional<uint32_t> storage;
  std::optional<std::string> big_instance_type;
  std::optional<uint32_t> big_instance_multiplier;
  std::optional<uint32_t> big_instance_storage;
  std::optional<uint32_t> cluster_size;
};

// The first contradiction among the given values as ComputeClusterMisspecified, or success. Sends nothing.
core::Result<void> check_compute_specs(const PartialComputeSpecs& given);

// Checks the given values, then completes them from the workspace's cluster defaults, fetched at most once and only
// when something must come from them. The result names either an instance type or CPUs, memory and a non-empty
// list of architectures, and always a cluster size. A failed defaults request ends it as ApiError::Other with that
// request's display text. The task owns the client handle and releases it when it ends.
core::Task<ComputeContextSpecs> resolve_compute_context_specs(std::shared_ptr<ControlPlaneClient> client,
                                                              models::Uuid workspace_id, PartialComputeSpecs given);

}  // namespace kavelo::control
