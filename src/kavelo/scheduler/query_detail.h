// The observatory's detail record of one query and its Python-facing form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavelo/models/query.h"
#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"

namespace kavelo::scheduler {

enum class EngineTypeModel { Auto = 0, Streaming = 1, InMemory = 2, Gpu = 3 };
enum class QueryType2Model { Single = 0, Distributed = 1 };

// A JSON number of any form, held as a 64-bit float.
struct Float64 {
  double value = 0;
};

struct ObservatoryUserModel {
  std::string name;
};

struct QueryPlanTimingModel {
  std::optional<models::Timestamp> plan_start_time, parse_start_time, optimize_start_time, distribute_start_time,
      distribute_end_time, plan_end_time;
};

struct QueryDetailModel {
  models::Uuid id;
  ObservatoryUserModel user;
  models::QueryStatusCodeModel status = models::QueryStatusCodeModel::Queued;
  models::Timestamp request_time;
  std::optional<models::Timestamp> start_time;
  std::optional<models::Timestamp> end_time;
  QueryPlanTimingModel query_plan_timing;
  std::optional<uint32_t> total_num_stages;
  std::optional<uint32_t> failed_stage;
  std::vector<uint32_t> in_progress_stages;  // ascending, each once
  std::vector<uint32_t> finished_stages;     // ascending, each once
  std::optional<int64_t> total_bytes_shuffled;
  int64_t total_node_time_ns = 0;
  std::optional<Float64> percentage_time_shuffling;
  std::optional<uint64_t> total_num_files;
  std::optional<uint64_t> original_num_files;
  std::optional<int64_t> total_rows_read;
  std::optional<int64_t> total_bytes_read;
  std::optional<std::vector<std::string>> errors;
  EngineTypeModel engine = EngineTypeModel::Auto;
  QueryType2Model query_type = QueryType2Model::Single;
  std::optional<std::string> output_location;
  std::optional<int64_t> output_files;
  std::optional<int64_t> output_rows;
};

// Strict: duplicate keys, nulls in required fields, out-of-range numbers, unknown enumeration names and nesting
// deeper than 128 fail; unknown keys are skipped; the array form of a record is accepted. The reason is the
// reader's message.
std::expected<QueryDetailModel, std::string> parse_query_detail(std::string_view body);

struct QueryPlanTiming {
  std::optional<std::string> plan_start_time, parse_start_time, optimize_start_time, distribute_start_time,
      distribute_end_time, plan_end_time;
};

// What `QueryDetailPy` shows: texts for the identifier, the enumerations and the timestamps.
struct QueryDetail {
  std::string id;
  std::string user_name;
  std::string status;
  std::string request_time;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  QueryPlanTiming query_plan_timing;
  std::optional<uint32_t> total_num_stages;
  std::optional<uint32_t> failed_stage;
  std::vector<uint32_t> in_progress_stages;
  std::vector<uint32_t> finished_stages;
  std::optional<int64_t> total_bytes_shuffled;
  int64_t total_node_time_ns = 0;
  std::optional<double> percentage_time_shuffling;
  std::optional<uint64_t> total_num_files;
  std::optional<uint64_t> original_num_files;
  std::optional<int64_t> total_rows_read;
  std::optional<std::vector<std::string>> errors;
  std::string engine;
  std::string query_type;
  std::optional<std::string> output_location;
  std::optional<int64_t> output_files;
  std::optional<int64_t> output_rows;
};

QueryDetail to_detail(QueryDetailModel model);

// RFC 3339 in UTC with "+00:00", a fraction of 3, 6 or 9 digits only when it is not zero.
std::string utc_text(const models::Timestamp& t);

}  // namespace kavelo::scheduler
