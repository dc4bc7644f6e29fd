// Typed calls of the control plane's gRPC service (SubmitQuery, GetQueryResult) over the client object.
#pragma once

#include "control_plane.pb.h"
#include "kavelo/control/client.h"

namespace kavelo::control {

namespace cp = kavelo_cloud::control_plane::client::v1;

core::Task<cp::SubmitQueryResponse> submit_query(AutoRefreshApiControlPlaneClient& client,
                                                 const cp::SubmitQueryRequest& request);
core::Task<cp::GetQueryResultResponse> get_query_result(AutoRefreshApiControlPlaneClient& client,
                                                        const cp::GetQueryResultRequest& request);

// The message's bytes; proto3 rules, fields in ascending order.
std::string encode_message(const google::protobuf::MessageLite& message);
// INTERNAL "failed to decode Protobuf message: ..." when the bytes are not a valid message.
core::Result<void> decode_message(std::string_view bytes, google::protobuf::MessageLite& out);

}  // namespace kavelo::control
