// Waiting on shared state from coroutines: a coroutine suspends until a condition on state guarded by a mutex
// holds, and whoever changes that state wakes the waiters. Cancelling a waiting coroutine runs a hook (to cancel
// the work it waits for) and, when the hook says so, resumes the coroutine at once.
//
// The wait is a plain asynchronous operation rather than a coroutine of its own: its condition and hook are
// copied when it starts, so no temporary of the awaiting expression needs to outlive the suspension.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kavelo::core {

class AsyncCondition {
 public:
  // Completes every waiter whose condition now holds. Call with `lock` held on the guarding mutex; it is
  // released before returning.
  void notify_all(std::unique_lock<std::mutex>& lock) {
    std::erase_if(waiters_, [](auto& w) { return w(); });
    lock.unlock();
  }

  // Completes with true once `ready()` holds (checked with `mutex` held). On cancellation `on_cancel()` runs;
  // if it returns true the wait completes at once with false.
  template <class Pred>
  auto wait(std::mutex& mutex, Pred ready, std::function<bool()> on_cancel) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this, &mutex, ready = std::move(ready), on_cancel = std::move(on_cancel)](auto handler) mutable {
          using Handler = decltype(handler);
          struct Op {
            explicit Op(Handler h) : handler(std::move(h)) {}
            Handler handler;
            std::atomic<bool> done{false};
          };
          auto executor = asio::get_associated_executor(handler);
          auto op = std::make_shared<Op>(std::move(handler));
          auto complete = [op, executor](bool ok) {
            if (op->done.exchange(true)) return;
            asio::post(executor, [op, ok] {
              auto slot = asio::get_associated_cancellation_slot(op->handler);
              if (slot.is_connected()) slot.clear();
              std::move(op->handler)(ok);
            });
          };
          auto slot = asio::get_associated_cancellation_slot(op->handler);
          if (slot.is_connected()) {
            slot.assign([complete, on_cancel](asio::cancellation_type) {
              if (on_cancel && on_cancel()) complete(false);
            });
          }
          std::lock_guard lock(mutex);
          if (ready()) {
            complete(true);
            return;
          }
          waiters_.push_back([op, ready = std::move(ready), complete]() mutable {
            if (op->done.load()) return true;
            if (!ready()) return false;
            complete(true);
            return true;
          });
        },
        asio::use_awaitable);
  }

 private:
  std::vector<std::function<bool()>> waiters_;
};

}  // namespace kavelo::core
