// Manifests (stored cluster configurations) and the bodies that start clusters and register manifests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavelo/core/version_number.h"
#include "kavelo/core/versions.h"
#include "kavelo/models/compute_config.h"
#include "kavelo/models/instance_specs.h"
#include "kavelo/models/uuid.h"

namespace kavelo::models {

using core::PythonVersion;

// Read with the ManifestModel field table in schema.h. There each member wrapped in optional is
// declared with opt and every other member with req, in the same order as listed here.
struct ManifestModel {
  Uuid id;
  Uuid workspace_id;
  std::string name;
  std::optional<std::string> instance_type;
  std::optional<std::vector<DBCPUArchitectureModel>> cpu_architectures;
  std::optional<std::string> big_instance_type;
  std::optional<uint32_t> req_ram_gb;
  std::optional<uint32_t> req_cpu_cores;
  // Signed, like req_big_instance_storage, while the storage amounts in StartComputeClusterArgs
  // are unsigned.
  std::optional<int32_t> req_storage;
  std::optional<uint32_t> req_big_instance_multiplier;
  std::optional<int32_t> req_big_instance_storage;
  uint32_t cluster_size = 0;
  DBClusterModeModel mode = DBClusterModeModel::Proxy;
  std::optional<int32_t> idle_timeout_mins;
  core::VersionNumber kavelo_version;
  std::string python_version;  // as the service stores it
  LogLevelModel log_level = LogLevelModel::Info;
  std::optional<std::string> requirements_txt;
  std::map<std::string, std::string> env_vars;
  std::optional<Uuid> live_cluster_id;
};

// Its instance_specs entry is declared flattened, so the variant's own tag key sits among this
// body's keys, as in {"specs":{...},"cluster_size":2,...}, rather than under an instance_specs
// key.
struct StartComputeClusterArgs {
  InstanceSpecsModel instance_specs;  // written as the entry "instance_type" or "specs"
  std::optional<uint32_t> storage;
  std::optional<uint32_t> big_instance_storage;
  uint32_t cluster_size = 0;
  DBClusterModeModel mode = DBClusterModeModel::Proxy;
  PythonVersion python_version;
  core::VersionNumber kavelo_version;
  std::optional<std::vector<std::string>> labels;
  std::optional<LogLevelModel> log_level;
  std::optional<uint32_t> idle_timeout_mins;
  std::optional<std::string> requirements_txt;
  std::map<std::string, std::string> env_vars;
};

struct RegisterComputeClusterManifestArgs {
  std::string name;
  StartComputeClusterArgs cluster;  // its entries follow "name" at the same level
};

// The body for starting a cluster from an already registered manifest, found by its name; it sends
// only the name and the two versions.
struct StartComputeClusterManifestArgs {
  std::string name;
  PythonVersion python_version;
  core::VersionNumber kavelo_version;
};

}  // namespace kavelo::models
