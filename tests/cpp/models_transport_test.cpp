// The records reach the REST transport's JSON entry points.
#include <gtest/gtest.h>

#include "kavelo/net/transport_codec.h"

namespace kavelo::models {
namespace {

// An empty object fails on the first required field, and the error text is the JSON reader's own
// message with its line and column.
TEST(TransportCodec, DecodesWithTheReadersMessageAndEncodesBodies) {
  auto bad = net::decode_json<ComputeTokenModel>("{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `id` at line 1 column 2");
  auto ok = net::decode_json<ComputeTokenModel>(R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","token":"t"} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, "t");
  auto none = net::decode_json<std::optional<WorkspaceClusterDefaultsModel>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An empty optional field is written as an explicit null, not left out of the object.
  EXPECT_EQ(net::encode_json(WorkSpaceTokenBodyArgs{"n", std::nullopt}), R"({"name":"n","description":null})");
}

}  // namespace
}  // namespace kavelo::models
