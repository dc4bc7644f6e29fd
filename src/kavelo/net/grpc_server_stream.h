// A server-streaming gRPC call on raw byte buffers, as awaitables: the response headers, each message as it is
// asked for (the next read starts only when the caller asks, so a slow reader holds the peer back), and the
// final status. Cancelling an awaiting coroutine, or dropping the call, cancels the call.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavelo/core/task.h"
#include "kavelo/net/grpc_metadata.h"

namespace grpc {
class Channel;
}

namespace kavelo::net {

class GrpcServerStream {
 public:
  // Starts the call on `method` with the encoded request; `metadata` must already be valid.
  static std::shared_ptr<GrpcServerStream> start(const std::shared_ptr<grpc::Channel>& channel,
                                                 const std::string& method, const std::string& request,
                                                 const Metadata& metadata);
  ~GrpcServerStream();

  // True when the server answered with response headers; false for a trailers-only answer (the status came
  // alone) or a call that failed before any answer (a transport failure).
  asio::awaitable<bool> headers();
  // The next message, or nullopt once the stream has ended (then `status` holds the outcome).
  asio::awaitable<std::optional<grpc::ByteBuffer>> read();
  // Waits for the final status.
  asio::awaitable<grpc::Status> status();
  void cancel();

  // Direct delivery, which spares each message the trip through the runtime: from `start_direct` on, messages go
  // straight to the sink, on the thread where each arrives, instead of to `read`. The sink's answer says whether a
  // read starts at once (ReadNext), later on `read_next` from any thread (Wait), or never (Stop). `direct_done`
  // completes once the sink stopped or the stream ended (then `read` and `status` tell the rest), or with false at
  // once when the waiting coroutine is cancelled (the call is cancelled).
  enum class Sink { ReadNext, Wait, Stop };
  void start_direct(std::function<Sink(grpc::ByteBuffer&)> sink);
  void read_next();
  asio::awaitable<bool> direct_done();

  struct Reactor;

 private:
  explicit GrpcServerStream(std::shared_ptr<Reactor> r) : reactor_(std::move(r)) {}
  std::shared_ptr<Reactor> reactor_;
};

}  // namespace kavelo::net
