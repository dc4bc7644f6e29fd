// The gRPC request-replay retry layer, at call level: a call is sent again while its policy judges the outcome
// retryable, with an exponential pause and jitter between attempts. grpc++ does not expose HTTP/2 frames, so the
// layer works on what a call shows: whether response headers came (a trailers-only answer or a transport
// failure shows none), the status read ahead when the trailers are the first thing after the headers, and
// whether a message arrived. An answer that has delivered a message is handed on at once and never resent.
// The request is kept as its encoded bytes, shared between attempts: that is the replay buffer.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kavelo/net/trace.h"

namespace kavelo::net::grpc_retry {

inline constexpr const char* kTarget = "grpc_retry";

struct Backoff {
  std::chrono::nanoseconds min_delay;
  std::chrono::nanoseconds max_delay;
  double jitter = 0;
  std::function<double()> random;  // uniform in [0, 1)
};

struct Params {
  uint64_t max_retries = 0;
  uint64_t max_request_bytes = 0;
  std::optional<Backoff> backoff;
  std::string debug() const;
};

// One attempt as the policy judges it.
struct Outcome {
  // The status the attempt showed before any message: from trailers read right after the response headers
  // (`from_trailers`), or from an answer without headers (trailers-only, or the channel's transport failure).
  // None when a message came first, or the answer ended without a status.
  std::optional<int> code;
  std::string message;
  bool from_trailers = false;
};

class Policy {
 public:
  virtual ~Policy() = default;
  virtual bool is_retryable(const Outcome& outcome) const = 0;
  virtual const Params& params() const = 0;
  virtual std::string debug() const = 0;
};

// Retries status UNAVAILABLE (14), wherever it was read.
class RetryUnavailable : public Policy {
 public:
  explicit RetryUnavailable(Params params) : params_(std::move(params)) {}
  bool is_retryable(const Outcome& outcome) const override { return outcome.code == 14; }
  const Params& params() const override { return params_; }
  std::string debug() const override;

 private:
  Params params_;
};

// The pause before retry n (iteration = n - 1): min_delay * 2^iteration capped at max_delay, plus up to
// `jitter` of it, never past max_delay.
std::chrono::nanoseconds backoff_delay(const Backoff& backoff, uint32_t iteration);

template <class T>
struct Attempt {
  Outcome outcome;
  T value;
};

// Sends through `attempt` (a callable returning asio::awaitable<Attempt<T>>) once, then again while `policy`
// judges the latest outcome retryable, at most `max_retries` more times. Without a policy, or with a request
// larger than the replay budget, the call goes through once. Before each retry, after its pause, `ready` is asked
// once, without waiting, whether the channel takes a call at all (net::grpc_ready_now: one between connection
// attempts does); when it does not, the latest outcome stands. Returns the latest attempt's value.
template <class T, class F>
asio::awaitable<T> send_with_retries(const Policy* policy, uint64_t request_bytes, F attempt,
                                     std::function<bool()> ready = {}) {
  using trace::Level;
  if (!policy) {
    trace::event(kTarget, Level::Trace, "Request lacks a retry policy", {{"retryable", false}});
    Attempt<T> once = co_await attempt();
    co_return std::move(once.value);
  }
  const Params& params = policy->params();
  trace::event(kTarget, Level::Trace, "", {{"body.size_hint", request_bytes}, {"max_bytes", params.max_request_bytes}});
  if (request_bytes > params.max_request_bytes) {
    trace::event(kTarget, Level::Debug, "Request body is too large to be retried", {{"retryable", false}});
    Attempt<T> once = co_await attempt();
    co_return std::move(once.value);
  }
  if (trace::enabled(kTarget, Level::Debug))
    trace::event(kTarget, Level::Debug, "", {{"retryable", true}, {"policy", policy->debug()}});
  Attempt<T> latest = co_await attempt();
  if (!policy->is_retryable(latest.outcome)) {
    trace::event(kTarget, Level::Trace, "Success on first attempt");
    co_return std::move(latest.value);
  }
  uint64_t counter = 1;
  uint32_t iteration = 0;
  for (;;) {
    if (counter > params.max_retries || counter == 0) {
      trace::event(kTarget, Level::Debug, "Retry limit exceeded");
      co_return std::move(latest.value);
    }
    uint64_t n = counter++;
    if (params.backoff) {
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff_delay(*params.backoff, iteration++));
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::move(latest.value);
    }
    if (ready && !ready()) co_return std::move(latest.value);
    trace::event(kTarget, Level::Debug, "", {{"retry.attempt", n}});
    latest = co_await attempt();
    if (!policy->is_retryable(latest.outcome)) {
      trace::event(kTarget, Level::Debug, "Retry success");
      co_return std::move(latest.value);
    }
  }
}

}  // namespace kavelo::net::grpc_retry
