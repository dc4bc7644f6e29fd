// Suspending a coroutine until another thread resumes it: the building block of the export channel, the
// acknowledgement and the poller's end. A suspended operation is resumed exactly once, on its own executor,
// either by whoever it was registered with or by the cancellation of the awaiting coroutine.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

namespace kavelo::observe {

class Wakeup {
 public:
  template <class Handler>
  explicit Wakeup(Handler handler) : executor_(asio::get_associated_executor(handler)), handler_(std::move(handler)) {}

  // Resumes the operation with `ec`; false when it was resumed already.
  bool fire(std::error_code ec = {}) {
    if (fired_.exchange(true)) return false;
    asio::post(executor_, [h = std::move(handler_), ec]() mutable { h(ec); });
    return true;
  }

 private:
  asio::any_io_executor executor_;
  std::move_only_function<void(std::error_code)> handler_;
  std::atomic<bool> fired_ = false;
};

using WakeupPtr = std::shared_ptr<Wakeup>;

// Suspends the calling coroutine: `arm(wakeup)` registers the wakeup with whoever will fire it (it may fire it at
// once); a cancellation of the coroutine calls `on_cancel(wakeup)`, which decides under its own lock whether the
// operation is still pending and, if so, fires it with `operation_aborted`. Yields the code it was fired with.
//
// Not a coroutine itself, and callers pass named functors: g++ 12 mishandles temporaries with destructors inside a
// co_await expression (and structured bindings in coroutine frames).
template <class Arm, class OnCancel>
auto suspend(const Arm& arm, const OnCancel& on_cancel) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(std::error_code)>(
      // Only references here: the initiation is passed on as a coroutine argument, which g++ 12 may destroy twice.
      [&arm, &on_cancel](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<Wakeup>(std::move(handler));
        if (slot.is_connected()) slot.assign([w, on_cancel](asio::cancellation_type) { on_cancel(w); });
        arm(w);
      },
      token);
}

}  // namespace kavelo::observe
