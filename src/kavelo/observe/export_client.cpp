/*
 * Reports a query's lifecycle to the control plane through `client_`: start, failure, metric
 * updates and plan updates, each sent for the client's `workspace_id_`. Plan updates first turn
 * the serialized IR and physical plans into JSON graph documents. A plan that cannot be parsed or
 * written is left out of the update with a warning event on `kClientTarget`, and the update is
 * still sent. A failed request becomes an `ApiError` of the "other" kind whose text starts with a
 * prefix naming the step.
 */
#include "kavelo/observe/export_client.h"

#include <fmt/format.h>

#include "kavelo/net/trace.h"
#include "kavelo/observe/plan_convert.h"

namespace kavelo::observe {
namespace {

// The original error's kind is not kept, only its display text; e.g. prefix "failed to submit
// plan: " gives "failed to submit plan: <display of e>".
core::ApiError prefixed(std::string_view prefix, const core::ApiError& e) {
  return core::ApiError::other(fmt::format("{}{}", prefix, e.display()));
}

plans::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The debug form of an error with its context: the context, then its cause.
std::string with_cause(std::string_view context, std::string_view cause) {
  // For example, ("failed to parse IR plan", "x") gives "failed to parse IR plan", a blank line,
  // "Caused by:" and then "    x" indented by four spaces.
  return fmt::format("{}\n\nCaused by:\n    {}", context, cause);
}

// The warning's message is the event message, and the query id and error text are its two fields.
void warn_plan(std::string_view message, const models::Uuid& query_id, std::string error) {
  trace::event(kClientTarget, trace::Level::Warn, std::string(message),
               {{"query_id", query_id.to_string()}, {"error", std::move(error)}});
}

// A graph's document as text, or the error of writing it.
template <class Graph>
std::expected<std::string, std::string> write(Graph&& graph) {
  // Only nlohmann JSON exceptions become an error text here; any other exception propagates to the
  // caller.
  try {
    return to_json_text(std::move(graph));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// The IR and physical plans are handled independently, so a broken IR plan still lets the physical
// plan through, and the reverse. The warning message is the same for a parse failure and a write
// failure; only the cause text tells them apart.
models::QueryPlanArgs plan_documents(const models::Uuid& query_id, std::string_view ir_plan,
                                     std::optional<std::string_view> physical_plan) {
  models::QueryPlanArgs plan;
  constexpr std::string_view kIrWarn = "failed to serialize IR plan";
  if (auto nodes = plans::decode_ir_plan(bytes_of(ir_plan)); !nodes) {
    warn_plan(kIrWarn, query_id, with_cause("failed to parse IR plan", nodes.error().message()));
  } else if (auto text = write(ir_graph(std::move(*nodes))); !text) {
    warn_plan(kIrWarn, query_id, with_cause("failed to serialize IR plan", text.error()));
  } else {
    plan.ir_plan = models::RawJson{std::move(*text)};
  }
  // With no physical plan given, `phys_plan` stays unset and no warning is written.
  if (!physical_plan) return plan;
  constexpr std::string_view kPhysWarn = "failed to serialize physical plan";
  auto nodes = plans::decode_physical_plan(bytes_of(*physical_plan));
  if (!nodes) {
    warn_plan(kPhysWarn, query_id, with_cause("failed to parse physical plan", nodes.error().message()));
  } else if (*nodes) {
    if (auto text = write(physical_graph(std::move(**nodes))); !text) {
      warn_plan(kPhysWarn, query_id, with_cause("failed to serialize physical plan", text.error()));
    } else {
      plan.phys_plan = models::RawJson{std::move(*text)};
    }
  }
  return plan;
}

core::Task<void> CloudApiClient::submit_started(models::Uuid query_id, models::Timestamp timestamp) {
  auto r = co_await client_->observe_query_started(workspace_id_, query_id, timestamp);
  // A failed request fails the task; a successful reply's body is not inspected.
  if (!r) co_return core::fail(prefixed("failed to register query: ", r.error()));
  co_return core::ok();
}

core::Task<void> CloudApiClient::submit_failed(models::Uuid query_id, std::string error, models::Timestamp timestamp) {
  // A named body: g++ 12 destroys a temporary inside a co_await expression twice.
  control::QueryFailedArgs args{timestamp, std::move(error)};
  // Both the timestamp and the error text travel in the request body.
  auto r = co_await client_->observe_query_failed(workspace_id_, query_id, std::move(args));
  if (!r) co_return core::fail(prefixed("failed to mark query failed: ", r.error()));
  co_return core::ok();
}

core::Task<void> CloudApiClient::submit_metrics(models::Uuid query_id,
                                                std::vector<models::QueryPhysNodeMetricsModel> metrics,
                                                models::Timestamp timestamp, bool is_final) {
  models::QueryUpdateArgs args;
  args.timestamp = timestamp;
  args.metrics = std::move(metrics);
  args.is_final = is_final;
  // `is_final` comes from the caller, so the final metrics update is marked by whoever sends the
  // last batch.
  auto r = co_await client_->observe_query_update(workspace_id_, query_id, std::move(args));
  if (!r) co_return core::fail(prefixed("failed to submit metrics: ", r.error()));
  co_return core::ok();
}

core::Task<void> CloudApiClient::submit_plan(models::Uuid query_id, std::string_view ir_plan,
                                             std::optional<std::string_view> physical_plan,
                                             models::Timestamp timestamp) {
  models::QueryUpdateArgs args;
  args.timestamp = timestamp;
  args.plan = plan_documents(query_id, ir_plan, physical_plan);
  // A plan update is never final, so metric updates can still follow it, and the plan documents
  // ride in the same update request type as the metrics.
  args.is_final = false;
  auto r = co_await client_->observe_query_update(workspace_id_, query_id, std::move(args));
  if (!r) co_return core::fail(prefixed("failed to submit plan: ", r.error()));
  co_return core::ok();
}

}  // namespace kavelo::observe
