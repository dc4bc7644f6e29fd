// Two tasks at once: both results, or the failure of the one that failed first, upon which the other is cancelled.
#pragma once

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <tuple>

#include "kavelo/core/runtime.h"

namespace kavelo::cli {
namespace detail {

// A failed task's error, carried as an exception so the group sees the failure and cancels the other task.
struct TaskFailed {
  core::ApiError error;
};

template <class T>
asio::awaitable<T> value_or_throw(core::Task<T> task) {
  auto result = co_await std::move(task);
  if (!result) throw TaskFailed{std::move(result.error())};
  co_return std::move(*result);
}

inline core::ApiError failure_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (TaskFailed& failed) {
    return std::move(failed.error);
  } catch (...) {
    return core::error_from_exception(std::current_exception());
  }
}

}  // namespace detail

template <class A, class B>
core::Task<std::tuple<A, B>> both(core::Task<A> a, core::Task<B> b) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::value_or_throw(std::move(a)), asio::experimental::deferred),
          asio::co_spawn(executor, detail::value_or_throw(std::move(b)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The task that ended first decides: a later failure may only be the cancellation it caused.
  for (auto e : order[0] == 0 ? std::array{e0, e1} : std::array{e1, e0})
    if (e) co_return core::fail(detail::failure_of(e));
  co_return std::tuple<A, B>(std::move(r0), std::move(r1));
}

}  // namespace kavelo::cli
