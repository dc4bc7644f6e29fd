// The REST middleware chain: layers that see each request on its way to the HTTP client and its outcome on
// the way back. The control plane's client stacks the transient-retry layer outside the tracing layer, so
// every attempt gets a span of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kavelo/net/http.h"

namespace kavelo::net {

// An error of the chain: the HTTP client's, or a middleware's own message.
using ChainError = std::variant<HttpError, core::MiddlewareOwnError>;
using Outcome = std::expected<HttpResponse, ChainError>;

// The chain error's own display text: the HTTP-client error's description or the middleware's message.
std::string describe(const ChainError& e);
core::MiddlewareError to_core(const ChainError& e);

class Middleware;

// The rest of the chain after the current layer.
class Next {
 public:
  Next(std::span<const std::shared_ptr<Middleware>> rest, HttpClient& client) : rest_(rest), client_(&client) {}
  // The awaitable holds its own copy of this Next, so it may outlive the object it was made from.
  asio::awaitable<Outcome> run(HttpRequest request) const { return run_from(*this, std::move(request)); }

 private:
  static asio::awaitable<Outcome> run_from(Next self, HttpRequest request);
  std::span<const std::shared_ptr<Middleware>> rest_;
  HttpClient* client_;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual asio::awaitable<Outcome> handle(HttpRequest request, Next next) const = 0;
};

// An HTTP client behind its layers, outermost first.
class Chain {
 public:
  Chain(HttpClientOptions options, std::vector<std::shared_ptr<Middleware>> layers)
      : client_(std::move(options)), layers_(std::move(layers)) {}
  asio::awaitable<Outcome> send(HttpRequest request);
  HttpClient& client() { return client_; }

 private:
  HttpClient client_;
  std::vector<std::shared_ptr<Middleware>> layers_;
};

inline constexpr const char* kRetryTarget = "kavelo_backend_client::middleware";
inline constexpr const char* kNotCloneable = "Request object is not cloneable. Are you passing a streaming body?";

// A 429 answer, or a time-out or failure to connect of the HTTP client.
bool default_is_transient(const Outcome& outcome);

// Sends again after n × retry_delay when an attempt's outcome is transient, up to max_retries times.
class RetryTransientMiddleware : public Middleware {
 public:
  using IsTransient = bool (*)(const Outcome&);
  RetryTransientMiddleware(std::chrono::nanoseconds retry_delay, uint32_t max_retries,
                           IsTransient is_transient = &default_is_transient)
      : retry_delay_(retry_delay), max_retries_(max_retries), is_transient_(is_transient) {}
  asio::awaitable<Outcome> handle(HttpRequest request, Next next) const override;

 private:
  std::chrono::nanoseconds retry_delay_;
  uint32_t max_retries_;
  IsTransient is_transient_;
};

inline constexpr const char* kHttpTraceTarget = "http_otel";

// Wraps each request in an INFO span "http_request" with the HTTP client fields of OpenTelemetry.
class TracingMiddleware : public Middleware {
 public:
  TracingMiddleware(std::optional<std::string> peer_service = std::nullopt,
                    std::optional<std::string> otel_name = std::nullopt, bool propagate_context = true)
      : peer_service_(std::move(peer_service)),
        otel_name_(std::move(otel_name)),
        propagate_context_(propagate_context) {}
  asio::awaitable<Outcome> handle(HttpRequest request, Next next) const override;

 private:
  std::optional<std::string> peer_service_;
  std::optional<std::string> otel_name_;
  [[maybe_unused]] bool propagate_context_;  // no propagator is installed in this build, so nothing is injected
};

}  // namespace kavelo::net
