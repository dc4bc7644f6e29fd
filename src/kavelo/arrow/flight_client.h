// The two Flight calls of result retrieval, PollFlightInfo and DoGet, over a gRPC channel, each sent through
// the replay-retry layer with a fresh FlightRetryPolicy. They add no metadata of their own: the channel's
// interceptors add what every call carries.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "flight.pb.h"
#include "kavelo/core/task.h"
#include "kavelo/net/grpc_retry.h"
#include "kavelo/net/grpc_server_stream.h"

namespace grpc {
class Channel;
}
namespace kavelo::net {
class H2Client;
class H2Stream;
}  // namespace kavelo::net

namespace kavelo::arrow {

namespace proto = ::arrow::flight::protocol;

inline constexpr const char* kMigratingPartition = "Migrating Partition";

// Pauses of result retrieval; tests shorten them.
struct FlightOptions {
  std::chrono::nanoseconds retry_min_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_max_delay = std::chrono::seconds(60);
  double retry_jitter = 0.05;
  // Before an ordered result's migrating partition is asked for again.
  std::chrono::nanoseconds migrate_wait = std::chrono::seconds(1);
};

// Retries what RetryUnavailable retries, except a status whose message equals `excluded_message` when it was
// read from trailers that followed the response headers.
class FlightRetryPolicy final : public net::grpc_retry::Policy {
 public:
  FlightRetryPolicy(std::optional<std::string> excluded_message, const FlightOptions& options);
  bool is_retryable(const net::grpc_retry::Outcome& outcome) const override;
  const net::grpc_retry::Params& params() const override { return inner_.params(); }
  std::string debug() const override;

 private:
  std::optional<std::string> excluded_message_;
  net::grpc_retry::RetryUnavailable inner_;
};

// A DoGet answer that came with response headers: its FlightData messages, then the end or the status error.
class DoGetStream {
 public:
  DoGetStream(std::shared_ptr<net::GrpcServerStream> call, std::optional<grpc::ByteBuffer> first,
              std::optional<grpc::Status> final_status)
      : call_(std::move(call)), first_(std::move(first)), final_(std::move(final_status)) {}
  // A message; nullopt at a clean end; the status when the stream ended with one that is not OK.
  asio::awaitable<std::expected<std::optional<grpc::ByteBuffer>, grpc::Status>> next();
  // The call, while its further messages can be read from it directly (nothing read ahead is left).
  std::shared_ptr<net::GrpcServerStream> live() const { return first_ || final_ ? nullptr : call_; }

 private:
  std::shared_ptr<net::GrpcServerStream> call_;
  std::optional<grpc::ByteBuffer> first_;
  std::optional<grpc::Status> final_;
};

// A DoGet answer on the HTTP/2 transport that came with response headers; dropping it resets the stream.
class H2DoGet {
 public:
  explicit H2DoGet(std::shared_ptr<net::H2Stream> stream) : stream_(std::move(stream)) {}
  H2DoGet(H2DoGet&& other) noexcept : stream_(std::move(other.stream_)) {}
  H2DoGet& operator=(H2DoGet&& other) noexcept;
  ~H2DoGet();
  const std::shared_ptr<net::H2Stream>& stream() const { return stream_; }

 private:
  std::shared_ptr<net::H2Stream> stream_;
};

class FlightClient {
 public:
  // DoGet goes over `h2` when given, PollFlightInfo always over `channel`.
  FlightClient(std::shared_ptr<grpc::Channel> channel, FlightOptions options,
               std::shared_ptr<net::H2Client> h2 = nullptr)
      : channel_(std::move(channel)), options_(options), h2_(std::move(h2)) {}

  // A failure is core::ApiError::GRPCError with the call's status.
  core::Task<proto::PollInfo> poll_flight_info(const proto::FlightDescriptor& descriptor);
  // The stream, or the status of an answer refused before its headers (after the layer's retries).
  asio::awaitable<std::expected<DoGetStream, grpc::Status>> do_get(const proto::Ticket& ticket);
  // DoGet on the HTTP/2 transport, the retry layer judging each answer from its frames: a refused stream or a
  // failed connection, a trailers-only status, trailers as the first body frame or right behind the first DATA
  // frame. An answer that goes on streaming is handed back at once and never resent.
  asio::awaitable<std::expected<H2DoGet, grpc::Status>> do_get_h2(const proto::Ticket& ticket);

  const FlightOptions& options() const { return options_; }
  const std::shared_ptr<net::H2Client>& h2() const { return h2_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  FlightOptions options_;
  std::shared_ptr<net::H2Client> h2_;
};

}  // namespace kavelo::arrow
