// Asynchronous operations: lazy coroutines that yield a Result.
#pragma once

#include <asio/awaitable.hpp>

#include "kavelo/core/error.h"

namespace kavelo::core {

// Nothing runs until the task is awaited or started on the runtime.
//
// g++ 12 destroys some temporaries twice when they share a full-expression with a co_await; scripts/check-coawait
// (run by CI) flags those shapes. Where it does, build the value into a named local and pass `std::move(local)`.
template <class T>
using Task = asio::awaitable<Result<T>>;

// Result<void> helper for tasks that return no value.
inline Result<void> ok() { return {}; }

}  // namespace kavelo::core
