// The HTTP/2 client session of one connection without its I/O: the bytes the peer sent go in, the bytes to send
// come out, and the calls' streams are filled on the way. Every byte from the peer is untrusted: header lists are
// bounded, answers that are no gRPC answer are mapped to a status as gRPC maps them, a call's status comes from its
// trailers only, and a call never holds more than its read-ahead of received bytes (see h2_stream.h). Used from one
// thread at a time (the connection's strand).
#pragma once

#include <grpcpp/support/status.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavelo/net/h2_blocks.h"
#include "kavelo/net/h2_stream.h"

namespace kavelo::net {

class H2Session {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit H2Session(std::shared_ptr<BlockPool> pool);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Creates the nghttp2 session and queues our SETTINGS; an empty text on success. `read_ahead` is the initial
  // window of every stream.
  std::string start(uint32_t read_ahead);

  // The peer's bytes. False when the connection failed on them (every stream has ended then).
  bool receive(const uint8_t* data, size_t size);
  // Appends the next bytes to send to `out`, up to about `max`; false when the session failed.
  bool output(std::string& out, size_t max);
  // Neither side has anything more to say (after GOAWAY, or a session that failed).
  bool finished() const;

  // Starts a call: request headers (pseudo-headers first) and one body, sent with END_STREAM.
  void submit(std::shared_ptr<H2Stream> s, const Headers& headers, std::string body);
  void reset(const H2Stream* s);
  void give_back(const H2Stream* s);
  // Ends every stream with UNAVAILABLE `why`: the connection is gone.
  void fail_all(const std::string& why);
  // Says GOAWAY (no error).
  void terminate();
  void ping();

  bool failed() const { return failed_; }
  // Why the session failed (the text its streams ended with); empty while it has not.
  const std::string& failure() const { return failure_; }
  // The server's first SETTINGS frame has arrived: its side of the connection preface.
  bool settings_received() const { return settings_received_; }
  bool goaway() const { return goaway_; }
  bool idle() const { return streams_.empty(); }
  bool ping_outstanding() const { return ping_outstanding_; }

  struct Body;  // a request's body while it is being sent

 private:
  H2Stream* find(const H2Stream* s);
  void end_batch();
  void release_window(H2Stream& s);
  void finish(H2Stream& s, uint32_t error_code, const std::string* connection_failure);
  void body_event(H2Stream& s, H2Stream::Event e);
  void decide(H2Stream& s);
  void set_head(H2Stream& s, H2Head head);
  void response_headers(H2Stream& s, bool end_stream);
  void feed(H2Stream& s, const uint8_t* data, size_t len);
  bool growing(H2Stream& s);
  void start_message(H2Stream& s);
  bool place_large(H2Stream& s, const uint8_t* data, size_t take);
  void push_large(H2Stream& s);
  void publish_small(H2Stream& s);
  void stream_fault(H2Stream& s, grpc::Status status);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user);

  std::shared_ptr<BlockPool> pool_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::map<int32_t, std::unique_ptr<Body>> bodies_;
  uint64_t batch_ = 0;  // reads so far: frames of one read arrived together
  bool failed_ = false;
  std::string failure_;
  bool settings_received_ = false;
  bool goaway_ = false;
  bool ping_outstanding_ = false;
};

}  // namespace kavelo::net
