// Query settings, lineage and query info: the validated values Python builds and their compute-plane messages.
// Both submission roads (a cluster's scheduler, the control plane) encode through these functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.pb.h"
#include "compute_plane.pb.h"
#include "kavelo/models/uuid.h"

namespace kavelo::scheduler {

namespace cp = kavelo_cloud::compute_plane::client::v1;
namespace common = kavelo_cloud::common;

// Enumerations in the order Python spells them; their wire numbers come from the conversion tables.
enum class Engine { Auto, InMemory, Streaming, Gpu };
enum class ShuffleFormat { Auto, Ipc, Parquet };
enum class ShuffleCompression { Auto, Lz4, Zstd, Uncompressed };
enum class SingleWorkerOps { Auto, Allow, Forbid };
enum class Planner { Auto, Naive, Miso };

// The accepted texts of each enumeration, in that order, and the ValueError text for any other.
template <class E>
std::optional<E> parse_choice(std::string_view text);
template <class E>
std::string choice_error(std::string_view text);

struct ShuffleOpts {
  ShuffleFormat format = ShuffleFormat::Auto;
  ShuffleCompression compression = ShuffleCompression::Auto;
  std::optional<int32_t> compression_level;
};

struct NumWorkers {
  std::optional<uint32_t> min;
  std::optional<uint32_t> max;
};

struct DistributedSettings {
  ShuffleOpts shuffle;
  bool sort_partitioned = false;
  bool pre_aggregation = false;
  std::optional<bool> expression_lowering;
  uint64_t equi_join_broadcast_limit = 0;
  std::optional<uint32_t> partitions_per_worker;
  SingleWorkerOps single_worker_ops = SingleWorkerOps::Auto;
  Planner planner = Planner::Auto;
};

struct FlightOptions {
  std::optional<std::chrono::nanoseconds> ttl;  // never negative
  std::optional<bool> maintain_order;
};

// What `serialize_query_settings` returns to Python (`PyQuerySettings`).
struct QuerySettings {
  Engine engine = Engine::Auto;
  bool plan_dot = false;
  uint32_t n_retries = 0;
  std::optional<uint32_t> optimization_flags;
  std::optional<NumWorkers> n_workers;
  std::optional<DistributedSettings> distributed;
  std::optional<FlightOptions> flight;
};

// `PyLineageContext`.
struct LineageContext {
  std::string job_namespace;
  std::string job_name;
  std::optional<models::Uuid> parent_run_id;
  std::optional<std::string> parent_job_namespace;
  std::optional<std::string> parent_job_name;
};

cp::QuerySettings to_message(const QuerySettings& settings);
common::LineageContext to_message(const LineageContext& lineage);

// The QueryInfo sent with a query: labels in order, the execution id when given (even empty), the lineage.
common::QueryInfo make_query_info(const std::vector<std::string>& labels,
                                  const std::optional<std::string>& execution_id,
                                  const std::optional<LineageContext>& lineage);

// SubmitQueryRequest of the scheduler: settings, plan bytes and the encoded QueryInfo (left out when empty).
cp::SubmitQueryRequest make_submit_request(const QuerySettings& settings, std::string plan,
                                           const common::QueryInfo& info);

// A message's bytes (proto3 rules: fields in ascending order, exact size computed first).
std::string encode(const google::protobuf::MessageLite& message);

}  // namespace kavelo::scheduler
