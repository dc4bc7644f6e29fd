// The scheduler channel: one gRPC connection to a cluster's scheduler, made with retries when a client is built
// and shared by all its calls. Its calls pass the trace layer, then the version headers (replacing), then the
// user's extra headers (only where a call lacks them).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kavelo/core/task.h"
#include "kavelo/net/backoff.h"
#include "kavelo/scheduler/endpoint_options.h"

namespace grpc {
class Channel;
}

namespace kavelo::scheduler {

inline constexpr const char* kSchedulerTarget = "kavelo_cloud::query_scheduler";

// Everything one connection attempt needs, prepared once.
struct PreparedEndpoint;

// Checks the options (TLS set-up, headers that gRPC can carry) and prepares the endpoint: a failure here is
// final and no attempt is made.
core::Result<std::shared_ptr<const PreparedEndpoint>> prepare_endpoint(const ClientOptions& options);

// One attempt: a new channel, connected (TCP, TLS, HTTP/2), inside the span "grpc connect".
core::Task<std::shared_ptr<grpc::Channel>> create_channel(std::shared_ptr<const PreparedEndpoint> endpoint);

// The retry loop's clock and pauses, and the attempt itself; tests replace them.
struct ConnectLoop {
  net::Exponential backoff{std::chrono::seconds(1), 2.0, std::chrono::seconds(5)};
  std::chrono::nanoseconds budget = std::chrono::seconds(60);  // counted from the first failure
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<core::Task<void>(std::chrono::nanoseconds)> sleep;  // default: the runtime's timer
  std::function<core::Task<std::shared_ptr<grpc::Channel>>()> attempt;
};

// Attempts until one connects or one fails after the budget has run out (its error is returned). Each failure
// emits the WARN event "Retrying" with `error` and `elapsed_ms`; pauses of 1, 2, 4, 5, 5, ... seconds, the last
// one cut to end at the deadline.
core::Task<std::shared_ptr<grpc::Channel>> retry_connect(ConnectLoop loop);

// prepare_endpoint, then retry_connect with create_channel.
core::Task<std::shared_ptr<grpc::Channel>> connect_scheduler(const ClientOptions& options);

// The time from `start` in whole milliseconds.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// Sleeps on the runtime's timer.
core::Task<void> sleep_for(std::chrono::nanoseconds delay);

}  // namespace kavelo::scheduler
