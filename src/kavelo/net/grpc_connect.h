// Connecting a grpc++ channel as an awaitable: the wait wakes when the channel's state changes, never on a tick.
#pragma once

#include <memory>

#include "kavelo/core/task.h"

namespace grpc {
class Channel;
}

namespace kavelo::net {

// Starts connecting `channel` and completes with true once it is READY, false once an attempt has failed
// (TRANSIENT_FAILURE) or the channel shut down. Cancelling the awaiting coroutine ends the wait at once.
core::Task<bool> grpc_connect(std::shared_ptr<grpc::Channel> channel);

}  // namespace kavelo::net
