#include "kavelo/net/protobuf.h"

#include <google/protobuf/message_lite.h>

#include "kavelo/net/grpc_call.h"

namespace kavelo::net {

std::string encode_message(const google::protobuf::MessageLite& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

core::Result<void> decode_message(std::string_view bytes, google::protobuf::MessageLite& out) {
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return core::fail(
        grpc_error(kGrpcInternal, "failed to decode Protobuf message: " + out.GetTypeName() + ": invalid wire data"));
  return core::ok();
}

}  // namespace kavelo::net
