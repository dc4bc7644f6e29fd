/*
 * Runs an HTTP request through a chain of middleware layers that ends at HttpClient::send, and
 * defines two layers: one retries transient failures after a growing delay, the other wraps the
 * request in a tracing span. Next holds the layers not yet run and the client; run_from hands the
 * request to the front layer together with a Next for the rest, so each layer decides whether, how
 * often and with what request the rest runs. Errors are either the client's HttpError or a layer's
 * own error, and describe and to_core flatten both kinds.
 */
#include "kavelo/net/middleware.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavelo/net/trace.h"

namespace kavelo::net {

std::string describe(const ChainError& e) {
  if (auto* h = std::get_if<HttpError>(&e)) return h->error.description();
  return std::get<core::MiddlewareOwnError>(e).message;
}

core::MiddlewareError to_core(const ChainError& e) {
  if (auto* h = std::get_if<HttpError>(&e)) return h->error;
  return std::get<core::MiddlewareOwnError>(e);
}

// `self` is a by-value parameter, so the coroutine frame keeps its own copy across suspensions.
asio::awaitable<Outcome> Next::run_from(Next self, HttpRequest request) {
  // With no layers left the client sends, and its HttpError becomes the chain's error type.
  if (self.rest_.empty()) {
    auto outcome = co_await self.client_->send(std::move(request));
    if (outcome) co_return Outcome(std::move(*outcome));
    co_return Outcome(std::unexpect, std::move(outcome.error()));
  }
  co_return co_await self.rest_.front()->handle(std::move(request), Next(self.rest_.subspan(1), *self.client_));
}

// Each send starts a fresh Next over all the layers and the client.
asio::awaitable<Outcome> Chain::send(HttpRequest request) { return Next(layers_, client_).run(std::move(request)); }

// Of responses only 429 is transient (a 503 is not); of errors only a client time-out or failed
// connect, never a layer's own error.
bool default_is_transient(const Outcome& outcome) {
  if (outcome) return outcome->status == 429;
  const auto* http = std::get_if<HttpError>(&outcome.error());
  return http && (http->timeout || http->connect);
}

namespace {

// Any cancellation type counts.
bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

asio::awaitable<Outcome> RetryTransientMiddleware::handle(HttpRequest request, Next next) const {
  uint32_t attempts = 0;
  for (;;) {
    // Checked before each attempt, so a streamed request fails before even its first attempt.
    if (!request.cloneable()) co_return Outcome(std::unexpect, core::MiddlewareOwnError{kNotCloneable, {}});
    Outcome outcome = co_await next.run(request);
    ++attempts;
    // With max_retries_ 3 there are at most 4 attempts: the fourth brings attempts to 4 and
    // returns.
    if (attempts > max_retries_ || !is_transient_(outcome)) co_return outcome;
    // A dropped caller gets no further attempt.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return outcome;
    if (trace::enabled(kRetryTarget, trace::Level::Debug)) {
      // Whole seconds are logged, so a sub-second delay shows as 0.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_delay_).count();
      trace::event(kRetryTarget, trace::Level::Debug,
                   fmt::format("retrying in {} second(s)", static_cast<uint64_t>(seconds) * attempts));
    }
    // The wait grows linearly: with a 1 s retry_delay_ the waits are 1 s, 2 s, 3 s.
    asio::steady_timer timer(co_await asio::this_coro::executor, retry_delay_ * attempts);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // A timer error, such as cancellation during the wait, returns the last outcome instead of
    // trying again.
    if (ec) co_return outcome;
  }
}

asio::awaitable<Outcome> TracingMiddleware::handle(HttpRequest request, Next next) const {
  trace::Span span;
  if (trace::enabled(kHttpTraceTarget, trace::Level::Info)) {
    // A URL that does not parse still gets a span, with only its password-free text as url.full
    // and the other parts empty.
    UrlParts url =
        parse_url(request.url).value_or(UrlParts{without_password(request.url), "", "", "", "", std::nullopt});
    auto opt = [](const std::string& s) -> std::optional<trace::Value> {
      // Empty parts become absent attributes rather than empty strings.
      if (s.empty()) return std::nullopt;
      return trace::Value(s);
    };
    std::optional<trace::Value> port;
    if (url.port) port = trace::Value(static_cast<uint64_t>(*url.port));
    std::optional<trace::Value> peer;
    if (peer_service_) peer = trace::Value(*peer_service_);
    span = trace::Span(
        kHttpTraceTarget, trace::Level::Info, "http_request",
        {
            {"otel.kind", trace::Value(std::string("client"))},
            {"otel.name", trace::Value(otel_name_ ? *otel_name_ : fmt::format("{} {}", request.method, url.path))},
            {"peer.service", peer},
            {"http.request.method", trace::Value(request.method)},
            {"url.full", trace::Value(url.full)},
            {"url.scheme", trace::Value(url.scheme)},
            {"url.path", trace::Value(url.path)},
            {"url.query", opt(url.query)},
            {"server.address", opt(url.host)},
            {"server.port", port},
            {"http.response.status_code", std::nullopt},
            {"error.type", std::nullopt},
            {"exception.message", std::nullopt},
        });
  }
  Outcome outcome = co_await next.run(std::move(request));
  if (span.enabled()) {
    if (outcome) {
      uint16_t status = outcome->status;
      span.record("http.response.status_code", static_cast<uint64_t>(status));
      // A 4xx or 5xx marks the span as an error with the number as error.type, yet the response
      // still returns as a success.
      if (status >= 400 && status <= 599) {
        span.record("error.type", static_cast<int64_t>(status));
        span.set_error(core::http_status_text(status));
      }
    } else {
      std::string text = describe(outcome.error());
      // Failures without a status share the type "_OTHER" and carry their description as the
      // message.
      span.record("error.type", std::string("_OTHER"));
      span.record("exception.message", text);
      span.set_error(std::move(text));
    }
  }
  co_return outcome;
}

}  // namespace kavelo::net
