/*
 * Waits on the scheduler's status stream until the query can be fetched, then opens the Arrow
 * Flight reader on the same channel. scan_flight builds the status request and auth metadata,
 * waits for the channel to be ready and opens a GetQueryStatus server stream. await_running then
 * reads that stream until a status says fetch or give up. The stream object lives in scan_flight's
 * frame, so it stays open through the Flight call, and a failure at any step is returned as the
 * unexpected value.
 */
#include "kavelo/scheduler/scan_flight.h"

#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_connect.h"
#include "kavelo/net/grpc_server_stream.h"

namespace kavelo::scheduler {
namespace {

// Keeps the code, message and binary details of the status; the remaining two GrpcStatus fields
// are left empty.
core::ApiError status_error(const grpc::Status& s) {
  return core::ApiError::grpc(
      core::GrpcStatus{static_cast<int>(s.error_code()), s.error_message(), s.error_details(), {}, std::nullopt});
}

enum class Start { Fetch, Nothing };

// Reads status messages until one decides; `stream` stays with the caller, open. `ready`: the readiness wait's
// outcome before the call started.
core::Task<Start> await_running(net::GrpcServerStream& stream, bool ready) {
  for (;;) {
    auto message = co_await stream.read();
    if (!message) {
      grpc::Status status = co_await stream.status();
      // When the channel was not ready beforehand, an UNAVAILABLE end is reported as not-ready
      // rather than as a plain gRPC error.
      if (!ready && status.error_code() == grpc::StatusCode::UNAVAILABLE)
        co_return core::fail(net::grpc_not_ready(status.error_message()));
      if (!status.ok()) co_return core::fail(status_error(status));
      co_return Start::Fetch;  // ended without a decisive message: as if running
    }
    std::string bytes;
    std::vector<grpc::Slice> slices;
    // If Dump fails, bytes stay empty. An empty message parses with status 0, which lands in the
    // default branch as an unknown status.
    if (message->Dump(&slices).ok())
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    cp::GetQueryStatusResponse response;
    if (!response.ParseFromString(bytes))
      co_return core::fail(net::grpc_error(net::kGrpcInternal, "failed to decode GetQueryStatusResponse"));
    // Negative codes are clamped to 0 and fall to the default branch. Codes 1 and 6 keep reading,
    // 2 and 3 fetch, and 4 (failed) and 5 (canceled) give nothing.
    int status = std::max(0, response.status());
    switch (status) {
      case 1:
      case 6:
        continue;
      case 2:
      case 3:
        co_return Start::Fetch;
      case 4:
      case 5:
        co_return Start::Nothing;
      default:
        co_return core::fail(net::grpc_error(net::kGrpcInternal, "Unknown query status"));
    }
  }
}

}  // namespace

core::Task<std::optional<std::unique_ptr<arrow::RecordBatchStreamReader>>> scan_flight(
    std::shared_ptr<const SchedulerClient> client, models::Uuid query_id, std::optional<std::string> token,
    arrow::FlightOptions options, arrow::InterruptCheck interrupted) {
  cp::GetQueryStatusRequest request;
  request.mutable_query_id()->set_query_id(query_id.to_string());
  net::Metadata metadata;
  // A failure to insert the auth token ends the call before any network traffic.
  if (auto ok = insert_auth_token(metadata, token); !ok) co_return std::unexpected(std::move(ok.error()));
  auto ready = co_await net::grpc_wait_ready(client->channel());
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  // status_stream is held here until scan_flight returns, which keeps the stream open as the
  // header promises.
  auto status_stream = net::GrpcServerStream::start(client->channel(), std::string(kServicePath) + "GetQueryStatus",
                                                    request.SerializeAsString(), metadata);
  // *ready is the readiness outcome, which await_running uses to choose between a not-ready error
  // and a gRPC error.
  auto start = co_await await_running(*status_stream, *ready);
  if (!start) co_return std::unexpected(std::move(start.error()));
  // A failed or canceled query yields an empty optional rather than an error.
  if (*start == Start::Nothing) co_return std::nullopt;
  auto reader = co_await arrow::scan_flight_impl(client->channel(), query_id.to_string(), options,
                                                 std::move(interrupted), client->flight_transport());
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  co_return std::move(*reader);
}

}  // namespace kavelo::scheduler
