// The export client's calls against the fake control plane: bodies as sent and the error texts of failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control_plane_fake.h"
#include "control_test_client.h"
#include "kavelo/core/runtime.h"
#include "kavelo/net/trace.h"
#include "kavelo/observe/export_client.h"

namespace kavelo::observe {
namespace {

using testing::ControlPlaneFake;
using testing::TestControlClient;

// One ControlPlaneFake serves the whole suite: created once, reset before each test, then given an
// organization "Engines" and a workspace "main" whose id scopes the client and every request path.
class ExportClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new ControlPlaneFake(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->reset();
    ws_ = fake_->call("add_workspace",
                      nlohmann::json::array(
                          {fake_->call("add_organization", nlohmann::json::array({"Engines"}))["id"], "main"}))["id"];
    // The client can only be built here, once the workspace id is known; Uuid::parse is
    // dereferenced, so the fake must return a valid id.
    client_.emplace(std::make_shared<TestControlClient>(fake_->base_url()), *models::Uuid::parse(ws_));
    // Drops the setup's own requests so each test sees only the ones it caused.
    fake_->take_requests();
  }

  // The query's endpoint under the current workspace; suffixes such as "/started" select the
  // operation.
  std::string path(const std::string& suffix = "") const {
    return "/api/v1/workspace/" + ws_ + "/query/" + query_.to_string() + suffix;
  }

  static ControlPlaneFake* fake_;
  std::string ws_;
  models::Uuid query_ = *models::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Half a second past the minute; the bodies show it written with three fractional digits,
  // "12:00:00.500Z".
  models::Timestamp at_ = *models::Timestamp::parse_rfc3339("2024-05-01T12:00:00.5Z");
  std::optional<CloudApiClient> client_;
};
ControlPlaneFake* ExportClient::fake_ = nullptr;

// Metrics fields left unset are sent as 0, the plan as null, and the flag passed as true appears
// as "is_final":true, all in one PUT to the query path.
TEST_F(ExportClient, FinalMetricsBody) {
  models::QueryPhysNodeMetricsModel m;
  m.phys_node_key = 3;
  m.query_phys_node_kind = models::QueryPhysNodeKind::Scan;
  m.rows_sent = 10;
  m.done = true;
  ASSERT_TRUE(core::block_on_plain(client_->submit_metrics(query_, {m}, at_, true)));
  auto requests = fake_->take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "PUT " + path() + " HTTP/1.1");
  EXPECT_EQ(requests[0].body,
            R"({"timestamp":"2024-05-01T12:00:00.500Z","plan":null,"metrics":[{"phys_node_key":3,)"
            R"("query_phys_node_kind":"Scan","total_polls":0,"total_stolen_polls":0,"total_poll_time_ns":0,)"
            R"("max_poll_time_ns":0,"total_state_updates":0,"total_state_update_time_ns":0,)"
            R"("max_state_update_time_ns":0,"morsels_sent":0,"rows_sent":10,"largest_morsel_sent":0,)"
            R"("morsels_received":0,"rows_received":0,"largest_morsel_received":0,"io_total_active_ns":0,)"
            R"("io_total_bytes_requested":0,"io_total_bytes_received":0,"io_total_bytes_sent":0,"total_time_ns":0,)"
            R"("done":true}],"is_final":true})");
}

TEST_F(ExportClient, PlanBodyWithBothPlansMissing) {
  trace::Capture capture;
  const std::string nil("\xc0", 1);
  // An empty IR plan and this physical plan both come out as null in the body; the call still
  // succeeds.
  ASSERT_TRUE(core::block_on_plain(client_->submit_plan(query_, "", nil, at_)));
  auto requests = fake_->take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"timestamp":"2024-05-01T12:00:00.500Z","plan":{"ir_plan":null,"phys_plan":null},"metrics":null,)"
            R"("is_final":false})");
  auto warns = capture.events(kClientTarget);
  // Only the empty IR plan raises a warning, and that warning carries the query id as a quoted
  // string field.
  ASSERT_EQ(warns.size(), 1u);  // nil is no failure
  EXPECT_EQ(warns[0].message, "failed to serialize IR plan");
  EXPECT_EQ(trace::format_value(**trace::find_field(warns[0], "query_id")), "\"" + query_.to_string() + "\"");
}

// Each operation's failure text begins with its own prefix, followed by the cause's text.
TEST_F(ExportClient, FailuresCarryTheOperationsText) {
  struct Case {
    const char* method;
    std::string suffix;
    std::function<core::Task<void>()> call;
    const char* prefix;
  };
  // Passed as the IR plan with no physical plan, so submit_plan has something to send.
  const std::string empty_plan("\x90", 1);
  const Case cases[] = {
      {"POST", "/started", [&] { return client_->submit_started(query_, at_); }, "failed to register query: "},
      {"POST", "/failed", [&] { return client_->submit_failed(query_, "", at_); }, "failed to mark query failed: "},
      {"PUT", "", [&] { return client_->submit_metrics(query_, {}, at_, false); }, "failed to submit metrics: "},
      {"PUT", "", [&] { return client_->submit_plan(query_, empty_plan, std::nullopt, at_); },
       "failed to submit plan: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Scripts a 404 with a JSON message for exactly that method and path, so only the case's own
    // call hits it.
    fake_->script(c.method, path(c.suffix), 404, R"({"message":"no such query"})");
    auto r = core::block_on_plain(c.call());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
    EXPECT_GT(r.error().display().size(), std::string_view(c.prefix).size());
    // Exactly one request per call: a 404 is not retried.
    EXPECT_EQ(fake_->take_requests().size(), 1u);  // no second attempt
  }
}

}  // namespace
}  // namespace kavelo::observe
