#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavelo/arrow/flight_result.h"
#include "kavelo/arrow/helpers.h"

namespace kavelo::arrow {
namespace {

using Clock = std::chrono::steady_clock;

// Decodes a message into an error item of its text, noting which thread decoded it and when; one message can be
// held back at a gate. Decodes must come one at a time, in message order.
class FakeDecoding final : public StreamDecoding {
 public:
  std::optional<FlightItem> decode(const grpc::ByteBuffer& message) override {
    if (active_.fetch_add(1) != 0) overlapped_ = true;
    std::vector<grpc::Slice> slices;
    (void)message.Dump(&slices);
    std::string text;
    for (const auto& s : slices) text.append(reinterpret_cast<const char*>(s.begin()), s.size());
    text.resize(std::strlen(text.c_str()));  // up to the padding
    std::unique_lock lock(mutex_);
    started_.push_back(text);
    changed_.notify_all();
    changed_.wait(lock, [&] { return text != held_; });
    decoded_.push_back({text, std::this_thread::get_id()});
    changed_.notify_all();
    active_.fetch_sub(1);
    return std::unexpected(text);
  }
  std::optional<FlightItem> end(std::string error) override { return std::unexpected(std::move(error)); }

  void hold(std::string text) {
    std::lock_guard lock(mutex_);
    held_ = std::move(text);
  }
  void open() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  bool wait_started(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return std::find(started_.begin(), started_.end(), text) != started_.end(); });
  }
  std::optional<std::thread::id> wait_decoded(const std::string& text) {
    std::unique_lock lock(mutex_);
    std::optional<std::thread::id> id;
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& [t, thread] : decoded_)
        if (t == text) id = thread;
      return id.has_value();
    });
    return id;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& d : decoded_) out.push_back(d.first);
    return out;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::vector<std::pair<std::string, std::thread::id>> decoded_;
  std::string held_;
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
};

// A message of `text`, padded with zeros to a size worth decoding on another thread (or not, when `small`).
ChannelItem part(const std::shared_ptr<FakeDecoding>& stream, const std::string& text, bool small = false) {
  std::string bytes = text;
  if (!small) bytes.resize(256 << 10, '\0');
  grpc::Slice slice(bytes);
  return StreamPart{stream, grpc::ByteBuffer(&slice, 1), {}};
}

std::string text_of(const IpcResult<std::optional<RecordBatch>>& r) { return r ? "(batch or end)" : r.error(); }

// Once the consumer has the current item, the next message, already received, is decoded on another thread while
// the consumer works; the consumer then gets it without decoding it itself.
TEST(RecordBatchStreamReader, DecodesTheNextMessageWhileTheConsumerHoldsTheCurrentOne) {
  if (helper_count() == 0) GTEST_SKIP() << "a single processor has no helper thread";
  auto channel = std::make_shared<ResultChannel>(1);
  auto stream = std::make_shared<FakeDecoding>();
  RecordBatchStreamReader reader({}, std::make_shared<const Schema>(), channel, nullptr);
  ASSERT_EQ(channel->put(part(stream, "a"), [] {}), ResultChannel::Put::Placed);
  ASSERT_EQ(channel->put(part(stream, "b"), [] {}), ResultChannel::Put::Parked);
  EXPECT_EQ(text_of(reader.next()), "a");
  auto decoder = stream->wait_decoded("b");
  ASSERT_TRUE(decoder) << "the next message was not decoded ahead";
  EXPECT_NE(*decoder, std::this_thread::get_id());
  EXPECT_EQ(text_of(reader.next()), "b");
  channel->sender_done();
  auto end = reader.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// A small message is not worth another thread: it is taken ahead but decoded on the consumer's thread when asked
// for.
TEST(RecordBatchStreamReader, DecodesSmallMessagesOnTheConsumersThread) {
  auto channel = std::make_shared<ResultChannel>(1);
  auto stream = std::make_shared<FakeDecoding>();
  RecordBatchStreamReader reader({}, std::make_shared<const Schema>(), channel, nullptr);
  ASSERT_EQ(channel->put(part(stream, "a", true), [] {}), ResultChannel::Put::Placed);
  ASSERT_EQ(channel->put(part(stream, "b", true), [] {}), ResultChannel::Put::Parked);
  EXPECT_EQ(text_of(reader.next()), "a");
  EXPECT_EQ(text_of(reader.next()), "b");
  EXPECT_EQ(stream->wait_decoded("b"), std::this_thread::get_id());
}

// A sender that keeps the channel full: every message decoded once, in order, never two at a time.
TEST(RecordBatchStreamReader, DecodesInOrderOneAtATime) {
  constexpr int kCount = 300;
  auto channel = std::make_shared<ResultChannel>(1);
  auto stream = std::make_shared<FakeDecoding>();
  std::thread sender([&] {
    std::mutex m;
    std::condition_variable cv;
    for (int i = 0; i < kCount; ++i) {
      bool resumed = false;
      auto put = channel->put(part(stream, std::to_string(i), i % 3 == 0), [&] {
        std::lock_guard lock(m);
        resumed = true;
        cv.notify_all();
      });
      if (put == ResultChannel::Put::Parked) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return resumed; });
      }
    }
    channel->sender_done();
  });
  RecordBatchStreamReader reader({}, std::make_shared<const Schema>(), channel, nullptr);
  std::vector<std::string> got;
  for (;;) {
    auto r = reader.next();
    if (r && !*r) break;
    got.push_back(text_of(r));
  }
  sender.join();
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(stream->order(), want);
  EXPECT_FALSE(stream->overlapped());
}

// An interrupt while the next item is still being decoded is the stream's error for that call; the item is not
// lost: the next call hands it out.
TEST(RecordBatchStreamReader, InterruptWhileDecodingAheadLosesNothing) {
  if (helper_count() == 0) GTEST_SKIP() << "a single processor has no helper thread";
  auto channel = std::make_shared<ResultChannel>(1);
  auto stream = std::make_shared<FakeDecoding>();
  std::atomic<bool> interrupt{false};
  RecordBatchStreamReader reader({}, std::make_shared<const Schema>(), channel, [&]() -> std::optional<core::ApiError> {
    if (!interrupt) return std::nullopt;
    return core::ApiError::other("KeyboardInterrupt");
  });
  ASSERT_EQ(channel->put(part(stream, "a"), [] {}), ResultChannel::Put::Placed);
  ASSERT_EQ(channel->put(part(stream, "b"), [] {}), ResultChannel::Put::Parked);
  stream->hold("b");
  EXPECT_EQ(text_of(reader.next()), "a");
  ASSERT_TRUE(stream->wait_started("b"));
  interrupt = true;
  std::this_thread::sleep_for(kSignalCheckInterval);  // so that the next wait checks at once
  auto interrupted = reader.next();
  interrupt = false;
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error(), "External error: KeyboardInterrupt");
  stream->open();
  EXPECT_EQ(text_of(reader.next()), "b");
}

}  // namespace
}  // namespace kavelo::arrow
