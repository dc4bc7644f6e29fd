// The one-slot channel between result retrieval's tasks and the record-batch reader. Senders are coroutines on
// the runtime, or code on gRPC's threads that puts a message where it arrived; the receiver is the thread that asks
// for the next batch and blocks on the channel itself, so an item reaches the reader with a single wake-up. A
// sender reads its next message only once its last one is in the slot, which keeps memory flat whatever the result
// size.
//
// Messages travel undecoded: the receiver decodes each one when it takes it, so gRPC's thread is free to receive
// the next message while the reader decodes and hands on the last one.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kavelo/arrow/c_export.h"
#include "kavelo/core/async_wait.h"

namespace kavelo::arrow {

// One item of the result channel: a batch, or an error as the stream shows it ("Io error: ...").
using FlightItem = std::expected<RecordBatch, std::string>;

// Decodes one stream's messages in their order, on the receiving thread.
class StreamDecoding {
 public:
  virtual ~StreamDecoding() = default;
  // The item a message makes, or nothing (a schema, a dictionary, app_metadata, or any message after the stream
  // failed).
  virtual std::optional<FlightItem> decode(const grpc::ByteBuffer& message) = 0;
  // The stream's final error, or nothing when the stream already failed in decoding (its error was the one item).
  virtual std::optional<FlightItem> end(std::string error) = 0;
};

// A stream's message, or its final error, for the receiver to turn into an item.
struct StreamPart {
  std::shared_ptr<StreamDecoding> stream;
  std::optional<grpc::ByteBuffer> message;  // else the final error
  std::string error;
  std::optional<FlightItem> finish() && { return message ? stream->decode(*message) : stream->end(std::move(error)); }
};

// A DoGet stream on the HTTP/2 transport (flight_client.h), whose messages the receiver takes itself, straight from
// the transport's byte-bounded queue, decoding each as it goes: no hand-over per message. Dropping it resets the
// stream unless it has ended.
class H2DoGet;

using ChannelItem = std::variant<FlightItem, StreamPart, std::shared_ptr<H2DoGet>>;

// Closed for the receiver once every sender is gone; a send fails once the receiver is gone.
class ResultChannel {
 public:
  explicit ResultChannel(int senders) : senders_(senders) {}

  // True once the item is in the slot; false when the receiver is gone (or the sending coroutine is cancelled).
  asio::awaitable<bool> send(ChannelItem item);
  // For a sender that may not wait (it runs where the item was made): the item goes in the slot when it is free
  // (Placed), else it waits beside it, ahead of waiting sends, until the receiver takes what is there; then it moves
  // in and `resume` runs (Parked). Gone, with nothing kept, when the receiver is gone.
  enum class Put { Placed, Parked, Gone };
  Put put(ChannelItem item, std::function<void()> resume);
  // Waits until `deadline` at most: an item, or nullopt inside once closed and empty; nothing when the deadline
  // passed with the slot still empty.
  std::optional<std::optional<ChannelItem>> receive_until(std::chrono::steady_clock::time_point deadline);
  // The item in the slot when it is a stream, taken without waiting; null otherwise.
  std::shared_ptr<H2DoGet> take_stream();
  // For a sender: waits until the receiver has taken everything sent so far; false when the receiver is gone (or
  // the waiting coroutine is cancelled).
  asio::awaitable<bool> taken();
  void sender_done();
  void receiver_done();

 private:
  // Takes the slot's item and lets the next one in: a parked one, else a waiting sender.
  ChannelItem take_slot(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  core::AsyncCondition slot_free_;      // senders wait here
  std::condition_variable item_ready_;  // the receiver waits here
  bool receiver_waiting_ = false;
  std::optional<ChannelItem> slot_;
  struct Parked {
    ChannelItem item;
    std::function<void()> resume;
  };
  std::deque<Parked> parked_;  // only while the slot is full
  int senders_;
  bool receiver_ = true;
};

}  // namespace kavelo::arrow
