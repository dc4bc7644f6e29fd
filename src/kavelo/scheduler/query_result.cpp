/*
 * Converts the compute plane's QueryResult and optional ComputeQueryInfo protobuf messages into
 * the plain QueryResultInfo struct. query_result_info copies the stage counts, error texts and
 * output summary. When cluster details are given it also adds the per-stage worker counts and the
 * result head. It maps a status code through query_status when one is supplied. file_type_text and
 * query_status turn wire numbers into texts and statuses, with a fallback for unknown numbers.
 */
#include "kavelo/scheduler/query_result.h"

namespace kavelo::scheduler {
namespace {

// Code 0 and any unlisted code give "unknown". This is distinct from the struct's "none", which
// remains only when the result has no output at all.
std::string file_type_text(int file_type) {
  switch (file_type) {
    case 1:
      return "parquet";
    case 2:
      return "ipc";
    case 3:
      return "csv";
    case 4:
      return "ndjson";
    case 5:
      return "json";
    default:
      return "unknown";
  }
}

}  // namespace

std::optional<models::QueryStatusCodeModel> query_status(int code) {
  using S = models::QueryStatusCodeModel;
  switch (code) {
    case 1:
      return S::Scheduled;
    case 2:
    case 6:
      return S::InProgress;
    case 3:
      return S::Success;
    case 4:
      return S::Failed;
    case 5:
      return S::Canceled;
    default:
      return std::nullopt;
  }
}

// A null compute_info leaves stages_stats and head empty, which is the form the control plane road
// gets.
QueryResultInfo query_result_info(const kavelo_cloud::common::QueryResult& result,
                                  const kavelo_cloud::compute_plane::client::v1::ComputeQueryInfo* compute_info,
                                  std::optional<int> status) {
  QueryResultInfo info;
  info.total_stages = result.total_stages();
  info.finished_stages = result.finished_stages();
  info.failed_stages = result.failed_stages();
  info.errors.reserve(static_cast<size_t>(result.errors_size()));
  for (const auto& e : result.errors()) info.errors.push_back(e.message());
  // Without an output message, n_rows_result stays empty, sink_dst stays empty and file_type_sink
  // stays "none".
  if (result.has_output()) {
    const auto& out = result.output();
    info.n_rows_result = out.n_rows_result();
    for (const auto& d : out.destination()) info.sink_dst.push_back(d.location());
    info.file_type_sink = file_type_text(out.file_type());
  }
  if (compute_info) {
    if (compute_info->has_stage_statistics()) {
      // emplace creates the map even when the statistics hold no stages, so an empty map (details
      // sent) differs from an absent one.
      auto& stages = info.stages_stats.emplace();
      for (const auto& [stage, stats] : compute_info->stage_statistics().stage_statistics())
        stages[stage] = stats.num_workers_used();
    }
    using Info = kavelo_cloud::compute_plane::client::v1::ComputeQueryInfo;
    // The head oneof becomes a variant. Bytes go in as a string, an error text as HeadError, and
    // an unset head leaves the monostate.
    switch (compute_info->head_case()) {
      case Info::kHeadBytes:
        info.head = compute_info->head_bytes();
        break;
      case Info::kHeadError:
        info.head = HeadError{compute_info->head_error()};
        break;
      case Info::HEAD_NOT_SET:
        break;
    }
  }
  // A code query_status does not know gives no status, the same as when no code was given.
  if (status) info.status = query_status(*status);
  return info;
}

}  // namespace kavelo::scheduler
