// Result retrieval over Flight: the first poll, then two runtime tasks (the endpoint poller and the fetch worker)
// that feed a one-slot channel, and the record-batch reader that drains it. Dropping the reader aborts both
// tasks; the channel's single slot keeps memory flat: the worker reads no further while a batch waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavelo/arrow/c_export.h"
#include "kavelo/arrow/flight_client.h"
#include "kavelo/core/runtime.h"

namespace kavelo::arrow {

// One item of the result channel: a batch, or an error as the stream shows it ("Io error: ...").
using FlightItem = std::expected<RecordBatch, std::string>;

// How often the reader's wait checks for a pending interrupt, also while items keep arriving.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

class ResultChannel;

// Runs a wait for the next item to completion on the calling thread. The Python layer races it against the
// signal check; an error (the interrupt) becomes the stream error "External error: ...".
using ItemBlocker = std::function<core::Result<std::optional<FlightItem>>(core::Task<std::optional<FlightItem>>)>;

class RecordBatchStreamReader final : public BatchSource {
 public:
  RecordBatchStreamReader(std::vector<core::Pending<void>> tasks, std::shared_ptr<const Schema> schema,
                          std::shared_ptr<ResultChannel> receiver, ItemBlocker block);
  ~RecordBatchStreamReader() override;

  std::shared_ptr<const Schema> schema() override { return schema_; }
  // A batch, the end (sticky), or an error item's text; after an error the next call waits for the next item.
  IpcResult<std::optional<RecordBatch>> next() override;

 private:
  std::vector<core::Pending<void>> tasks_;
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<ResultChannel> receiver_;
  ItemBlocker block_;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_blocking_wait_{};
};

// The Flight descriptor of a query: PATH with the query id's text.
proto::FlightDescriptor query_descriptor(const std::string& query_id);

// After the first poll: the schema, and the tasks started on the runtime. A missing info or an undecodable
// schema is core::ApiError::Other with its text.
core::Result<std::unique_ptr<RecordBatchStreamReader>> start_flight(std::shared_ptr<grpc::Channel> channel,
                                                                    proto::PollInfo first, FlightOptions options,
                                                                    ItemBlocker block);

// The first poll, the schema, and the tasks started on the runtime. A failed poll is core::ApiError::GRPCError;
// a missing info or an undecodable schema is core::ApiError::Other with its text.
core::Task<std::unique_ptr<RecordBatchStreamReader>> scan_flight_impl(std::shared_ptr<grpc::Channel> channel,
                                                                      std::string query_id, FlightOptions options,
                                                                      ItemBlocker block);

}  // namespace kavelo::arrow
