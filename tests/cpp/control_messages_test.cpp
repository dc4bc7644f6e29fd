/*
 * Checks the protobuf wire form of the control-plane messages through encode_message and
 * decode_message. Encoding is compared byte for byte for query submission and result lookup,
 * including empty nested messages and repeated labels. Decoding is checked for empty input,
 * unknown fields, the merging of a repeated nested field and nesting depth. Every decode failure
 * must come back as a GRPCError with code 13 and a message that walks from the outermost message
 * to the failing field.
 */
#include "kavelo/control/control_messages.h"

#include <gtest/gtest.h>

namespace kavelo::control {
namespace {

// kUuid's text appears verbatim inside the expected encodings, after the bytes that wrap it.
const std::string kUuid = "0b9a3c52-8f3e-4a34-9d7e-2f0c3f3f1a11";

TEST(ControlMessages, SubmitQueryRequestEncoding) {
  cp::SubmitQueryRequest bare;
  bare.mutable_compute_id()->set_compute_id(kUuid);
  // Only the nested id is set, so nothing follows the id in the encoding.
  EXPECT_EQ(encode_message(bare), "\x0a\x26\x0a\x24" + kUuid);

  cp::SubmitQueryRequest full = bare;
  // The explicit lengths keep every byte, including the zero byte in the plan below, where a plain
  // string literal would end.
  full.set_settings(std::string("\x08\x01", 2));
  full.set_plan(std::string("\x00\xff", 2));
  auto* info = full.mutable_query_info();
  info->add_labels()->set_value("a");
  info->add_labels();  // an empty label is an empty message
  info->set_execution_id("");
  EXPECT_EQ(encode_message(full), "\x0a\x26\x0a\x24" + kUuid + std::string("\x12\x02\x08\x01\x1a\x02\x00\xff", 8) +
                                      std::string("\x22\x09\x0a\x03\x0a\x01"
                                                  "a"
                                                  "\x0a\x00\x12\x00",
                                                  11));

  cp::SubmitQueryRequest empty_nested;
  // Touching the nested message without setting a field still writes it, as an empty nested
  // message.
  empty_nested.mutable_compute_id();
  EXPECT_EQ(encode_message(empty_nested), std::string("\x0a\x00", 2));
  cp::GetQueryResultRequest get;
  get.mutable_query_id()->set_query_id(kUuid);
  // The result request wraps its id the same way, so it encodes to the same bytes as the bare
  // submission.
  EXPECT_EQ(encode_message(get), "\x0a\x26\x0a\x24" + kUuid);
}

TEST(ControlMessages, ResponseDecoding) {
  cp::SubmitQueryResponse empty;
  // Empty input is a valid message with nothing set.
  ASSERT_TRUE(decode_message("", empty).has_value());
  EXPECT_FALSE(empty.has_query_id());

  cp::SubmitQueryResponse with_unknown;
  // The trailing unknown field is skipped without touching the id read before it.
  ASSERT_TRUE(decode_message("\x0a\x26\x0a\x24" + kUuid + std::string("\x12\x01x", 3), with_unknown).has_value());
  EXPECT_EQ(with_unknown.query_id().query_id(), kUuid);

  cp::GetQueryResultResponse result;
  // Two occurrences of field 1 merge into one result.
  ASSERT_TRUE(decode_message(std::string("\x0a\x02\x08\x03\x0a\x02\x10\x02", 8), result).has_value());
  EXPECT_EQ(result.result().total_stages(), 3u);
  EXPECT_EQ(result.result().finished_stages(), 2u);

  // Unknown fields of every wire type are skipped, groups to their own end tag.
  cp::SubmitQueryResponse skipped;
  ASSERT_TRUE(
      decode_message(std::string("\x10\x01\x19" + std::string(8, 'x') + "\x25xxxx\x2b\x08\x01\x2c", 20), skipped)
          .has_value());
  EXPECT_FALSE(skipped.has_query_id());
  // One hundred levels of nested groups still decode; the error table shows that one level more
  // hits the recursion limit.
  const std::string deep = std::string(100, '\x1b') + std::string(100, '\x1c');
  EXPECT_TRUE(decode_message(deep, skipped).has_value());
}

// Decode errors: INTERNAL, "failed to decode Protobuf message: ", the path of message and field names from the
// outermost message in, then the description.
TEST(ControlMessages, ResponseDecodeErrors) {
  struct Case {
    std::string bytes;
    // result picks the message type to decode into; message is the text expected after prefix.
    bool result;  // a GetQueryResultResponse, else a SubmitQueryResponse
    std::string message;
  };
  const std::string prefix = "failed to decode Protobuf message: ";
  const Case cases[] = {
      {std::string("\x08\x01", 2), false,
       "SubmitQueryResponse.query_id: invalid wire type: Varint (expected LengthDelimited)"},
      {std::string("\x0d\x00\x00\x00\x00", 5), true,
       "GetQueryResultResponse.result: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {std::string("\x0a\x02\x0a\x00", 4), true,
       "GetQueryResultResponse.result: QueryResult.total_stages: invalid wire type: LengthDelimited (expected Varint)"},
      {std::string("\x0a\x05\x0a", 3), false, "SubmitQueryResponse.query_id: buffer underflow"},
      {std::string("\x0a\x03\x0a\x01\xff", 5), false,
       "SubmitQueryResponse.query_id: QueryId.query_id: invalid string value: data is not UTF-8 encoded"},
      {std::string("\x0a\x05\x22\x03\x0a\x01\xff", 7), true,
       "GetQueryResultResponse.result: QueryResult.errors: Error.message: invalid string value: data is not UTF-8 "
       "encoded"},
      {"\x0a" + std::string(10, '\xff'), false, "SubmitQueryResponse.query_id: invalid varint"},
      {std::string("\x80\x80\x80\x80\x10", 5), false, "invalid key value: 4294967296"},
      {std::string("\x0e", 1), false, "invalid wire type value: 6"},
      {std::string("\x0f", 1), true, "invalid wire type value: 7"},
      {std::string("\x02\x00", 2), false, "invalid tag value: 0"},
      {std::string("\x1c", 1), false, "unexpected end group tag"},
      {std::string("\x1b\x24", 2), false, "unexpected end group tag"},
      {std::string(101, '\x1b') + std::string(101, '\x1c'), false, "recursion limit reached"},
  };
  for (const auto& c : cases) {
    cp::SubmitQueryResponse submit;
    cp::GetQueryResultResponse result;
    // Each case decodes into fresh messages, so nothing carries over from the previous case.
    auto r = c.result ? decode_message(c.bytes, result) : decode_message(c.bytes, submit);
    ASSERT_FALSE(r.has_value()) << c.message;
    const auto& status = *r.error().get<core::ApiError::Kind::GRPCError>();
    // The status code is 13 for every failure, whatever its kind.
    EXPECT_EQ(status.code, 13);
    EXPECT_EQ(status.message, prefix + c.message);
  }
}

}  // namespace
}  // namespace kavelo::control
