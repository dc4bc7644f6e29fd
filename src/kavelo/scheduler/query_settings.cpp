/*
 * Parses the Python-facing texts of the settings enumerations and builds the compute-plane
 * protobuf messages from validated settings. Choices lists each enumeration's accepted texts in
 * enumerator order; parse_choice returns the enumerator at the matching index, and choice_error
 * lists the texts for the error message. to_message maps settings and lineage to their messages,
 * and make_query_info gathers the labels, execution id and lineage. make_submit_request places the
 * encoded QueryInfo bytes in the submit request beside the settings and plan.
 */
#include "kavelo/scheduler/query_settings.h"

#include <fmt/format.h>

#include <array>

#include "kavelo/net/protobuf.h"

namespace kavelo::scheduler {
namespace {

// Left undefined, so using parse_choice or choice_error with an enumeration that has no
// specialisation fails to compile.
template <class E>
struct Choices;
template <>
struct Choices<Engine> {
  // Position i must name enumerator i of Engine (Auto, InMemory, Streaming, Gpu), because
  // parse_choice casts the index directly.
  static constexpr std::array<std::string_view, 4> texts{"auto", "in-memory", "streaming", "gpu"};
};
template <>
struct Choices<ShuffleFormat> {
  static constexpr std::array<std::string_view, 3> texts{"auto", "ipc", "parquet"};
};
template <>
struct Choices<ShuffleCompression> {
  static constexpr std::array<std::string_view, 4> texts{"auto", "lz4", "zstd", "uncompressed"};
};
template <>
struct Choices<SingleWorkerOps> {
  static constexpr std::array<std::string_view, 3> texts{"auto", "allow", "forbid"};
};
template <>
struct Choices<Planner> {
  static constexpr std::array<std::string_view, 3> texts{"auto", "naive", "miso"};
};

// Maps each enumerator to its wire value by name. The return after the switch covers values
// outside the enumerators.
cp::Engine engine_wire(Engine e) {
  // The wire order differs from the order of the texts.
  switch (e) {
    case Engine::Auto:
      return cp::ENGINE_AUTO;
    case Engine::Streaming:
      return cp::ENGINE_STREAMING;
    case Engine::InMemory:
      return cp::ENGINE_IN_MEMORY;
    case Engine::Gpu:
      return cp::ENGINE_GPU;
  }
  return cp::ENGINE_AUTO;
}

// The other enumerations travel as their position plus one.
template <class Wire, class E>
Wire wire(E e) {
  // For example, ShuffleCompression::Zstd is position 2 and is sent as 3. Auto is always sent as
  // 1, so none of these settings ever sends 0.
  return static_cast<Wire>(static_cast<int>(e) + 1);
}

}  // namespace

template <class E>
std::optional<E> parse_choice(std::string_view text) {
  const auto& texts = Choices<E>::texts;
  // The match is exact and case-sensitive: "in-memory" parses but "InMemory" does not.
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <class E>
std::string choice_error(std::string_view text) {
  std::string list;
  // For Planner and the text "x", this yields: expected one of {'auto', 'naive', 'miso'}, got x.
  // The doubled braces in the format give literal braces, and the rejected text is left unquoted.
  for (auto t : Choices<E>::texts) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", t);
  return fmt::format("expected one of {{{}}}, got {}", list, text);
}

// The explicit instantiations let the header's declarations link for these five enumerations only.
template std::optional<Engine> parse_choice<Engine>(std::string_view);
template std::optional<ShuffleFormat> parse_choice<ShuffleFormat>(std::string_view);
template std::optional<ShuffleCompression> parse_choice<ShuffleCompression>(std::string_view);
template std::optional<SingleWorkerOps> parse_choice<SingleWorkerOps>(std::string_view);
template std::optional<Planner> parse_choice<Planner>(std::string_view);
template std::string choice_error<Engine>(std::string_view);
template std::string choice_error<ShuffleFormat>(std::string_view);
template std::string choice_error<ShuffleCompression>(std::string_view);
template std::string choice_error<SingleWorkerOps>(std::string_view);
template std::string choice_error<Planner>(std::string_view);

cp::QuerySettings to_message(const QuerySettings& s) {
  cp::QuerySettings m;
  m.set_engine(engine_wire(s.engine));
  // The presence of distributed settings chooses between distributed_opts and the empty
  // single_node message; mutable_single_node marks that case as set.
  if (s.distributed) {
    const auto& d = *s.distributed;
    auto* opts = m.mutable_distributed_opts();
    auto* shuffle = opts->mutable_shuffle_opts();
    shuffle->set_format(wire<cp::ShuffleFormat>(d.shuffle.format));
    shuffle->set_compression(wire<cp::ShuffleCompression>(d.shuffle.compression));
    if (d.shuffle.compression_level) shuffle->set_compression_level(*d.shuffle.compression_level);
    opts->set_pre_aggregation(d.pre_aggregation);
    opts->set_sort_partitioned(d.sort_partitioned);
    opts->set_equi_join_broadcast_limit(d.equi_join_broadcast_limit);
    if (d.partitions_per_worker) opts->set_partitions_per_worker(*d.partitions_per_worker);
    opts->set_single_worker_ops(wire<cp::SingleWorkerOps>(d.single_worker_ops));
    if (d.expression_lowering) opts->set_expression_lowering(*d.expression_lowering);
    opts->set_planner(wire<cp::Planner>(d.planner));
  } else {
    m.mutable_single_node();
  }
  m.set_plan_format(s.plan_dot ? cp::PLAN_REQUEST_DOT : cp::PLAN_REQUEST_EXPLAIN);
  m.set_n_retries(s.n_retries);
  if (s.optimization_flags) m.set_optimization_flags(*s.optimization_flags);
  // A present n_workers always creates the range message, even when both bounds are empty.
  if (s.n_workers) {
    auto* range = m.mutable_n_workers_range();
    if (s.n_workers->min) range->set_min(*s.n_workers->min);
    if (s.n_workers->max) range->set_max(*s.n_workers->max);
  }
  if (s.flight) {
    auto* flight = m.mutable_flight();
    if (s.flight->ttl) {
      auto ns = s.flight->ttl->count();
      auto* ttl = flight->mutable_ttl();
      // Splits the nanosecond count into a Duration. For example, 1'500'000'000 ns gives seconds 1
      // and nanos 500'000'000; because the ttl is never negative, nanos stays within [0, 1e9).
      ttl->set_seconds(ns / 1'000'000'000);
      ttl->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
    }
    if (s.flight->maintain_order) flight->set_maintain_order(*s.flight->maintain_order);
  }
  return m;
}

common::LineageContext to_message(const LineageContext& l) {
  common::LineageContext m;
  m.set_job_namespace(l.job_namespace);
  m.set_job_name(l.job_name);
  // The parent run id travels as its text form.
  if (l.parent_run_id) m.set_parent_run_id(l.parent_run_id->to_string());
  if (l.parent_job_namespace) m.set_parent_job_namespace(*l.parent_job_namespace);
  if (l.parent_job_name) m.set_parent_job_name(*l.parent_job_name);
  return m;
}

common::QueryInfo make_query_info(const std::vector<std::string>& labels,
                                  const std::optional<std::string>& execution_id,
                                  const std::optional<LineageContext>& lineage) {
  common::QueryInfo info;
  for (const auto& l : labels) info.add_labels()->set_value(l);
  if (execution_id) info.set_execution_id(*execution_id);
  if (lineage) *info.mutable_lineage_context() = to_message(*lineage);
  return info;
}

cp::SubmitQueryRequest make_submit_request(const QuerySettings& settings, std::string plan,
                                           const common::QueryInfo& info) {
  cp::SubmitQueryRequest request;
  *request.mutable_settings() = to_message(settings);
  request.set_plan(std::move(plan));
  // query_info carries the encoded bytes of the message, not a nested message.
  request.set_query_info(encode(info));
  return request;
}

std::string encode(const google::protobuf::MessageLite& message) { return net::encode_message(message); }

}  // namespace kavelo::scheduler
