// Server-streaming gRPC calls on our own HTTP/2 client (libnghttp2), for result streams that must arrive at
// memory speed: h2c for http, TLS with ALPN "h2" for https. Each connection runs on a strand of the runtime; each
// call's messages are copied once, as they arrive, into pooled blocks (a chosen offset of each message 64-byte
// aligned) and wait in a queue bounded in bytes, which the consumer takes from directly. The stream's
// flow-control window is opened only while the queue is under its bound, so a slow consumer holds the sender
// back through HTTP/2 itself while pings, resets and other streams keep flowing.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kavelo/core/async_wait.h"
#include "kavelo/net/grpc_metadata.h"

namespace kavelo::net {

struct H2Endpoint {
  std::string host;  // to connect to; an IPv6 literal without brackets
  uint16_t port = 0;
  bool tls = false;
  std::string scheme;                  // ":scheme"
  std::string authority;               // ":authority"
  std::string tls_name;                // the name sent in the handshake and checked in the certificate
  std::optional<std::string> ca_cert;  // PEM, trusted besides the system's roots
  bool insecure = false;               // accept any certificate
  std::string user_agent;
  Metadata set_headers;      // on every call, replacing the call's own value
  Metadata default_headers;  // on every call that lacks the name
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(20);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(20);
  uint32_t read_ahead = 16 * 1024 * 1024;  // bytes of received messages waiting for the consumer, per stream
};

// Where in a message the 64-byte aligned position should be, from its first bytes: the offset, kNeedMore, or
// kAnywhere. `complete` says the bytes are the whole message.
inline constexpr int64_t kNeedMore = -1;
inline constexpr int64_t kAnywhere = -2;
using AlignAt = int64_t (*)(const uint8_t* data, size_t size, bool complete);

// How an answer began, as its frames showed it.
struct H2Head {
  enum class Form {
    Refused,       // no response headers: a transport failure, a refused or reset stream
    TrailersOnly,  // the status came with the response headers
    Trailers,      // response headers, then trailers as the first body frame, or right after the first DATA frame
                   // (in the same read)
    Streaming,     // response headers, then data whose end is not known yet
  };
  Form form = Form::Refused;
  grpc::Status status;  // of Refused, TrailersOnly and Trailers
};

class H2Connection;

class H2Stream {
 public:
  struct Message {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> owner;
  };
  enum class Next { Message, End, Timeout };

  // Waits until the head is known. Cancelling the awaiting coroutine resets the stream.
  asio::awaitable<H2Head> head();
  // Waits until the stream has ended on the wire: every message received (they may still wait in the queue), or
  // the stream reset or failed. False when the awaiting coroutine was cancelled; the stream is left as it is.
  asio::awaitable<bool> ended();
  // Blocks until `deadline` at most for the next message or the end (then `end` holds the call's status).
  Next next_until(std::chrono::steady_clock::time_point deadline, Message& out, grpc::Status& end);
  // Resets the stream (RST_STREAM CANCEL) unless it has ended, and frees what waits in the queue.
  void cancel();

  ~H2Stream();

 private:
  friend class H2Connection;
  friend class H2Client;
  H2Stream() = default;

  std::shared_ptr<H2Connection> conn_;
  int32_t id_ = -1;
  AlignAt align_at_ = nullptr;
  size_t read_ahead_ = 0;

  // The connection's strand only.
  std::vector<std::pair<std::string, std::string>> headers_, trailers_;
  int http_status_ = 0;
  bool headers_done_ = false, got_trailers_ = false, closed_ = false;
  enum class Event { None, Data, Trailers, End };
  Event first_ = Event::None, second_ = Event::None;
  uint64_t first_batch_ = 0, second_batch_ = 0;
  uint8_t prefix_[5];
  size_t prefix_have_ = 0;
  size_t length_ = 0;            // of the message being assembled
  std::vector<uint8_t> staged_;  // its first bytes, until its placement is known
  Message assembling_;           // placed: data is being copied in
  size_t have_ = 0;
  size_t unacked_ = 0;                  // received bytes not yet given back to the flow-control window
  std::optional<grpc::Status> failed_;  // a fault of the stream's own framing

  // Shared with the consumer.
  std::mutex mutex_;
  std::condition_variable ready_;
  bool consumer_waiting_ = false;
  core::AsyncCondition head_changed_;
  std::optional<H2Head> head_;
  std::deque<Message> queue_;
  size_t queued_bytes_ = 0;
  bool held_ = false;  // the window is not given back until the queue drains below its bound
  std::optional<grpc::Status> end_;
  std::atomic<bool> cancelled_ = false;
};

// One endpoint's calls; connects on first use and again when the connection broke or was told to go away.
class H2Client {
 public:
  explicit H2Client(H2Endpoint endpoint);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Starts a call with one request message and a stream of answers. The endpoint's headers are applied to
  // `metadata` (set headers replacing, default headers where absent). A connection that cannot be made shows as a
  // Refused head with UNAVAILABLE.
  asio::awaitable<std::shared_ptr<H2Stream>> start(const std::string& path, const std::string& request,
                                                   Metadata metadata, AlignAt align_at);

  const H2Endpoint& endpoint() const { return endpoint_; }

 private:
  asio::awaitable<std::shared_ptr<H2Connection>> connection(std::string& error);

  H2Endpoint endpoint_;
  std::mutex mutex_;
  std::shared_ptr<H2Connection> current_;
};

}  // namespace kavelo::net
