// FlightData as received: the IPC metadata (data_header) and the body (data_body) found in the raw message
// bytes without protobuf's copy; the body stays in the received bytes, which its buffers keep alive.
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
// From one contiguous message that `owner` keeps alive: the body is a view, never copied.
IpcResult<FlightMessage> parse_flight_data(std::string_view message, std::shared_ptr<const void> owner);

// Where the body (data_body) of a FlightData message begins, from the message's first `size` bytes: its offset,
// -1 when more bytes are needed to tell, -2 when there is no body (or the bytes are not FlightData).
int64_t flight_body_offset(const uint8_t* data, size_t size, bool complete);

}  // namespace kavelo::arrow
