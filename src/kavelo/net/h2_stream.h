// One server-streaming gRPC call on our HTTP/2 client, as its consumer sees it: the head of the answer (how it
// began), then its messages and its status. The session that receives the call's frames (H2Session) fills it; the
// consumer takes from it on another thread.
//
// Memory: every received byte of the call counts against its read-ahead until the consumer has taken the message
// it belongs to, the bytes of a message still in assembly included, and the call's flow-control window is given
// back only for bytes that no longer count; so the server can never be further ahead than the read-ahead, whatever
// its messages look like. Small messages are stored back to back with their 5-byte prefixes, so that what they
// hold follows their bytes on the wire; a message larger than the read-ahead is let through while the consumer
// waits for it with nothing else queued.
#pragma once

#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavelo/core/async_wait.h"
#include "kavelo/net/h2_blocks.h"

namespace kavelo::net {

// Where in a message the 64-byte aligned position should be, from its first bytes: the offset, kNeedMore, or
// kAnywhere. `complete` says the bytes are the whole message.
inline constexpr int64_t kNeedMore = -1;
inline constexpr int64_t kAnywhere = -2;
using AlignAt = int64_t (*)(const uint8_t* data, size_t size, bool complete);

// The decoded header list of a response or of its trailers is refused beyond this many bytes (each field counted
// as its name and value plus 32, as HTTP/2 counts them); advertised as SETTINGS_MAX_HEADER_LIST_SIZE.
inline constexpr size_t kMaxHeaderList = 16 * 1024;
// Messages shorter than this are stored back to back, unaligned (the decoder copies what it needs aligned).
inline constexpr size_t kPackedBelow = 1024;

// How an answer began, as its frames showed it.
struct H2Head {
  enum class Form {
    Refused,       // no response headers: a transport failure, a refused or reset stream
    TrailersOnly,  // the status came with the response headers, or they were no gRPC answer (an HTTP error)
    Trailers,      // response headers, then trailers as the first body frame, or right after the first DATA frame
                   // (in the same read)
    Streaming,     // response headers, then data whose end is not known yet
  };
  Form form = Form::Refused;
  grpc::Status status;  // of Refused, TrailersOnly and Trailers
};

class H2Stream;

// What a stream asks of the session it lives on, from the consumer's thread; the session acts on it on its own.
class H2Link {
 public:
  virtual ~H2Link() = default;
  // The consumer took messages, or waits for the one in assembly: the session may give window back.
  virtual void give_back(const H2Stream* s) = 0;
  // Reset the stream (RST_STREAM CANCEL) unless it has ended.
  virtual void cancel(const H2Stream* s) = 0;
};

class H2Stream {
 public:
  struct Message {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> owner;
  };
  enum class Next { Message, End, Timeout };

  static std::shared_ptr<H2Stream> make(AlignAt align_at, size_t read_ahead, std::shared_ptr<H2Link> link = nullptr);

  // Waits until the head is known. Cancelling the awaiting coroutine resets the stream.
  asio::awaitable<H2Head> head();
  // Waits until the stream has ended on the wire: every message received (they may still wait in the queue), or
  // the stream reset or failed. False when the awaiting coroutine was cancelled; the stream is left as it is.
  asio::awaitable<bool> ended();
  // Blocks until `deadline` at most for the next message or the end (then `end` holds the call's status).
  Next next_until(std::chrono::steady_clock::time_point deadline, Message& out, grpc::Status& end);
  // Resets the stream unless it has ended, and frees what waits in the queue.
  void cancel();

  // What counts against the read-ahead now (wire bytes of queued messages and of the one in assembly), and the
  // queue's entries.
  struct Held {
    size_t queued = 0;
    size_t assembling = 0;
    size_t entries = 0;
  };
  Held held();

  ~H2Stream();

 private:
  friend class H2Session;
  friend class H2Client;
  H2Stream() = default;

  // A queued message, or (packed) small messages back to back, each with its 5-byte prefix.
  struct Entry {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> owner;
    size_t wire = 0;  // of a single message: its bytes that count against the read-ahead
    bool packed = false;
    size_t taken = 0;  // packed: the bytes handed out
  };
  enum class Event { None, Data, Trailers, End };

  std::shared_ptr<H2Link> link_;
  int32_t id_ = -1;
  AlignAt align_at_ = nullptr;
  size_t read_ahead_ = 0;

  // The session only.
  std::vector<std::pair<std::string, std::string>> headers_, trailers_;
  size_t header_bytes_ = 0;  // of the header block being received
  int http_status_ = 0;
  bool headers_done_ = false, got_trailers_ = false, closed_ = false;
  std::optional<grpc::Status> head_status_;  // the status of a trailers-only answer
  Event first_ = Event::None, second_ = Event::None;
  uint64_t first_batch_ = 0, second_batch_ = 0;
  uint8_t prefix_[5];
  size_t prefix_have_ = 0;
  size_t length_ = 0;            // of the message being assembled
  bool packed_ = false;          // it is small: its bytes go into the run
  std::vector<uint8_t> staged_;  // its first bytes, until its placement is known
  BlockPool::Place assembling_;  // placed: data is being copied in
  size_t have_ = 0;
  size_t writable_ = 0;   // of the placed message, the bytes committed
  BlockPool::Place run_;  // where small messages are stored back to back
  size_t run_used_ = 0;
  const uint8_t* run_entry_ = nullptr;  // the queue entry the run's next message joins, while it is the last one
  size_t unacked_ = 0;                  // received bytes not yet given back to the flow-control window
  size_t assembly_held_ = 0;            // bytes of the message in assembly that count against the read-ahead
  std::optional<grpc::Status> failed_;  // a fault of the stream's own framing, or an answer that is no gRPC answer

  // Shared with the consumer.
  std::mutex mutex_;
  std::condition_variable ready_;
  bool consumer_waiting_ = false;
  core::AsyncCondition head_changed_;
  std::optional<H2Head> head_;
  std::deque<Entry> queue_;
  size_t queued_wire_ = 0;  // bytes of queued messages that count against the read-ahead
  bool withheld_ = false;   // window was held back for what counts: tell the session when that changes
  size_t freed_ = 0;        // bytes taken since the session was last told
  std::optional<grpc::Status> end_;
  std::atomic<bool> cancelled_ = false;
};

}  // namespace kavelo::net
