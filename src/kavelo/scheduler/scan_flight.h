// SchedulerClient.scan_flight: waits on the query's status stream until it runs or is done, then starts the
// Flight exchange on the scheduler's channel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kavelo/arrow/flight_result.h"
#include "kavelo/models/uuid.h"
#include "kavelo/scheduler/client.h"

namespace kavelo::scheduler {

// The reader, or nothing for a failed or cancelled query. The status stream stays open until this returns.
core::Task<std::optional<std::unique_ptr<arrow::RecordBatchStreamReader>>> scan_flight(
    std::shared_ptr<const SchedulerClient> client, models::Uuid query_id, std::optional<std::string> token,
    arrow::FlightOptions options, arrow::InterruptCheck interrupted);

}  // namespace kavelo::scheduler
