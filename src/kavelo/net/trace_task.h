// Carrying the current span into asynchronous work. A task run through in_span sees that span as current
// (trace::current_span()) on whichever runtime thread resumes it, so spans it opens (the "RPC request" span of
// each gRPC call among them) become its children.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>

#include "kavelo/core/task.h"
#include "kavelo/net/trace.h"

namespace kavelo::trace {

// An executor that makes `span` current around every function it runs.
template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, uint64_t span) noexcept : inner_(std::move(inner)), span_(span) {}

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, [span = span_, f = std::forward<F>(f)]() mutable {
      Entered entered(span);
      f();
    });
  }

  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), span_};
  }
  template <class P>
  auto prefer(const P& p) const -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), span_};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  uint64_t span_;
};

// Runs `task` with `span` current on every resumption; 0 runs it as it is.
template <class T>
core::Task<T> in_span(uint64_t span, core::Task<T> task) {
  if (span == 0) co_return co_await std::move(task);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::any_io_executor(SpanExecutor<asio::any_io_executor>(executor, span)),
                                    std::move(task), asio::use_awaitable);
}

// Runs `task` with the span current on the calling thread now.
template <class T>
core::Task<T> with_current_span(core::Task<T> task) {
  return in_span(current_span(), std::move(task));
}

}  // namespace kavelo::trace
