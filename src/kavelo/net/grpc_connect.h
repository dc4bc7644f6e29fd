// Connecting a grpc++ channel as an awaitable: the wait wakes when the channel's state changes, never on a tick.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "kavelo/core/task.h"

namespace grpc {
class Channel;
}

namespace kavelo::net {

// Starts connecting `channel` and completes with true once it is READY, false once an attempt has failed
// (TRANSIENT_FAILURE) or the channel shut down. Cancelling the awaiting coroutine ends the wait at once.
core::Task<bool> grpc_connect(std::shared_ptr<grpc::Channel> channel);

// The wait every call makes first: grpc_connect, without a limit of its own. A call with a deadline passes `limit`
// (its time-out); once that has passed the wait ends as if the channel were ready, and the call meets its deadline.
core::Task<bool> grpc_wait_ready(std::shared_ptr<grpc::Channel> channel,
                                 std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// Readiness polled once, without waiting: whether the channel takes a call at all. Only a channel that has shut
// down does not. Between connection attempts (TRANSIENT_FAILURE) it does: grpc++ fails the call at once with the
// transport's UNAVAILABLE. An idle channel is asked to connect and holds the call until the connection is up.
bool grpc_ready_now(grpc::Channel& channel);

// The error of a call that failed as UNAVAILABLE after the readiness wait had found the channel failed: grpc++
// answers such a call at once with the channel's own text of why, which becomes UNKNOWN "Service was not ready: {}".
core::ApiError grpc_not_ready(std::string_view channel_error);

}  // namespace kavelo::net
