// Compute clusters: the cluster record and the small records around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavelo/core/version_number.h"
#include "kavelo/models/compute_config.h"
#include "kavelo/models/semver.h"
#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"

namespace kavelo::models {

// Enumerator numbers are explicit and not contiguous; 5 and 6 name nothing, so Failed is 7.
enum class ComputeStatusModel { Starting = 0, Idle = 1, Running = 2, Stopping = 3, Stopped = 4, Failed = 7 };
enum class ConnectionStatusModel { Connected = 0, Degraded = 1, Unconnected = 2 };
enum class ClusterDeploymentModel { Aws = 0, OnPrem = 1 };
enum class TerminationReasonModel { StoppedByUser = 0, StoppedInactive = 1, Failed = 2 };

struct TerminationModel {
  TerminationReasonModel termination_reason = TerminationReasonModel::StoppedByUser;
  // A termination that is present always carries a time, while its message is optional.
  Timestamp termination_time;
  std::optional<std::string> termination_message;
};

// Non-optional members hold the initialisers below until assigned; optional ones stay empty, which
// is distinct from zero or an empty list.
struct ComputeModel {
  Uuid id;
  Uuid user_id;
  Uuid workspace_id;
  std::optional<std::string> name;
  std::optional<std::string> instance_type;
  std::optional<std::vector<DBCPUArchitectureModel>> cpu_architectures;
  std::optional<uint32_t> req_ram_gb;
  std::optional<uint32_t> req_cpu_cores;
  std::optional<int32_t> req_storage;
  std::optional<std::string> big_instance_type;
  std::optional<uint32_t> req_big_instance_multiplier;
  std::optional<int32_t> req_big_instance_storage;
  std::optional<int64_t> ram_mib;
  std::optional<int32_t> vcpus;
  std::optional<int32_t> storage_gb;
  uint32_t cluster_size = 0;
  std::optional<TerminationModel> termination;
  int32_t gc_inactive_hours = 0;
  Timestamp request_time;
  DBClusterModeModel mode = DBClusterModeModel::Proxy;
  ClusterDeploymentModel deployment_type = ClusterDeploymentModel::Aws;
  // A core::VersionNumber, so only major.minor.patch with an optional b or rc suffix fits here,
  // whereas compute_plane_version takes a SemVer.
  core::VersionNumber kavelo_version;
  std::optional<SemVer> compute_plane_version;
  ComputeStatusModel status = ComputeStatusModel::Starting;
  ConnectionStatusModel connection_status = ConnectionStatusModel::Connected;
  // Optional while request_time is not, so the record can hold no heartbeat at all.
  std::optional<Timestamp> last_heartbeat_time;
  LogLevelModel log_level = LogLevelModel::Info;
  std::optional<std::string> tunnel_addr;
  std::optional<std::string> cluster_id;  // free text, not a UUID
  std::optional<std::vector<Uuid>> label_ids;
};

struct ComputeClusterNodeInfoModel {
  // Node and public info both refer to their cluster by Uuid, unlike ComputeModel::cluster_id,
  // which is free text.
  Uuid cluster_id;
  std::optional<std::string> private_address;
  std::optional<int32_t> cpus;
  std::optional<int32_t> memory_mb;
  std::optional<int32_t> storage_mb;
};

struct ComputeClusterPublicInfoModel {
  Uuid cluster_id;
  std::string public_address;
  std::string public_server_key;
};

struct ComputeTokenModel {
  // Pairs the token text with its own id; nothing in this record ties it to a cluster.
  Uuid id;
  std::string token;
};

// The status's text form ("Failed"), as the cluster listing filter and the command line use it.
std::string_view to_text(ComputeStatusModel v);

}  // namespace kavelo::models
