// The first message of a server-streaming gRPC call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kavelo/net/grpc_call.h"

namespace kavelo::net {

// Opens a server-streaming call on `method` with the request's encoded bytes and completes with the first
// response message, or nothing when the stream ends cleanly before one. The rest of the stream is never read:
// the call is cancelled once the first message is in. An error status is a core::ApiError::GRPCError. Like a unary
// call it first waits until the channel is ready.
core::Task<std::optional<std::string>> grpc_first_message(std::shared_ptr<grpc::Channel> channel, std::string method,
                                                          std::string request, GrpcCallOptions options);

}  // namespace kavelo::net
