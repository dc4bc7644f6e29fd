// The export client of one workspace: a query's state changes as control-plane query observation calls.
// Operations neither log nor retry; a failure comes back as one error whose text names the operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavelo/control/control_plane_client.h"
#include "kavelo/core/task.h"

namespace kavelo::observe {

inline constexpr std::string_view kClientTarget = "kavelo_cloud::cloud_export::client";

class CloudApiClient {
 public:
  CloudApiClient(std::shared_ptr<control::ControlPlaneClient> client, models::Uuid workspace_id)
      : client_(std::move(client)), workspace_id_(workspace_id) {}

  // "failed to register query: {}"
  core::Task<void> submit_started(models::Uuid query_id, models::Timestamp timestamp);
  // "failed to mark query failed: {}"
  core::Task<void> submit_failed(models::Uuid query_id, std::string error, models::Timestamp timestamp);
  // "failed to submit metrics: {}"
  core::Task<void> submit_metrics(models::Uuid query_id, std::vector<models::QueryPhysNodeMetricsModel> metrics,
                                  models::Timestamp timestamp, bool is_final);
  // Decodes and converts both plans and sends one update; a plan that cannot be decoded or written is sent as null
  // and logged. "failed to submit plan: {}" only when the update itself fails. The bytes are borrowed for the call.
  core::Task<void> submit_plan(models::Uuid query_id, std::string_view ir_plan,
                               std::optional<std::string_view> physical_plan, models::Timestamp timestamp);

  const models::Uuid& workspace_id() const { return workspace_id_; }

 private:
  std::shared_ptr<control::ControlPlaneClient> client_;
  models::Uuid workspace_id_;
};

// The two plan-graph documents of a planning report as compact JSON text, absent where a plan is missing or
// failed (that failure logged at WARN under kClientTarget).
models::QueryPlanArgs plan_documents(const models::Uuid& query_id, std::string_view ir_plan,
                                     std::optional<std::string_view> physical_plan);

}  // namespace kavelo::observe
