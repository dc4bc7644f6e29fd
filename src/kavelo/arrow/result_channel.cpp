/*
 * Implements a one-item hand-over. slot_ holds at most one item, and three parties wait in
 * different places: coroutine senders on slot_free_, callback senders in parked_, and the blocking
 * receiver on item_ready_. Taking the slot moves the oldest parked item in and runs its resume;
 * with nothing parked, it wakes every waiting sender instead. senders_ counting down to zero
 * closes the channel for the receiver, and receiver_ turning false makes every later send fail;
 * both are read under mutex_.
 */
#include "kavelo/arrow/result_channel.h"

namespace kavelo::arrow {

asio::awaitable<bool> ResultChannel::send(ChannelItem item) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!receiver_) co_return false;
      // Every waiting sender wakes for one free slot: whoever takes the lock first fills it, the others wait again.
      if (!slot_) {
        slot_ = std::move(item);
        bool wake = receiver_waiting_;
        lock.unlock();
        // The notify comes after unlocking so the woken receiver can take the lock at once, and
        // only a receiver blocked in receive_until is woken.
        if (wake) item_ready_.notify_one();
        co_return true;
      }
    }
    if (!co_await slot_free_.wait(mutex_, [this] { return !slot_ || !receiver_; }, [] { return true; }))
      co_return false;
  }
}

ResultChannel::Put ResultChannel::put(ChannelItem item, std::function<void()> resume) {
  std::unique_lock lock(mutex_);
  if (!receiver_) return Put::Gone;
  if (slot_) {
    parked_.push_back({std::move(item), std::move(resume)});
    return Put::Parked;
  }
  slot_ = std::move(item);
  bool wake = receiver_waiting_;
  lock.unlock();
  if (wake) item_ready_.notify_one();
  return Put::Placed;
}

std::optional<std::optional<ChannelItem>> ResultChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  receiver_waiting_ = true;
  // Wakes for an item or for the last sender leaving. At the deadline both may still be false,
  // which gives nullopt below.
  item_ready_.wait_until(lock, deadline, [this] { return slot_ || senders_ == 0; });
  receiver_waiting_ = false;
  if (slot_) return std::optional<ChannelItem>(take_slot(lock));
  // Closed and empty: the outer optional holds an empty inner one, which tells the receiver the
  // stream ended rather than timed out.
  if (senders_ == 0) return std::optional<ChannelItem>();
  return std::nullopt;
}

std::shared_ptr<H2DoGet> ResultChannel::take_stream() {
  std::unique_lock lock(mutex_);
  if (!slot_ || !std::holds_alternative<std::shared_ptr<H2DoGet>>(*slot_)) return nullptr;
  return std::get<std::shared_ptr<H2DoGet>>(take_slot(lock));
}

ChannelItem ResultChannel::take_slot(std::unique_lock<std::mutex>& lock) {
  ChannelItem item = std::move(*slot_);
  slot_.reset();
  // A parked item moves straight in, so parked senders go ahead of coroutine senders, who stay
  // asleep. resume runs after unlocking so it may call back into the channel.
  if (!parked_.empty()) {
    slot_ = std::move(parked_.front().item);
    auto resume = std::move(parked_.front().resume);
    parked_.pop_front();
    lock.unlock();
    resume();
  } else {
    slot_free_.notify_all(lock);
  }
  return item;
}

asio::awaitable<bool> ResultChannel::taken() {
  if (!co_await slot_free_.wait(
          mutex_, [this] { return (!slot_ && parked_.empty()) || !receiver_; }, [] { return true; }))
    co_return false;
  std::lock_guard lock(mutex_);
  // The wait also ends when the receiver leaves, so this flag tells the two cases apart.
  co_return receiver_;
}

void ResultChannel::sender_done() {
  std::unique_lock lock(mutex_);
  --senders_;
  bool wake = senders_ == 0 && receiver_waiting_;
  lock.unlock();
  if (wake) item_ready_.notify_one();
}

void ResultChannel::receiver_done() {
  std::unique_lock lock(mutex_);
  receiver_ = false;
  // Dropping the slot and the parked items discards them; no parked item's resume callback runs.
  slot_.reset();
  auto parked = std::exchange(parked_, {});  // dropped outside the lock
  slot_free_.notify_all(lock);
}

}  // namespace kavelo::arrow
