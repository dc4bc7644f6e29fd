// A value set once, awaited by any number of coroutines: the acknowledgement of a final sample and the end of a
// poller task.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kavelo/observe/wakeup.h"

namespace kavelo::observe {

class Latch {
 public:
  // The first call wins; later ones do nothing.
  void set(bool value) {
    std::vector<WakeupPtr> fire;
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = value;
      fire.swap(waiters_);
    }
    for (auto& w : fire) w->fire();
  }

  std::optional<bool> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value once set; none when the awaiting coroutine was cancelled first.
  asio::awaitable<std::optional<bool>> wait() {
    std::shared_ptr<Latch> self = self_.lock();
    const auto arm = [self](WakeupPtr w) { self->arm(std::move(w)); };
    const auto disarm = [self](const WakeupPtr& w) { self->disarm(w); };
    std::tuple<std::error_code> result = co_await suspend(arm, disarm);
    if (std::get<0>(result)) co_return std::nullopt;
    co_return self->value();
  }

  static std::shared_ptr<Latch> make() {
    auto l = std::shared_ptr<Latch>(new Latch());
    l->self_ = l;
    return l;
  }

 private:
  Latch() = default;
  void arm(WakeupPtr w) {
    std::unique_lock lock(mutex_);
    if (value_) {
      lock.unlock();
      w->fire();
      return;
    }
    waiters_.push_back(std::move(w));
  }
  void disarm(const WakeupPtr& w) {
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), w);
      if (it == waiters_.end()) return;
      waiters_.erase(it);
    }
    w->fire(asio::error::operation_aborted);
  }
  mutable std::mutex mutex_;
  std::optional<bool> value_;
  std::vector<WakeupPtr> waiters_;
  std::weak_ptr<Latch> self_;
};

// The sending end of a one-shot acknowledgement: `signal()` sets it to true; dropping it unsignalled sets false,
// which the receiver sees as a lost acknowledgement.
class AckSender {
 public:
  explicit AckSender(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
  AckSender(AckSender&&) noexcept = default;
  AckSender& operator=(AckSender&& o) noexcept {
    if (this != &o) {
      if (latch_) latch_->set(false);
      latch_ = std::move(o.latch_);
    }
    return *this;
  }
  ~AckSender() {
    if (latch_) latch_->set(false);
  }
  void signal() {
    if (latch_) latch_->set(true);
    latch_.reset();
  }

 private:
  std::shared_ptr<Latch> latch_;
};

}  // namespace kavelo::observe
