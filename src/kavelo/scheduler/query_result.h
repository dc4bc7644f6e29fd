// The result summary of a query, converted from the compute-plane messages. Both roads use it: a cluster's
// scheduler (with cluster details and a status) and the control plane (the summary alone).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common.pb.h"
#include "compute_plane.pb.h"
#include "kavelo/models/query.h"

namespace kavelo::scheduler {

// The error text a cluster gives instead of a result head.
struct HeadError {
  std::string message;
};

// What `QueryInfoPy` shows.
struct QueryResultInfo {
  uint32_t total_stages = 0;
  uint32_t finished_stages = 0;
  uint32_t failed_stages = 0;
  std::optional<uint64_t> n_rows_result;
  std::vector<std::string> errors;
  std::vector<std::string> sink_dst;
  std::string file_type_sink = "none";
  std::optional<std::map<uint32_t, uint32_t>> stages_stats;  // stage number -> workers used
  std::optional<models::QueryStatusCodeModel> status;
  std::variant<std::monostate, std::string, HeadError> head;  // absent, bytes, or the reason there is none
};

// A status code of the compute plane: 1 Scheduled, 2 and 6 InProgress, 3 Success, 4 Failed, 5 Canceled;
// nothing for 0 and every unknown code.
std::optional<models::QueryStatusCodeModel> query_status(int code);

// `status` is the scheduler's code when it gave one (1 to 6).
QueryResultInfo query_result_info(const kavelo_cloud::common::QueryResult& result,
                                  const kavelo_cloud::compute_plane::client::v1::ComputeQueryInfo* compute_info,
                                  std::optional<int> status);

}  // namespace kavelo::scheduler
