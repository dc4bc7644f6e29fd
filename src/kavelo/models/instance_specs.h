// Instance specifications (a tagged union) and a workspace's default cluster settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavelo/models/compute_config.h"

namespace kavelo::models {

struct InstanceTypeSpecs {
  std::string standard;
  std::optional<std::string> big;
};

struct ResourceSpecs {
  uint32_t cpus = 0;
  uint32_t ram_gb = 0;  // GiB
  std::vector<DBCPUArchitectureModel> cpu_architectures = default_cpu_architectures();
  std::optional<uint32_t> multiplier;
};

// Variants in declaration order: InstanceType (tag "instance_type"), then Specs (tag "specs").
using InstanceSpecsModel = std::variant<InstanceTypeSpecs, ResourceSpecs>;

struct WorkspaceClusterDefaultsModel {
  InstanceSpecsModel instance_specs;
  std::optional<int32_t> storage;  // GiB
  int32_t cluster_size = 0;
};

}  // namespace kavelo::models
