// The metric poller of one query: every interval it asks the host engine for a snapshot of the per-node metrics
// and queues it on the export channel without waiting; when cancelled it takes a final sample, queues it waiting for
// a slot and waits for the handler's acknowledgement. Every failure of a sample is one log line and drops it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kavelo/observe/messages.h"
#include "kavelo/plans/metrics_record.h"
#include "kavelo/plans/physical_plan.h"

namespace kavelo::observe {

inline constexpr std::string_view kMetricsTarget = "kavelo_cloud::cloud_export::metrics";
inline constexpr std::chrono::seconds kSampleInterval{5};

using NodeKindMap = std::unordered_map<uint64_t, models::QueryPhysNodeKind>;

models::QueryPhysNodeKind node_kind(const plans::PhysicalPropsDescription& properties);
// From a physical plan's bytes: none for no plan, a plan that fails to decode or nil; a later node of an id wins.
std::optional<NodeKindMap> node_kind_map(std::optional<std::string_view> physical_plan);
models::QueryPhysNodeMetricsModel to_phys_node_metrics(const plans::NodeMetricsDescription& row,
                                                       models::QueryPhysNodeKind kind);

// The host engine's side: one snapshot of MessagePack bytes, or the text of the failure.
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  virtual std::expected<std::string, std::string> snapshot() = 0;
};

// The shared control of one running poller task.
class MetricPoller {
 public:
  struct State;

  // Spawns the poller task on the shared runtime.
  static std::shared_ptr<MetricPoller> start(ExportChannel::Sender sender, std::shared_ptr<MetricsSource> source,
                                             std::optional<NodeKindMap> kinds, models::Uuid query_id,
                                             std::chrono::steady_clock::duration interval = kSampleInterval);

  // Asks for the final sample; returns at once.
  void cancel();
  // Set once the task has ended.
  const std::shared_ptr<Latch>& ended() const;
  // Gives up on the final sample where it stands: a final sample not yet queued is dropped (WARN); one already
  // queued is still submitted.
  void abandon();

  explicit MetricPoller(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavelo::observe
