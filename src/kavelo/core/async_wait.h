// Waiting on shared state from coroutines: a coroutine suspends until a condition on state guarded by a mutex
// holds, and whoever changes that state wakes the waiters. Cancelling a waiting coroutine runs a hook (to cancel
// the work it waits for) and, when the hook says so, resumes the coroutine at once.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kavelo::core {

class AsyncCondition {
 public:
  // Wakes every waiter; `lock` (on the guarding mutex) is released first.
  void notify_all(std::unique_lock<std::mutex>& lock) {
    auto ready = std::move(waiters_);
    waiters_.clear();
    lock.unlock();
    for (auto& w : ready) w();
  }

  // Suspends until `ready()` holds, checked with `mutex` held. On cancellation `on_cancel()` runs; if it returns
  // true the wait ends at once with false. Returns true once `ready()` held.
  template <class Pred>
  asio::awaitable<bool> wait(std::mutex& mutex, Pred ready, std::function<bool()> on_cancel) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ready()) co_return true;
      }
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      auto executor = co_await asio::this_coro::executor;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&, executor, cancelled](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto once = std::make_shared<std::atomic<bool>>(false);
            auto resume = [shared, executor, once] {
              if (once->exchange(true)) return;
              asio::post(executor, [shared] {
                auto s = asio::get_associated_cancellation_slot(*shared);
                if (s.is_connected()) s.clear();
                (*shared)();
              });
            };
            auto slot = asio::get_associated_cancellation_slot(*shared);
            if (slot.is_connected()) {
              slot.assign([resume, on_cancel, cancelled](asio::cancellation_type) {
                if (on_cancel && on_cancel()) {
                  cancelled->store(true);
                  resume();
                }
              });
            }
            std::unique_lock lock(mutex);
            if (ready()) {
              lock.unlock();
              resume();
            } else {
              waiters_.push_back(resume);
            }
          },
          asio::use_awaitable);
      if (cancelled->load()) co_return false;
    }
  }

 private:
  std::vector<std::function<void()>> waiters_;
};

}  // namespace kavelo::core
