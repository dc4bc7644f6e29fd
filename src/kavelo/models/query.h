// Query records: listings, lookups and result summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"

namespace kavelo::models {

enum class QueryStatusCodeModel { Queued = 0, Scheduled = 1, InProgress = 2, Success = 3, Failed = 4, Canceled = 5 };
enum class QueryTypeModel { Single = 0, Distributed = 1 };
enum class QueryEngineModel { InMemory = 0, Streaming = 1 };
enum class FileTypeModel { Parquet = 0, IPC = 1, Csv = 2, NDJSON = 3, JSON = 4 };

struct QueryModel {
  Uuid id;
  Uuid workspace_id;
  std::optional<Uuid> cluster_id;
  std::optional<Uuid> user_id;
  Timestamp request_time;
  std::optional<std::string> output_location;
  std::optional<QueryTypeModel> query_type;
  std::optional<QueryEngineModel> engine;
  QueryStatusCodeModel status_code = QueryStatusCodeModel::Queued;
  Timestamp status_updated_at;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> deleted_at;
};

struct QueryStateTimingModel {
  std::optional<QueryStatusCodeModel> final_known_state;
  std::optional<Timestamp> final_status_time;
  QueryStatusCodeModel last_known_state = QueryStatusCodeModel::Canceled;  // when absent
  Timestamp last_known_status_time;                                        // when absent: the Unix epoch
  std::optional<Timestamp> last_progress_time;
  QueryStatusCodeModel latest_status = QueryStatusCodeModel::Queued;
  Timestamp latest_status_time;
};

struct ResultModel {
  int32_t total_stages = 0;
  int32_t finished_stages = 0;
  int32_t failed_stages = 0;
  std::optional<int64_t> n_rows_result;
  std::optional<FileTypeModel> file_type_sink;
  std::vector<std::string> errors;
};

// A listing element: the keys of both parts side by side, plus the label ids.
struct QueryWithStateTimingModel {
  QueryModel query;
  QueryStateTimingModel state_timing;
  std::optional<std::vector<Uuid>> label_ids;
};

// The single-query lookup: the keys of both parts side by side, plus the result summary.
struct QueryWithStateTimingAndResultModel {
  QueryModel query;
  QueryStateTimingModel state_timing;
  std::optional<ResultModel> result;
};

// Shown to Python only; no wire form.
struct StatusModel {
  Timestamp status_time;
  QueryStatusCodeModel code = QueryStatusCodeModel::Queued;
};

}  // namespace kavelo::models
