// What the observer's hooks and the metric pollers put on the export channel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavelo/models/query_update.h"
#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"
#include "kavelo/observe/channel.h"
#include "kavelo/observe/latch.h"

namespace kavelo::observe {

// One state change of one query; `timestamp` is taken when the message is made.
struct QueryStateMessage {
  struct Started {};
  struct Planned {
    std::string ir_plan;                       // MessagePack, as the host gave it
    std::optional<std::string> physical_plan;  // MessagePack
  };
  struct Failed {
    std::string error;
  };
  struct Metrics {
    std::vector<models::QueryPhysNodeMetricsModel> metrics;
    bool is_final = false;
    std::optional<AckSender> ack;
  };

  models::Uuid query_id;
  models::Timestamp timestamp;
  std::variant<Started, Planned, Failed, Metrics> kind;

  // "Started", "Planned", "Failed" or "Metrics".
  std::string_view name() const;
};

// The message with a new acknowledgement attached (a Metrics message's earlier one is dropped), and the
// acknowledgement's receiving end. Other kinds are returned unchanged and the receiver reports the
// acknowledgement lost at once.
std::pair<QueryStateMessage, std::shared_ptr<Latch>> with_ack(QueryStateMessage message);

using ExportChannel = Channel<QueryStateMessage>;
inline constexpr size_t kExportChannelCapacity = 8;

// The system clock in UTC, nanosecond resolution.
models::Timestamp now_utc();

}  // namespace kavelo::observe
