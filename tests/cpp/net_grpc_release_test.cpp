// A channel whose last reference is the finished call's own must be released on the runtime, not on gRPC's
// callback thread (there its teardown destroys the completion queue that thread is serving).
#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_channel.h"
#include "net_rest_support.h"

namespace kavelo::net {
namespace {

TEST(GrpcRelease, ChannelsDroppedRightAfterTheirCallEndAreReleasedSafely) {
  const auto address = "http://127.0.0.1:" + std::to_string(kavelo::testing::closed_port());
  GrpcCallOptions options;
  options.max_send_bytes = options.max_recv_bytes = 1024;
  // Each channel is the only one, so dropping it shuts gRPC's callback queue down; the crash this guards
  // against needs the race to fall the wrong way, which a few hundred rounds make certain under ASan.
  for (int i = 0; i < 300; ++i) {
    auto channel = make_grpc_channel(address, GrpcChannelOptions{}).value();
    auto r = core::block_on_plain(grpc_unary(std::move(channel), "/kavelo.Test/Call", "", options));
    ASSERT_FALSE(r.has_value());
  }
}

}  // namespace
}  // namespace kavelo::net
