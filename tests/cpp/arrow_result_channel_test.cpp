#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kavelo/arrow/flight_client.h"
#include "kavelo/arrow/result_channel.h"
#include "kavelo/core/runtime.h"

namespace kavelo::arrow {
namespace {

using Clock = std::chrono::steady_clock;

// The text of an error item taken from the channel.
const std::string& error_text(const ChannelItem& item) { return std::get<FlightItem>(item).error(); }

// Sends "<sender> <seq>" for seq in [0, count), then signs off; counts the sends the channel accepted.
core::Task<void> send_all(std::shared_ptr<ResultChannel> channel, int sender, int count,
                          std::shared_ptr<std::atomic<int>> accepted) {
  for (int i = 0; i < count; ++i) {
    if (!co_await channel->send(std::unexpected(std::to_string(sender) + " " + std::to_string(i)))) break;
    ++*accepted;
  }
  channel->sender_done();
  co_return core::ok();
}

// Many senders wait on one slot, and every take wakes all of them: each item must still arrive exactly once and
// in its sender's order, none overwritten by a sender that woke for a slot another one filled first.
TEST(ResultChannel, EverySenderWokenForOneSlotDeliversEachItemOnce) {
  constexpr int kSenders = 8, kPerSender = 400;
  auto channel = std::make_shared<ResultChannel>(kSenders);
  auto accepted = std::make_shared<std::atomic<int>>(0);
  std::vector<core::Pending<void>> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.push_back(core::Pending<void>::start(send_all(channel, s, kPerSender, accepted)));

  std::vector<int> next(kSenders, 0);
  int received = 0;
  auto give_up = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    ASSERT_LT(Clock::now(), give_up) << "channel never closed after " << received << " items";
    auto taken = channel->receive_until(Clock::now() + std::chrono::milliseconds(100));
    if (!taken) continue;
    if (!*taken) break;
    ASSERT_FALSE(std::get<FlightItem>(**taken).has_value());
    int sender = 0, seq = 0;
    ASSERT_EQ(std::sscanf(error_text(**taken).c_str(), "%d %d", &sender, &seq), 2);
    ASSERT_EQ(seq, next[static_cast<size_t>(sender)]) << "sender " << sender << " lost or repeated an item";
    ++next[static_cast<size_t>(sender)];
    ++received;
  }
  for (auto& p : senders) ASSERT_TRUE(p.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(received, kSenders * kPerSender);
  EXPECT_EQ(accepted->load(), kSenders * kPerSender);
}

// A receiver that goes away releases every sender waiting for the slot, and an empty wait times out.
TEST(ResultChannel, ReceiverGoneFailsWaitingSends) {
  auto channel = std::make_shared<ResultChannel>(3);
  EXPECT_FALSE(channel->receive_until(Clock::now() + std::chrono::milliseconds(5)).has_value());
  auto accepted = std::make_shared<std::atomic<int>>(0);
  std::vector<core::Pending<void>> senders;
  for (int s = 0; s < 3; ++s) senders.push_back(core::Pending<void>::start(send_all(channel, s, 1000, accepted)));
  auto taken = channel->receive_until(Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(taken && *taken);
  channel->receiver_done();
  for (auto& p : senders) ASSERT_TRUE(p.wait_for(std::chrono::seconds(30)));
  EXPECT_LE(accepted->load(), 2);  // the item taken and at most one more left in the slot
}

// Puts from where an item was made never wait: a put to a full slot parks its item, which moves in (in order, and
// its sender is resumed) only as the receiver takes the one before; once the receiver is gone nothing is resumed.
TEST(ResultChannel, PutsParkBesideAFullSlotAndResumeInOrder) {
  ResultChannel channel(1);
  std::vector<int> resumed;
  auto put = [&](int i) {
    return channel.put(std::unexpected(std::to_string(i)), [&resumed, i] { resumed.push_back(i); });
  };
  EXPECT_EQ(put(0), ResultChannel::Put::Placed);
  EXPECT_EQ(put(1), ResultChannel::Put::Parked);
  EXPECT_EQ(put(2), ResultChannel::Put::Parked);
  for (int i = 0; i < 3; ++i) {
    auto taken = channel.receive_until(Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(error_text(**taken), std::to_string(i));
    EXPECT_EQ(resumed.size(), static_cast<size_t>(std::min(i + 1, 2)));
  }
  EXPECT_EQ(resumed, (std::vector<int>{1, 2}));
  EXPECT_EQ(put(3), ResultChannel::Put::Placed);
  EXPECT_EQ(put(4), ResultChannel::Put::Parked);
  channel.receiver_done();
  EXPECT_EQ(put(5), ResultChannel::Put::Gone);
  EXPECT_EQ(resumed, (std::vector<int>{1, 2}));
}

// Waits until the receiver has taken everything sent so far: 1 when it has, 0 when it went away first.
core::Task<void> wait_taken(std::shared_ptr<ResultChannel> channel, std::shared_ptr<std::atomic<int>> out) {
  *out = co_await channel->taken() ? 1 : 0;
  co_return core::ok();
}

// The reader takes a stream ahead only when it is what comes next: an error item in the slot stays for the receive
// that comes to it. A sender waiting for its items to be taken goes on once they all are, and fails once the
// receiver is gone.
TEST(ResultChannel, StreamsAreTakenAheadOnlyInTurnAndSendersLearnWhenTaken) {
  using namespace std::chrono_literals;
  auto channel = std::make_shared<ResultChannel>(1);
  auto nothing = [] {};
  ASSERT_EQ(channel->put(std::unexpected(std::string("error")), nothing), ResultChannel::Put::Placed);
  ASSERT_EQ(channel->put(std::make_shared<H2DoGet>(nullptr), nothing), ResultChannel::Put::Parked);
  auto taken = std::make_shared<std::atomic<int>>(-1);
  auto waiting = core::Pending<void>::start(wait_taken(channel, taken));
  EXPECT_EQ(channel->take_stream(), nullptr);
  auto first = channel->receive_until(Clock::now() + 5s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(error_text(**first), "error");
  EXPECT_FALSE(waiting.wait_for(50ms));  // the stream has moved into the slot
  EXPECT_NE(channel->take_stream(), nullptr);
  ASSERT_TRUE(waiting.wait_for(5s));
  EXPECT_EQ(taken->load(), 1);

  ASSERT_EQ(channel->put(std::make_shared<H2DoGet>(nullptr), nothing), ResultChannel::Put::Placed);
  auto gone = std::make_shared<std::atomic<int>>(-1);
  auto left = core::Pending<void>::start(wait_taken(channel, gone));
  EXPECT_FALSE(left.wait_for(50ms));
  channel->receiver_done();
  ASSERT_TRUE(left.wait_for(5s));
  EXPECT_EQ(gone->load(), 0);
}

}  // namespace
}  // namespace kavelo::arrow
