// Protocol Buffers messages to and from bytes, with the gRPC layer's decoding error.
#pragma once

#include <string>
#include <string_view>

#include "kavelo/core/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace kavelo::net {

// The message's bytes; proto3 rules, fields in ascending order.
std::string encode_message(const google::protobuf::MessageLite& message);
// INTERNAL "failed to decode Protobuf message: ..." when the bytes are not a valid message.
core::Result<void> decode_message(std::string_view bytes, google::protobuf::MessageLite& out);

}  // namespace kavelo::net
