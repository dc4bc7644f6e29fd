// gRPC calls as awaitables: grpc++'s callback API bridged to Asio. Cancelling the awaiting coroutine cancels
// the call (ClientContext::TryCancel). Every failure is a core::ApiError; nothing here aborts the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "kavelo/core/task.h"
#include "kavelo/net/grpc_metadata.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace kavelo::net {

// gRPC status codes used by our own layers.
enum GrpcCode : int {
  kGrpcOk = 0,
  kGrpcCancelled = 1,
  kGrpcUnknown = 2,
  kGrpcInvalidArgument = 3,
  kGrpcDeadlineExceeded = 4,
  kGrpcResourceExhausted = 8,
  kGrpcOutOfRange = 11,
  kGrpcInternal = 13,
  kGrpcUnavailable = 14,
};

struct GrpcCallOptions {
  // Sent as request metadata in this order; keys and values are validated first.
  Metadata metadata;
  std::optional<std::chrono::steady_clock::duration> timeout;
  bool wait_for_ready = false;
  // grpc_unary's readiness wait before the call (and its "Service was not ready" error). A retry turns it off: its
  // call goes out at once, and a channel between connection attempts answers with the transport's own UNAVAILABLE.
  bool wait_until_ready = true;
  // Message limits enforced here, so their status codes and texts are ours rather than grpc++'s.
  size_t max_send_bytes = std::numeric_limits<size_t>::max();
  size_t max_recv_bytes = std::numeric_limits<size_t>::max();
};

// A failed call's error: core::ApiError::GRPCError carrying the status.
core::ApiError grpc_error(int code, std::string message);

// Validates the metadata (nothing invalid ever reaches grpc++) and applies it, the deadline and wait-for-ready.
core::Result<void> apply_call_options(grpc::ClientContext& context, const GrpcCallOptions& options);

// One unary call on `method` (the full path "/package.Service/Method") with the request's encoded bytes;
// completes with the response's encoded bytes. It first waits until the channel is ready (unless the options turn
// that off); a channel that cannot become ready fails the call with UNKNOWN "Service was not ready: {}" and the
// channel's text of why.
core::Task<std::string> grpc_unary(std::shared_ptr<grpc::Channel> channel, std::string method, std::string request,
                                   GrpcCallOptions options);

}  // namespace kavelo::net
