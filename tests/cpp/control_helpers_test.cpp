// The cluster-defaults slot and the AWS connection helpers, over a client whose requests reach the REST fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control_test_client.h"
#include "kavelo/control/context.h"
#include "kavelo/control/workspace_aws.h"
#include "kavelo/core/runtime.h"
#include "net_fake_rest.h"

namespace kavelo::control {
namespace {

using nlohmann::json;

// kWorkspace and kWorkspacePath hold the same id: one is parsed, the other is the URL prefix that
// scripted answers and requests_to compare against, so both must change together.
const Uuid kWorkspace = *Uuid::parse("6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20");
const std::string kWorkspacePath = "/api/v1/workspace/6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20";

// reply builds one scripted answer in the shape the fake reads: a status, the body as a raw string
// rather than parsed JSON, and headers as name-value pairs marking it as JSON.
json reply(int status, const std::string& body) {
  return {{"status", status},
          {"body", body},
          {"headers", json::array({json::array({"content-type", "application/json"})})}};
}

// connection serialises an AWS connection record where only status varies, so the cases of the AWS
// test differ just by that string.
std::string connection(const std::string& status) {
  return json{{"workspace_id", "6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20"},
              {"status", status},
              {"console_url", nullptr},
              {"stack_name", "s"},
              {"region", nullptr},
              {"account_id", nullptr},
              {"worker_role_arn", nullptr},
              {"cfn_template_version", nullptr},
              {"latest_cfn_template_version", "3"}}
      .dump();
}

class ControlHelpers : public ::testing::Test {
 protected:
  // requests_to counts recorded requests whose path equals the argument exactly; it proves that a
  // value served from a slot sent no new request.
  size_t requests_to(const std::string& path) {
    size_t n = 0;
    for (auto& r : rest_.requests()) n += r["path"] == path;
    return n;
  }
  kavelo::testing::FakeRest rest_;
  kavelo::testing::TestControlClient client_{rest_.base_url()};
};

TEST_F(ControlHelpers, DefaultsAreFetchedOncePerSlot) {
  const std::string path = kWorkspacePath + "/cluster-defaults";
  // The three answers are used in order: the first call gets the 500, the second the record, and
  // the first fetch through the fresh slot below gets the literal null.
  rest_.script("GET", path,
               json::array({reply(500, R"({"message":"down","errors":{}})"),
                            reply(200, R"({"instance_specs":{"instance_type":{"standard":"m5","big":null}},)"
                                       R"("storage":null,"cluster_size":3})"),
                            reply(200, "null")}));
  DefaultsSlot slot;
  auto failed = core::block_on_plain(get_defaults(client_, slot, kWorkspace));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), core::ApiError::Kind::Other);
  EXPECT_FALSE(slot.has_value());  // still not fetched: the next need asks again

  auto first = core::block_on_plain(get_defaults(client_, slot, kWorkspace));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE((*first)->has_value());
  EXPECT_EQ((**first)->cluster_size, 3);
  // This call is answered from slot: it equals the first, and the count stays at 2, the failed try
  // plus the one success.
  auto second = core::block_on_plain(get_defaults(client_, slot, kWorkspace));
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(requests_to(path), 2u);

  DefaultsSlot none;
  // A body of null is a successful fetch of no defaults: the outer result holds a value whose
  // inner optional is empty.
  auto absent = core::block_on_plain(get_defaults(client_, none, kWorkspace));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE((*absent)->has_value());
  // Asking again through none sends nothing, as the count of 3 shows, so an empty answer is kept
  // like a record; only a failure leaves the slot unset.
  EXPECT_FALSE((*core::block_on_plain(get_defaults(client_, none, kWorkspace)))->has_value());
  EXPECT_EQ(requests_to(path), 3u);
}

TEST_F(ControlHelpers, AwsConnectionReadsA404AsNone) {
  const std::string path = kWorkspacePath + "/aws";
  struct Case {
    json answer;
    std::optional<bool> connected;  // none: the error passes through
    // status is the StatusError code expected, left at 0 where only the two helpers' error kinds
    // are compared.
    int status = 0;
  };
  const Case cases[] = {
      {reply(404, R"({"message":"no connection","errors":{}})"), false},
      {reply(200, connection("Completed")), true},
      {reply(200, connection("Pending")), false},
      {reply(200, connection("Failed")), false},
      {reply(200, connection("Deleted")), false},
      {reply(401, "{}"), std::nullopt, 401},
      {reply(403, "{}"), std::nullopt, 403},
      {reply(500, "{}"), std::nullopt, 500},
      {reply(200, connection("Unknown")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // Each case queues its answer twice because connection and is_connected each send one GET.
    rest_.script("GET", path, json::array({c.answer, c.answer}));
    auto found = core::block_on_plain(workspace_aws::connection(client_, kWorkspace));
    auto connected = core::block_on_plain(workspace_aws::is_connected(client_, kWorkspace));
    if (c.connected) {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      ASSERT_TRUE(connected.has_value());
      EXPECT_EQ(*connected, *c.connected);
      // A record is present only for a 200; the 404 is success with no record, which is_connected
      // reads as false, and only Completed counts as connected.
      EXPECT_EQ(found->has_value(), c.answer["status"] == 200);
    } else {
      ASSERT_FALSE(found.has_value());
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(found.error().kind(), connected.error().kind());
      if (c.status) {
        EXPECT_EQ(found.error().get<core::ApiError::Kind::StatusError>().status, c.status);
      }
    }
  }
}

}  // namespace
}  // namespace kavelo::control
