// Asynchronous operations: lazy coroutines that yield a Result.
#pragma once

#include <asio/awaitable.hpp>

#include "kavelo/core/error.h"

namespace kavelo::core {

// Nothing runs until the task is awaited or started on the runtime.
//
// g++ 12 destroys some temporaries twice when they share a full-expression with a co_await (a double free, or
// "free(): invalid pointer" for a short string): those with a destructor made by aggregate initialisation
// (`Record{...}`, `{}` for a record parameter, also nested in another argument), lambdas capturing such values by
// copy, and values made in one arm of `?:`. Build them into a named local first and pass `std::move(local)`.
// Constructor calls, values returned by functions and trivially destructible temporaries are not affected.
template <class T>
using Task = asio::awaitable<Result<T>>;

// Result<void> helper for tasks that return no value.
inline Result<void> ok() { return {}; }

}  // namespace kavelo::core
