// Two tasks at once: both results, or the first failure, upon which the other task is cancelled.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <tuple>

#include "kavelo/core/task.h"

namespace kavelo::cli {
namespace detail {

struct TaskFailed {
  core::ApiError error;
};

template <class T>
asio::awaitable<T> value_or_throw(core::Task<T> task) {
  auto result = co_await std::move(task);
  if (!result) throw TaskFailed{std::move(result.error())};
  co_return std::move(*result);
}

}  // namespace detail

template <class A, class B>
core::Task<std::tuple<A, B>> both(core::Task<A> a, core::Task<B> b) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_return co_await (detail::value_or_throw(std::move(a)) && detail::value_or_throw(std::move(b)));
  } catch (detail::TaskFailed& failed) {
    co_return core::fail(std::move(failed.error));
  }
}

}  // namespace kavelo::cli
