/*
 * Describes the JSON shape of the observatory's per-query detail record for the generic models
 * reader, then turns the parsed model into the Python-facing QueryDetail. parse_query_detail runs
 * models::read_json over the Record specialisations below, which name each JSON key and mark it
 * required or optional. The two stage lists are sorted and deduplicated as they are read.
 * to_detail then consumes the model: it turns the identifier, enumerations and timestamps into
 * texts and moves the remaining values across. utc_text writes every timestamp with "+00:00" in
 * place of a trailing "Z".
 */
#include "kavelo/scheduler/query_detail.h"

#include <algorithm>

#include "kavelo/models/schema.h"

namespace kavelo::models {

using scheduler::EngineTypeModel;
using scheduler::Float64;
using scheduler::ObservatoryUserModel;
using scheduler::QueryDetailModel;
using scheduler::QueryPlanTimingModel;
using scheduler::QueryType2Model;

// Pairs each member text with its numeric value. enum_name picks a text by the index member_index
// returns, so the entries follow the enumeration's declaration order (Auto 0 to Gpu 3).
template <>
struct Enum<EngineTypeModel> {
  static constexpr std::string_view name = "EngineTypeModel";
  static constexpr std::array<EnumMember, 4> members{{{"Auto", 0}, {"Streaming", 1}, {"InMemory", 2}, {"Gpu", 3}}};
};
template <>
struct Enum<QueryType2Model> {
  static constexpr std::string_view name = "QueryType2Model";
  static constexpr std::array<EnumMember, 2> members{{{"Single", 0}, {"Distributed", 1}}};
};

// Accepts any of the three number kinds the reader reports and stores them as a double. For
// example, JSON 12 arrives as U64 12 and becomes 12.0, and -3 arrives as a signed integer and
// becomes -3.0.
template <>
struct Codec<Float64> {
  static void read(Reader& r, Float64& out) {
    auto n = r.read_number("f64");
    // Integers beyond 2^53 in magnitude round to the nearest double.
    out.value = n.kind == json::Number::Kind::F64   ? n.f
                : n.kind == json::Number::Kind::U64 ? static_cast<double>(n.u)
                                                    : static_cast<double>(n.i);
  }
  static void write(Writer& w, const Float64& v) { w.raw(json::float_text(v.value)); }
};

// Enforces the header's "ascending, each once" rule for stage lists. std::unique only drops
// adjacent repeats, so the sort must come first; for example, [3, 1, 3, 2] becomes [1, 2, 3].
inline void stage_set(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

template <>
struct Record<ObservatoryUserModel> {
  static constexpr std::string_view name = "UserModel";
  static constexpr auto fields = std::tuple{req("name", &ObservatoryUserModel::name)};
};

template <>
struct Record<QueryPlanTimingModel> {
  using T = QueryPlanTimingModel;
  static constexpr std::string_view name = "QueryPlanTimingModel";
  // Every plan-timing key is optional. A missing key leaves its timestamp empty, and to_detail
  // then gives no text for it.
  static constexpr auto fields = std::tuple{
      opt("plan_start_time", &T::plan_start_time),         opt("parse_start_time", &T::parse_start_time),
      opt("optimize_start_time", &T::optimize_start_time), opt("distribute_start_time", &T::distribute_start_time),
      opt("distribute_end_time", &T::distribute_end_time), opt("plan_end_time", &T::plan_end_time)};
};

template <>
struct Record<QueryDetailModel> {
  using T = QueryDetailModel;
  static constexpr std::string_view name = "QueryDetailModel";
  // A req field must be present and an opt field may be absent. The .then(stage_set) hooks
  // normalise the two stage lists once they are read.
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("user", &T::user),
                                            req("status", &T::status),
                                            req("request_time", &T::request_time),
                                            opt("start_time", &T::start_time),
                                            opt("end_time", &T::end_time),
                                            req("query_plan_timing", &T::query_plan_timing),
                                            opt("total_num_stages", &T::total_num_stages),
                                            opt("failed_stage", &T::failed_stage),
                                            req("in_progress_stages", &T::in_progress_stages).then(stage_set),
                                            req("finished_stages", &T::finished_stages).then(stage_set),
                                            opt("total_bytes_shuffled", &T::total_bytes_shuffled),
                                            req("total_node_time_ns", &T::total_node_time_ns),
                                            opt("percentage_time_shuffling", &T::percentage_time_shuffling),
                                            opt("total_num_files", &T::total_num_files),
                                            opt("original_num_files", &T::original_num_files),
                                            opt("total_rows_read", &T::total_rows_read),
                                            opt("total_bytes_read", &T::total_bytes_read),
                                            opt("errors", &T::errors),
                                            req("engine", &T::engine),
                                            req("query_type", &T::query_type),
                                            opt("output_location", &T::output_location),
                                            opt("output_files", &T::output_files),
                                            opt("output_rows", &T::output_rows)};
};

}  // namespace kavelo::models

namespace kavelo::scheduler {
namespace {

// An absent timestamp stays absent; a present one is formatted by the Timestamp overload.
std::optional<std::string> utc_text(const std::optional<models::Timestamp>& t) {
  if (!t) return std::nullopt;
  return utc_text(*t);
}

template <class E>
std::string enum_name(E v) {
  // Reads the member's text from the Enum table, so every enumeration passed here needs an Enum
  // specialisation.
  return std::string(models::Enum<E>::members[models::member_index(v)].name);
}

}  // namespace

// Reduces any reader failure to its message text, which becomes the error the caller reports.
std::expected<QueryDetailModel, std::string> parse_query_detail(std::string_view body) {
  auto model = models::read_json<QueryDetailModel>(body);
  if (!model) return std::unexpected(model.error().to_string());
  return std::move(*model);
}

std::string utc_text(const models::Timestamp& t) {
  // Only the UTC suffix is rewritten. For example, "...T12:00:00Z" becomes "...T12:00:00+00:00",
  // and the fraction digits come from to_rfc3339 unchanged.
  std::string text = t.to_rfc3339();
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// Takes the model by value so its strings and vectors can be moved out rather than copied; pass it
// with std::move.
QueryDetail to_detail(QueryDetailModel m) {
  QueryDetail d;
  d.id = m.id.to_string();
  d.user_name = std::move(m.user.name);
  d.status = enum_name(m.status);
  d.request_time = utc_text(m.request_time);
  d.start_time = utc_text(m.start_time);
  d.end_time = utc_text(m.end_time);
  const auto& p = m.query_plan_timing;
  d.query_plan_timing = {utc_text(p.plan_start_time),     utc_text(p.parse_start_time),
                         utc_text(p.optimize_start_time), utc_text(p.distribute_start_time),
                         utc_text(p.distribute_end_time), utc_text(p.plan_end_time)};
  d.total_num_stages = m.total_num_stages;
  d.failed_stage = m.failed_stage;
  d.in_progress_stages = std::move(m.in_progress_stages);
  d.finished_stages = std::move(m.finished_stages);
  d.total_bytes_shuffled = m.total_bytes_shuffled;
  d.total_node_time_ns = m.total_node_time_ns;
  // Unwraps Float64 to a plain double; when the key was absent the field stays empty.
  if (m.percentage_time_shuffling) d.percentage_time_shuffling = m.percentage_time_shuffling->value;
  d.total_num_files = m.total_num_files;
  d.original_num_files = m.original_num_files;
  d.total_rows_read = m.total_rows_read;
  d.errors = std::move(m.errors);
  d.engine = enum_name(m.engine);
  d.query_type = enum_name(m.query_type);
  d.output_location = std::move(m.output_location);
  d.output_files = m.output_files;
  d.output_rows = m.output_rows;
  return d;
}

}  // namespace kavelo::scheduler
