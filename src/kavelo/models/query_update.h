// The query-update body: plan graphs and per-node metrics of a running query. Written only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavelo/models/timestamp.h"

namespace kavelo::models {

enum class QueryPhysNodeKind { Other = 0, Scan = 1, Sink = 2 };

// A JSON value built elsewhere, held as its compact text and written unchanged (plan graphs come with their
// object keys already in ascending byte order).
struct RawJson {
  std::string text;
};

struct QueryPlanArgs {
  std::optional<RawJson> ir_plan;
  std::optional<RawJson> phys_plan;
};

struct QueryPhysNodeMetricsModel {
  uint64_t phys_node_key = 0;
  QueryPhysNodeKind query_phys_node_kind = QueryPhysNodeKind::Other;
  uint64_t total_polls = 0;
  uint64_t total_stolen_polls = 0;
  uint64_t total_poll_time_ns = 0;
  uint64_t max_poll_time_ns = 0;
  uint64_t total_state_updates = 0;
  uint64_t total_state_update_time_ns = 0;
  uint64_t max_state_update_time_ns = 0;
  uint64_t morsels_sent = 0;
  uint64_t rows_sent = 0;
  uint64_t largest_morsel_sent = 0;
  uint64_t morsels_received = 0;
  uint64_t rows_received = 0;
  uint64_t largest_morsel_received = 0;
  uint64_t io_total_active_ns = 0;
  uint64_t io_total_bytes_requested = 0;
  uint64_t io_total_bytes_received = 0;
  uint64_t io_total_bytes_sent = 0;
  uint64_t total_time_ns = 0;
  bool done = false;
};

struct QueryUpdateArgs {
  Timestamp timestamp;
  std::optional<QueryPlanArgs> plan;
  std::optional<std::vector<QueryPhysNodeMetricsModel>> metrics;
  bool is_final = false;
};

}  // namespace kavelo::models
