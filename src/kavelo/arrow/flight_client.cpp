#include "kavelo/arrow/flight_client.h"

#include <fmt/format.h>

#include <random>
#include <utility>

#include "kavelo/arrow/flight_data.h"
#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_connect.h"
#include "kavelo/net/grpc_interceptors.h"
#include "kavelo/net/h2_client.h"

namespace kavelo::arrow {
namespace {

namespace retry = net::grpc_retry;

constexpr uint64_t kMaxRetries = 5;
constexpr uint64_t kMaxRequestBytes = 4 * 1024 * 1024;
constexpr const char* kPollFlightInfo = "/arrow.flight.protocol.FlightService/PollFlightInfo";
constexpr const char* kDoGet = "/arrow.flight.protocol.FlightService/DoGet";

retry::Params flight_params(const FlightOptions& o) {
  // A new seed for every policy.
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto random = [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
  return retry::Params{kMaxRetries, kMaxRequestBytes,
                       retry::Backoff{o.retry_min_delay, o.retry_max_delay, o.retry_jitter, std::move(random)}};
}

// The visible-ASCII reading of a status message (tab allowed); anything else does not compare.
bool visible_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The retry layer's readiness poll before each retry: a channel between connection attempts still takes the
// retry, which then fails fast with the transport's UNAVAILABLE, a retryable outcome.
std::function<bool()> ready_now(std::shared_ptr<grpc::Channel> channel) {
  return [channel = std::move(channel)] { return net::grpc_ready_now(*channel); };
}

}  // namespace

FlightRetryPolicy::FlightRetryPolicy(std::optional<std::string> excluded_message, const FlightOptions& options)
    : excluded_message_(std::move(excluded_message)), inner_(flight_params(options)) {}

bool FlightRetryPolicy::is_retryable(const retry::Outcome& outcome) const {
  if (!inner_.is_retryable(outcome)) return false;
  bool excluded = excluded_message_ && outcome.from_trailers && visible_ascii(outcome.message) &&
                  outcome.message == *excluded_message_;
  return !excluded;
}

std::string FlightRetryPolicy::debug() const {
  return fmt::format("FlightRetryPolicy {{ excluded_message: {}, inner: {} }}",
                     excluded_message_ ? fmt::format("Some(\"{}\")", *excluded_message_) : "None", inner_.debug());
}

asio::awaitable<std::expected<std::optional<grpc::ByteBuffer>, grpc::Status>> DoGetStream::next() {
  if (first_) co_return std::exchange(first_, std::nullopt);
  if (!final_) {
    auto message = co_await call_->read();
    if (message) co_return std::move(message);
    final_ = co_await call_->status();
  }
  if (final_->ok()) co_return std::nullopt;
  co_return std::unexpected(*final_);
}

core::Task<proto::PollInfo> FlightClient::poll_flight_info(const proto::FlightDescriptor& descriptor) {
  FlightRetryPolicy policy(std::nullopt, options_);
  std::string request = descriptor.SerializeAsString();
  using Value = core::Result<std::string>;
  bool first = true;
  auto attempt = [&]() -> asio::awaitable<retry::Attempt<Value>> {
    net::GrpcCallOptions options;
    // Only the call waits until the channel is ready, before its first attempt. A retry is sent at once: a
    // scheduler that is still away answers it with the transport's UNAVAILABLE, which is retried, where a failed
    // wait would end the call with "Service was not ready".
    options.wait_until_ready = std::exchange(first, false);
    Value r = co_await net::grpc_unary(channel_, kPollFlightInfo, request, std::move(options));
    retry::Outcome outcome;
    if (!r && r.error().kind() == core::ApiError::Kind::GRPCError) {
      const auto& status = *r.error().get<core::ApiError::Kind::GRPCError>();
      outcome.code = status.code;
      outcome.message = status.message;
    } else if (r) {
      outcome.code = net::kGrpcOk;
      outcome.from_trailers = true;
    }
    co_return retry::Attempt<Value>{std::move(outcome), std::move(r)};
  };
  Value bytes = co_await retry::send_with_retries<Value>(&policy, request.size(), attempt, ready_now(channel_));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  proto::PollInfo info;
  if (!info.ParseFromString(*bytes))
    co_return std::unexpected(net::grpc_error(net::kGrpcInternal, "failed to decode PollInfo"));
  co_return info;
}

asio::awaitable<std::expected<DoGetStream, grpc::Status>> FlightClient::do_get(const proto::Ticket& ticket) {
  FlightRetryPolicy policy(std::string(kMigratingPartition), options_);
  std::string request = ticket.SerializeAsString();
  using Value = std::expected<DoGetStream, grpc::Status>;
  auto attempt = [&]() -> asio::awaitable<retry::Attempt<Value>> {
    trace::event(retry::kTarget, trace::Level::Debug, "Peeking at the response trailers");
    auto call = net::GrpcServerStream::start(channel_, kDoGet, request, {});
    retry::Outcome outcome;
    if (!co_await call->headers()) {
      // Refused without headers: a trailers-only answer or a transport failure.
      grpc::Status status = co_await call->status();
      outcome.code = static_cast<int>(status.error_code());
      outcome.message = status.error_message();
      if (status.ok()) co_return retry::Attempt<Value>{outcome, DoGetStream(call, std::nullopt, status)};
      co_return retry::Attempt<Value>{std::move(outcome), std::unexpected(std::move(status))};
    }
    auto first = co_await call->read();
    if (first) co_return retry::Attempt<Value>{outcome, DoGetStream(call, std::move(first), std::nullopt)};
    // The trailers came first after the headers: their status is read ahead.
    grpc::Status status = co_await call->status();
    outcome.code = static_cast<int>(status.error_code());
    outcome.message = status.error_message();
    outcome.from_trailers = true;
    co_return retry::Attempt<Value>{std::move(outcome), DoGetStream(call, std::nullopt, std::move(status))};
  };
  co_return co_await retry::send_with_retries<Value>(&policy, request.size(), attempt, ready_now(channel_));
}

H2DoGet& H2DoGet::operator=(H2DoGet&& other) noexcept {
  if (this != &other) {
    if (stream_) stream_->cancel();
    stream_ = std::move(other.stream_);
  }
  return *this;
}

H2DoGet::~H2DoGet() {
  if (stream_) stream_->cancel();
}

asio::awaitable<std::expected<H2DoGet, grpc::Status>> FlightClient::do_get_h2(const proto::Ticket& ticket) {
  FlightRetryPolicy policy(std::string(kMigratingPartition), options_);
  std::string request = ticket.SerializeAsString();
  using Value = std::expected<H2DoGet, grpc::Status>;
  auto attempt = [&]() -> asio::awaitable<retry::Attempt<Value>> {
    // Each attempt is a call of the channel: a span of its own, open until the answer's head is known.
    trace::Span span = net::rpc_request_span("kavelo-cloud-client", kDoGet);
    trace::event(retry::kTarget, trace::Level::Debug, "Peeking at the response trailers");
    auto stream = co_await h2_->start(kDoGet, request, {}, flight_body_offset);
    net::H2Head head = co_await stream->head();
    retry::Outcome outcome;
    H2DoGet call(stream);
    switch (head.form) {
      case net::H2Head::Form::Refused:
        // A transport failure: retried like UNAVAILABLE, never excluded.
        outcome.code = net::kGrpcUnavailable;
        co_return retry::Attempt<Value>{std::move(outcome), std::unexpected(std::move(head.status))};
      case net::H2Head::Form::TrailersOnly:
        outcome.code = static_cast<int>(head.status.error_code());
        outcome.message = head.status.error_message();
        net::record_rpc_status(span, *outcome.code, outcome.message);
        if (head.status.ok()) co_return retry::Attempt<Value>{std::move(outcome), std::move(call)};
        co_return retry::Attempt<Value>{std::move(outcome), std::unexpected(std::move(head.status))};
      case net::H2Head::Form::Trailers:
        outcome.code = static_cast<int>(head.status.error_code());
        outcome.message = head.status.error_message();
        outcome.from_trailers = true;
        break;
      case net::H2Head::Form::Streaming:
        break;
    }
    co_return retry::Attempt<Value>{std::move(outcome), std::move(call)};
  };
  co_return co_await retry::send_with_retries<Value>(&policy, request.size(), attempt);
}

}  // namespace kavelo::arrow
