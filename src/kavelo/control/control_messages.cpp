/*
 * Typed wrappers for the control plane's gRPC methods. Each public call encodes its protobuf
 * request to bytes at once, then returns a task. That task sends the bytes through the client's
 * grpc_call on the service path and decodes the reply into the matching response message. Both
 * encoding and decoding go through the shared net helpers.
 */
#include "kavelo/control/control_messages.h"

#include "kavelo/control/control_grpc.h"
#include "kavelo/net/grpc_call.h"
#include "kavelo/net/protobuf.h"

namespace kavelo::control {
namespace {

// A transport error and a decode error are both passed on unchanged, so the caller cannot tell
// them apart by their route, only by their content.
template <class Response>
core::Task<Response> typed_call(AutoRefreshApiControlPlaneClient& client, std::string path, std::string request) {
  auto bytes = co_await client.grpc_call(std::move(path), std::move(request));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The response starts default-constructed; decode_message fills it in place.
  Response response;
  if (auto decoded = decode_message(*bytes, response); !decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return response;
}

}  // namespace

// Thin forwarders, so callers of this module need not include the net protobuf header.
std::string encode_message(const google::protobuf::MessageLite& message) { return net::encode_message(message); }

core::Result<void> decode_message(std::string_view bytes, google::protobuf::MessageLite& out) {
  return net::decode_message(bytes, out);
}

// The request is encoded right away, before the task exists, so the caller's request object need
// not outlive the returned task; only the client reference must.
core::Task<cp::SubmitQueryResponse> submit_query(AutoRefreshApiControlPlaneClient& client,
                                                 const cp::SubmitQueryRequest& request) {
  return typed_call<cp::SubmitQueryResponse>(client, kSubmitQueryPath, encode_message(request));
}

core::Task<cp::GetQueryResultResponse> get_query_result(AutoRefreshApiControlPlaneClient& client,
                                                        const cp::GetQueryResultRequest& request) {
  return typed_call<cp::GetQueryResultResponse>(client, kGetQueryResultPath, encode_message(request));
}

}  // namespace kavelo::control
