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
#include "kavelo/arrow/result_channel.h"
#include "kavelo/core/runtime.h"

namespace kavelo::arrow {

// How often the reader's wait checks for a pending interrupt, also while items keep arriving.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Asked while the reader waits for an item, at least every signal-check interval: an error (the Python layer's
// pending interrupt) ends the wait and becomes the stream error "External error: ...".
using InterruptCheck = std::function<std::optional<core::ApiError>()>;

class RecordBatchStreamReader final : public BatchSource {
 public:
  RecordBatchStreamReader(std::vector<core::Pending<void>> tasks, std::shared_ptr<const Schema> schema,
                          std::shared_ptr<ResultChannel> receiver, InterruptCheck interrupted);
  ~RecordBatchStreamReader() override;

  std::shared_ptr<const Schema> schema() override { return schema_; }
  // A batch, the end (sticky), or an error item's text; after an error the next call waits for the next item.
  IpcResult<std::optional<RecordBatch>> next() override;

 private:
  std::vector<core::Pending<void>> tasks_;
  std::shared_ptr<const Schema> schema_;
  // The item after the one handed out, taken from the channel as soon as it is there and decoded on a helper
  // thread while the consumer works on the current one.
  struct Ahead;
  void decode_ahead();
  // Waits until `ready` (with the interrupt checks of the wait for an item); an interrupt's error text otherwise.
  std::optional<std::string> wait(const std::function<bool(std::chrono::steady_clock::time_point)>& ready);

  // The streams read straight from their transport.
  class Direct;
  void adopt(std::shared_ptr<H2DoGet> stream);

  std::shared_ptr<ResultChannel> receiver_;
  std::unique_ptr<Direct> direct_;
  InterruptCheck interrupted_;
  std::shared_ptr<Ahead> ahead_;
  std::optional<ChannelItem> held_;  // taken ahead, too small to be worth another thread: decoded when asked for
  bool closed_ = false;              // the channel was found closed and empty
  bool ended_ = false;
  std::chrono::steady_clock::time_point next_check_{};  // the first wait checks at once
};

// The Flight descriptor of a query: PATH with the query id's text.
proto::FlightDescriptor query_descriptor(const std::string& query_id);

// After the first poll: the schema, and the tasks started on the runtime. A missing info or an undecodable
// schema is core::ApiError::Other with its text.
// DoGet goes over `h2` when given, else over `channel`.
core::Result<std::unique_ptr<RecordBatchStreamReader>> start_flight(std::shared_ptr<grpc::Channel> channel,
                                                                    proto::PollInfo first, FlightOptions options,
                                                                    InterruptCheck interrupted,
                                                                    std::shared_ptr<net::H2Client> h2 = nullptr);

// The first poll, the schema, and the tasks started on the runtime. A failed poll is core::ApiError::GRPCError;
// a missing info or an undecodable schema is core::ApiError::Other with its text.
core::Task<std::unique_ptr<RecordBatchStreamReader>> scan_flight_impl(std::shared_ptr<grpc::Channel> channel,
                                                                      std::string query_id, FlightOptions options,
                                                                      InterruptCheck interrupted,
                                                                      std::shared_ptr<net::H2Client> h2 = nullptr);

}  // namespace kavelo::arrow
