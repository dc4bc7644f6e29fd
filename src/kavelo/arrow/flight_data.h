// FlightData as received: the IPC metadata (data_header) and the body (data_body) found in the raw message
// bytes without protobuf's copy; the body stays in the received slices, which its buffers keep alive.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <string>

#include "kavelo/arrow/buffer.h"

namespace kavelo::arrow {

struct FlightMessage {
  std::string header;  // the flatbuffer Message; empty for a message that carries only app_metadata
  Body body;
};

IpcResult<FlightMessage> parse_flight_data(const grpc::ByteBuffer& message);

}  // namespace kavelo::arrow
