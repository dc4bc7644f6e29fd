/*
 * Holds one gRPC channel built at construction and sends unary calls over it. The constructor
 * keeps exactly one outcome: either the channel or the text of why it could not be built. Each
 * call then either fails fast with that text or sends the request with the authorization metadata
 * and the shared message size limits.
 */
#include "kavelo/control/control_grpc.h"

#include <grpcpp/channel.h>

#include "kavelo/net/api_client.h"
#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_channel.h"

namespace kavelo::control {

ControlPlaneGrpc::ControlPlaneGrpc(const std::string& address,
                                   std::optional<std::pair<std::string, std::string>> version_headers) {
  net::GrpcChannelOptions options;
  // The user agent is built from the first element of the version header pair when one is given,
  // and from nothing otherwise.
  options.user_agent =
      backend::user_agent(version_headers ? std::optional<std::string>(version_headers->first) : std::nullopt);
  options.version_headers = std::move(version_headers);
  auto channel = net::make_grpc_channel(address, options);
  // Exactly one of channel_ and build_error_ is set from here on; neither is changed later.
  if (channel)
    channel_ = std::move(*channel);
  else
    build_error_ = std::move(channel.error());
}

core::Task<std::string> ControlPlaneGrpc::call(std::string method, std::string request,
                                               std::string authorization) const {
  if (!channel_) {
    // Every build failure is reported as an InvalidUri transport error, whatever its actual cause,
    // carrying the stored text.
    co_return std::unexpected(
        core::ApiError::grpc_transport({core::GrpcTransportError::Kind::InvalidUri, build_error_}));
  }
  net::GrpcCallOptions options;
  options.metadata.emplace_back("authorization", std::move(authorization));
  options.max_send_bytes = kGrpcMessageLimit;
  options.max_recv_bytes = kGrpcMessageLimit;
  // A local copy of the shared pointer gives the call its own reference to the channel while it
  // runs.
  auto channel = channel_;
  co_return co_await net::grpc_unary(channel, std::move(method), std::move(request), std::move(options));
}

}  // namespace kavelo::control
