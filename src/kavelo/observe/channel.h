// The export channel: a bounded queue with many senders and one receiver. It closes for the receiver when the
// last sender is gone (after the queued items are taken) and for the senders when the receiver is gone.
// Senders put without waiting, or wait for a slot in arrival order; a waiting put can be withdrawn, and its
// item then never enters the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kavelo/observe/wakeup.h"

namespace kavelo::observe {

enum class SendStatus { Sent, Full, Closed, Withdrawn };

template <class T>
class Channel {
  struct PendingSend {
    std::optional<T> item;
    WakeupPtr wakeup;                      // set while the sender waits
    SendStatus status = SendStatus::Full;  // Full while pending
  };

  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    const size_t capacity;
    std::deque<T> items;
    std::list<std::shared_ptr<PendingSend>> waiting;  // senders waiting for a slot, oldest first
    size_t senders = 0;
    bool receiver_alive = true;
    WakeupPtr receiver_wakeup;

    bool closed_for_senders() const { return !receiver_alive; }
    // Moves waiting items into free slots; returns the wakeups to fire once the lock is released.
    void admit(std::vector<WakeupPtr>& fire) {
      while (items.size() < capacity && !waiting.empty()) {
        auto p = std::move(waiting.front());
        waiting.pop_front();
        items.push_back(std::move(*p->item));
        p->item.reset();
        p->status = SendStatus::Sent;
        if (p->wakeup) fire.push_back(std::move(p->wakeup));
      }
    }
  };

 public:
  class Sender;
  class Receiver;

  // A put that waits for a slot: `wait()` suspends until the item is queued or the channel closes; `withdraw()`
  // takes the item back if it is still waiting (true) and then `wait()` reports Withdrawn.
  class SendOp {
   public:
    asio::awaitable<SendStatus> wait() {
      SendOp self = *this;
      const auto arm = [self](WakeupPtr w) { self.arm(std::move(w)); };
      const auto cancel = [self](const WakeupPtr& w) { self.cancel(w); };
      std::tuple<std::error_code> resumed = co_await suspend(arm, cancel);
      (void)resumed;
      co_return self.status();
    }

    // Sent, Closed or Withdrawn once settled; Full while the item waits for a slot.
    SendStatus status() const {
      std::lock_guard lock(state_->mutex);
      return op_->status;
    }

    bool withdraw() {
      WakeupPtr w;
      {
        std::lock_guard lock(state_->mutex);
        if (op_->status != SendStatus::Full) return false;
        std::erase(state_->waiting, op_);
        op_->status = SendStatus::Withdrawn;
        w = std::move(op_->wakeup);
      }
      if (w) w->fire(asio::error::operation_aborted);
      return true;
    }

   private:
    friend class Sender;
    void arm(WakeupPtr w) const {
      std::unique_lock lock(state_->mutex);
      if (op_->status != SendStatus::Full) {
        lock.unlock();
        w->fire();
        return;
      }
      op_->wakeup = std::move(w);
    }
    void cancel(const WakeupPtr& w) const {
      {
        std::lock_guard lock(state_->mutex);
        if (op_->status != SendStatus::Full) return;
        std::erase(state_->waiting, op_);
        op_->status = SendStatus::Withdrawn;
        op_->wakeup.reset();
      }
      w->fire(asio::error::operation_aborted);
    }
    SendOp(std::shared_ptr<State> s, std::shared_ptr<PendingSend> op) : state_(std::move(s)), op_(std::move(op)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<PendingSend> op_;
  };

  class Sender {
   public:
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    ~Sender() { release(); }

    // Queues the item if a slot is free.
    SendStatus try_send(T item) {
      std::lock_guard lock(state_->mutex);
      if (state_->closed_for_senders()) return SendStatus::Closed;
      if (state_->items.size() >= state_->capacity || !state_->waiting.empty()) return SendStatus::Full;
      state_->items.push_back(std::move(item));
      wake_receiver_locked();
      return SendStatus::Sent;
    }

    // Queues the item now if a slot is free, else enlists it to wait for one.
    SendOp send(T item) {
      auto op = std::make_shared<PendingSend>();
      std::lock_guard lock(state_->mutex);
      if (state_->closed_for_senders()) {
        op->status = SendStatus::Closed;
      } else if (state_->items.size() < state_->capacity && state_->waiting.empty()) {
        state_->items.push_back(std::move(item));
        op->status = SendStatus::Sent;
        wake_receiver_locked();
      } else {
        op->item.emplace(std::move(item));
        state_->waiting.push_back(op);
      }
      return SendOp(state_, std::move(op));
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void release() {
      if (!state_) return;
      WakeupPtr w;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) w = std::move(state_->receiver_wakeup);
      }
      if (w) w->fire();
      state_.reset();
    }
    void wake_receiver_locked() {
      if (auto w = std::move(state_->receiver_wakeup)) w->fire();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::vector<WakeupPtr> fire;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
        for (auto& p : state_->waiting) {
          p->status = SendStatus::Closed;
          p->item.reset();
          if (p->wakeup) fire.push_back(std::move(p->wakeup));
        }
        state_->waiting.clear();
      }
      for (auto& w : fire) w->fire();
    }

    // The next item in arrival order; none once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> recv() {
      const std::shared_ptr<State> state = state_;
      std::optional<std::optional<T>> taken = take(*state);
      while (!taken) {
        co_await wait_for_item(state);
        taken = take(*state);
      }
      co_return std::move(*taken);
    }

   private:
    friend class Channel;
    // The next item (the inner optional empty once closed), or none when the receiver has to wait. The lock is
    // kept out of the coroutine.
    static std::optional<std::optional<T>> take(State& state) {
      std::vector<WakeupPtr> fire;
      std::optional<std::optional<T>> out;
      {
        std::lock_guard lock(state.mutex);
        if (!state.items.empty()) {
          out.emplace(std::move(state.items.front()));
          state.items.pop_front();
          state.admit(fire);
        } else if (state.senders == 0) {
          out.emplace(std::nullopt);
        }
      }
      for (auto& w : fire) w->fire();
      return out;
    }
    // One wait, in a coroutine of its own: g++ 12 mishandles locals with destructors in a loop around co_await.
    static asio::awaitable<void> wait_for_item(const std::shared_ptr<State>& state) {
      const auto on_arm = [state](WakeupPtr w) { arm(*state, std::move(w)); };
      const auto on_cancel = [state](const WakeupPtr& w) { disarm(*state, w); };
      std::tuple<std::error_code> resumed = co_await suspend(on_arm, on_cancel);
      (void)resumed;
    }
    static void arm(State& state, WakeupPtr w) {
      std::unique_lock lock(state.mutex);
      if (!state.items.empty() || state.senders == 0) {
        lock.unlock();
        w->fire();
        return;
      }
      state.receiver_wakeup = std::move(w);
    }
    static void disarm(State& state, const WakeupPtr& w) {
      {
        std::lock_guard lock(state.mutex);
        if (state.receiver_wakeup != w) return;
        state.receiver_wakeup.reset();
      }
      w->fire(asio::error::operation_aborted);
    }
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // A new channel with room for `capacity` items, its first sender and its receiver.
  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace kavelo::observe
