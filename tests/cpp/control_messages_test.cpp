#include "kavelo/control/control_messages.h"

#include <gtest/gtest.h>

namespace kavelo::control {
namespace {

const std::string kUuid = "0b9a3c52-8f3e-4a34-9d7e-2f0c3f3f1a11";

TEST(ControlMessages, SubmitQueryRequestEncoding) {
  cp::SubmitQueryRequest bare;
  bare.mutable_compute_id()->set_compute_id(kUuid);
  EXPECT_EQ(encode_message(bare), "\x0a\x26\x0a\x24" + kUuid);

  cp::SubmitQueryRequest full = bare;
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
  empty_nested.mutable_compute_id();
  EXPECT_EQ(encode_message(empty_nested), std::string("\x0a\x00", 2));
  cp::GetQueryResultRequest get;
  get.mutable_query_id()->set_query_id(kUuid);
  EXPECT_EQ(encode_message(get), "\x0a\x26\x0a\x24" + kUuid);
}

TEST(ControlMessages, ResponseDecoding) {
  cp::SubmitQueryResponse empty;
  ASSERT_TRUE(decode_message("", empty).has_value());
  EXPECT_FALSE(empty.has_query_id());

  cp::SubmitQueryResponse with_unknown;
  ASSERT_TRUE(decode_message("\x0a\x26\x0a\x24" + kUuid + std::string("\x12\x01x", 3), with_unknown).has_value());
  EXPECT_EQ(with_unknown.query_id().query_id(), kUuid);

  cp::GetQueryResultResponse result;
  // Two occurrences of field 1 merge into one result.
  ASSERT_TRUE(decode_message(std::string("\x0a\x02\x08\x03\x0a\x02\x10\x02", 8), result).has_value());
  EXPECT_EQ(result.result().total_stages(), 3u);
  EXPECT_EQ(result.result().finished_stages(), 2u);

  cp::SubmitQueryResponse broken;
  auto r = decode_message(std::string("\x0a\x05\x0a", 3), broken);
  ASSERT_FALSE(r.has_value());
  const auto& status = *r.error().get<core::ApiError::Kind::GRPCError>();
  EXPECT_EQ(status.code, 13);
  EXPECT_TRUE(status.message.starts_with("failed to decode Protobuf message: ")) << status.message;
}

}  // namespace
}  // namespace kavelo::control
