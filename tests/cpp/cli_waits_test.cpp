// The two waits of `kc` (a workspace's AWS connection, a started cluster) with shortened pauses against the REST
// fake, the hand-over from connect to the wait, and the entry's own endings.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>

#include "control_test_client.h"
#include "kavelo/cli/commands.h"
#include "kavelo/cli/interrupt.h"
#include "kavelo/cli/main.h"
#include "kavelo/control/compute_wait.h"
#include "kavelo/core/runtime.h"
#include "kavelo/net/trace.h"
#include "net_fake_rest.h"

namespace kavelo::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The textual forms of these ids appear in the request paths below, and each path must match what
// the client requests for the fake to answer with its script.
const models::Uuid kWorkspace = *models::Uuid::parse("6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20");
const models::Uuid kCluster = *models::Uuid::parse("0b9d1f4e-8a2c-4e67-9f10-5c3d2b1a0e99");
const std::string kWorkspacePath = "/api/v1/workspace/6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20";
const std::string kAwsPath = kWorkspacePath + "/aws";
const std::string kClusterPath = kWorkspacePath + "/compute/0b9d1f4e-8a2c-4e67-9f10-5c3d2b1a0e99";
// Appended to AWS wait failures; when a console URL is known, the link text follows it.
const std::string kHint = " Check the status of the deployment in your AWS CloudFormation dashboard";

// Builds one scripted reply, with status code, body text and a JSON content-type header, as passed
// to rest_.script.
json reply(int status, const std::string& body) {
  return {{"status", status},
          {"body", body},
          {"headers", json::array({json::array({"content-type", "application/json"})})}};
}

// An AWS connection record with the given status. console_url is JSON null unless it is supplied,
// and it is the URL that failure messages append as a link.
json connection(const std::string& status, std::optional<std::string> console_url = std::nullopt) {
  return reply(200, json{{"workspace_id", kWorkspace.to_string()},
                         {"status", status},
                         {"console_url", console_url ? json(*console_url) : json(nullptr)},
                         {"stack_name", nullptr},
                         {"region", nullptr},
                         {"account_id", nullptr},
                         {"worker_role_arn", nullptr},
                         {"cfn_template_version", nullptr},
                         {"latest_cfn_template_version", "1.4.0"}}
                        .dump());
}

// A complete cluster record in which only status varies, so the scripted reads differ only in the
// state the wait inspects.
json cluster(const std::string& status) {
  return reply(200, json{{"id", kCluster.to_string()},
                         {"user_id", kCluster.to_string()},
                         {"workspace_id", kWorkspace.to_string()},
                         {"name", nullptr},
                         {"instance_type", "m5.large"},
                         {"cpu_architectures", nullptr},
                         {"req_ram_gb", nullptr},
                         {"req_cpu_cores", nullptr},
                         {"req_storage", nullptr},
                         {"big_instance_type", nullptr},
                         {"req_big_instance_multiplier", nullptr},
                         {"req_big_instance_storage", nullptr},
                         {"ram_mib", nullptr},
                         {"vcpus", nullptr},
                         {"storage_gb", nullptr},
                         {"cluster_size", 1},
                         {"termination", nullptr},
                         {"gc_inactive_hours", 24},
                         {"request_time", "2024-05-01T09:30:00Z"},
                         {"mode", "Proxy"},
                         {"deployment_type", "Aws"},
                         {"kavelo_version", "1.20.0"},
                         {"compute_plane_version", nullptr},
                         {"status", status},
                         {"connection_status", "Unconnected"},
                         {"last_heartbeat_time", nullptr},
                         {"log_level", "Info"},
                         {"tunnel_addr", nullptr},
                         {"cluster_id", nullptr},
                         {"label_ids", json::array()}}
                        .dump());
}

// n copies of one reply, so the script holds one response for each read a wait is expected to
// make.
json repeated(const json& one, size_t n) {
  json out = json::array();
  for (size_t i = 0; i < n; ++i) out.push_back(one);
  return out;
}

class CliWaits : public ::testing::Test {
 protected:
  CliWaits() {
    // Standard output and standard error share out_ under the mutex, so tests check the combined
    // text in write order.
    terminal_.out = [this](std::string_view s) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      out_ += s;
      return {};
    };
    terminal_.err = terminal_.out;
    // The browser opener records every URL and fails with a fixed message when browser_fails_ is
    // set, which lets a test check that a failed open is only warned about.
    terminal_.open_browser = [this](std::string url) -> asio::awaitable<std::expected<void, std::string>> {
      opened_.push_back(url);
      if (browser_fails_) co_return std::unexpected(std::string("xdg-open: No such file or directory"));
      co_return std::expected<void, std::string>{};
    };
  }

  // Counts the requests the fake recorded for one path, which is how the tests measure the number
  // of reads a wait made.
  size_t requests_to(const std::string& path) {
    size_t n = 0;
    for (auto& r : rest_.requests()) n += r["path"] == path;
    return n;
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    // Restarting the search one byte after each match means overlapping occurrences are counted
    // too.
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }
  core::Result<void> wait_aws(std::chrono::nanoseconds interval, std::chrono::nanoseconds limit) {
    // Runs the AWS wait to completion on the default session, with the pause interval and the
    // overall limit chosen by each test.
    return core::block_on_plain(workspace_aws::wait_until_connected(session_, kWorkspace, interval, limit));
  }
  // Waits for Idle. A first read happens at once; if it is not Idle, initial is the delay before
  // the next read, interval is the pause between later tries, and limit bounds the whole wait.
  core::Result<void> wait_compute(std::chrono::nanoseconds initial, std::chrono::nanoseconds interval,
                                  std::chrono::nanoseconds limit) {
    return core::block_on_plain(control::poll_compute_status_until(
        *client_, kWorkspace, kCluster, models::ComputeStatusModel::Idle, initial, interval, limit));
  }

  kavelo::testing::FakeRest rest_;
  // The client is pointed at the fake's base URL, so every request in these tests is answered from
  // a script.
  std::shared_ptr<kavelo::testing::TestControlClient> client_ =
      std::make_shared<kavelo::testing::TestControlClient>(rest_.base_url());
  Terminal terminal_;
  // This session uses the default Waits; tests that need short AWS pauses build their own Session.
  Session session_{client_, terminal_, Waits{}};
  std::mutex mutex_;
  std::string out_;
  std::vector<std::string> opened_;
  bool browser_fails_ = false;
};

TEST_F(CliWaits, AwsFirstReadCompletedEndsAtOnce) {
  // A single Completed reply has to end the wait after one read, with no pause and no waiting
  // notice.
  rest_.script("GET", kAwsPath, json::array({connection("Completed")}));
  trace::Capture capture(trace::Level::Debug);
  auto start = Clock::now();
  ASSERT_TRUE(wait_aws(10s, 300s).has_value());
  EXPECT_LT(Clock::now() - start, 5s);  // no pause of 10 s
  EXPECT_EQ(out_, "");
  EXPECT_EQ(requests_to(kAwsPath), 1u);
  auto events = capture.events("client_cli::workspace_aws");
  // Three events in order: the polling notice, the status read with its status field, and success
  // at Info level.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "polling workspace AWS connection endpoint");
  EXPECT_EQ(events[1].message, "current AWS connection status");
  EXPECT_EQ(std::get<std::string>(**trace::find_field(events[1], "status")), "Completed");
  EXPECT_EQ(events[2].message, "AWS connection successfully verified");
  EXPECT_EQ(events[2].level, trace::Level::Info);
}

TEST_F(CliWaits, AwsPendingThroughoutReadsOnceMoreThanTheQuotient) {
  rest_.script("GET", kAwsPath, repeated(connection("Pending"), 6));
  auto start = Clock::now();
  // 155 / 30 truncates to 5 pauses, so the wait reads six times, once at the start and once after
  // each pause. The minimum elapsed time is 5 × 30 = 150 ms.
  auto waited = wait_aws(30ms, 155ms);  // 155 / 30 = 5: six reads, five pauses
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind(), core::ApiError::Kind::Other);
  EXPECT_EQ(waited.error().display(), "Verifying the AWS connection has timed out." + kHint);
  EXPECT_EQ(requests_to(kAwsPath), 6u);
  EXPECT_GE(elapsed, 150ms);
  // The waiting notice appears once, not once per read.
  EXPECT_EQ(out_, "Waiting for AWS to finish setting up. This can take a few minutes...\n");
}

TEST_F(CliWaits, AwsOutcomes) {
  struct Case {
    std::vector<json> reads;  // then no record (the fake's 404)
    std::string error;        // empty: success
    size_t reads_made;
  };
  // In case 0, Failed after Pending ends the wait at once. In case 2, Failed from the first read
  // keeps polling until the timeout, which then carries the link. In case 3, Deleted from the
  // start is polled through to Completed.
  const std::string link = " or by following this link: https://console.aws.example/stack";
  std::vector<Case> cases = {
      {{connection("Pending"), connection("Failed", "https://console.aws.example/stack")},
       "Connecting AWS failed." + kHint + link,
       2},
      {{}, "The AWS connection was removed while we were connecting it.", 2},  // 404, then Deleted (below)
      {{connection("Failed", "https://console.aws.example/stack"),
        connection("Failed", "https://console.aws.example/stack"),
        connection("Failed", "https://console.aws.example/stack")},
       "Verifying the AWS connection has timed out." + kHint + link,
       3},
      {{connection("Deleted"), connection("Deleted"), connection("Completed")}, "", 3},
      {{connection("Pending")}, "Verifying the AWS connection has timed out." + kHint, 3},  // last read: none
      {{reply(403, R"({"message":"denied","errors":{}})")}, "", 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Each case starts with an empty script, request log and output.
    rest_.reset();
    out_.clear();
    auto& c = cases[i];
    // Case 1 scripts an explicit 404 and then Deleted, so the removal error comes on the second
    // read.
    if (i == 1) {
      rest_.script("GET", kAwsPath,
                   json::array({reply(404, R"({"message":"none","errors":{}})"), connection("Deleted")}));
    } else {
      rest_.script("GET", kAwsPath, c.reads);
    }
    // With 1 ms pauses and a 2 ms limit there are 2 / 1 = 2 pauses, which allows three reads at
    // most.
    auto waited = wait_aws(1ms, 2ms);  // three reads at most
    EXPECT_EQ(requests_to(kAwsPath), c.reads_made);
    if (i == 5) {  // a read that fails ends the wait with that failure
      ASSERT_FALSE(waited.has_value());
      EXPECT_EQ(waited.error().kind(), core::ApiError::Kind::StatusError);
      continue;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(waited.has_value());
    } else {
      ASSERT_FALSE(waited.has_value());
      EXPECT_EQ(waited.error().display(), c.error);
    }
    // The waiting notice is printed once when more than one read was made and never for a single
    // read.
    EXPECT_EQ(count("Waiting for AWS"), c.reads_made > 1 ? 1u : 0u);
  }
}

TEST_F(CliWaits, ConnectShowsTheLinkOpensTheBrowserThenWaits) {
  rest_.script("GET", "/api/v1/workspace/aws/6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20/setup-url",
               json::array({reply(200, json{{"setup_url", "https://setup.example/x"},
                                            {"barebones_setup_url", "b"},
                                            {"template_url", "t"},
                                            {"barebones_template_url", "bt"}}
                                           .dump()),
                            reply(200, json{{"setup_url", "https://setup.example/y"},
                                            {"barebones_setup_url", "b"},
                                            {"template_url", "t"},
                                            {"barebones_template_url", "bt"}}
                                           .dump())}));
  rest_.script("GET", kAwsPath, json::array({connection("Pending"), connection("Completed")}));
  // The browser fails here, but the connect still has to succeed; the failure surfaces only as one
  // Warn event carrying the error text.
  browser_fails_ = true;
  trace::Capture capture(trace::Level::Warn);
  // 5 ms AWS pauses keep the Pending then Completed reads quick.
  Session quick{client_, terminal_, Waits{.aws_interval = 5ms, .aws_limit = 1s}};
  ASSERT_TRUE(core::block_on_plain(workspace_aws::connect_by_id(quick, kWorkspace, true)).has_value());
  EXPECT_EQ(out_,
            "Please complete the AWS connection setup process in your browser.\nIt may take up to 5 minutes to "
            "complete after clicking 'Create stack'.\nIf your browser did not open automatically, please go to the "
            "following URL:\nhttps://setup.example/x\n"
            "Waiting for AWS to finish setting up. This can take a few minutes...\n"
            "Workspace is successfully connected to AWS.\n");
  // Only the first connect's link is opened, although both connects ask the opener.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://setup.example/x"});
  auto warnings = capture.events("client_cli::workspace_aws");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Could not open browser");
  EXPECT_EQ(std::get<std::string>(**trace::find_field(warnings[0], "error")), "xdg-open: No such file or directory");

  // Without verify nothing is read after the link.
  out_.clear();
  ASSERT_TRUE(core::block_on_plain(workspace_aws::connect_by_id(quick, kWorkspace, false)).has_value());
  EXPECT_EQ(count("Waiting"), 0u);
  EXPECT_EQ(count("successfully connected"), 0u);
  // Still two AWS reads: the connect without verify made none.
  EXPECT_EQ(requests_to(kAwsPath), 2u);
}

TEST_F(CliWaits, ComputeIdleAtFirstReadNeedsNoPause) {
  rest_.script("GET", kClusterPath, json::array({cluster("Idle")}));
  trace::Capture capture(trace::Level::Debug);
  auto start = Clock::now();
  // Idle on the first read ends the wait long before the 30 s initial delay could pass.
  ASSERT_TRUE(wait_compute(30s, 3s, 300s).has_value());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(requests_to(kClusterPath), 1u);
  // No context events, because the first read is not one of the numbered tries.
  EXPECT_TRUE(capture.events("client_core::context").empty());
}

TEST_F(CliWaits, ComputeStatusesAreReadIntervalApartAfterTheInitialDelay) {
  rest_.script("GET", kClusterPath,
               json::array({cluster("Starting"), cluster("Starting"), cluster("Running"), cluster("Idle")}));
  trace::Capture capture(trace::Level::Debug);
  auto start = Clock::now();
  ASSERT_TRUE(wait_compute(60ms, 20ms, 1s).has_value());
  EXPECT_GE(Clock::now() - start, 100ms);  // 60 ms, then two pauses of 20 ms
  EXPECT_EQ(requests_to(kClusterPath), 4u);
  std::vector<std::string> messages;
  for (auto& e : capture.events("client_core::context")) messages.push_back(e.message);
  // The first Starting read is not logged. Tries are numbered from 0 after the initial delay, and
  // each logs the request and the status it got.
  EXPECT_EQ(messages, (std::vector<std::string>{"Polling compute status (try 0)", "Got compute status Starting",
                                                "Polling compute status (try 1)", "Got compute status Running",
                                                "Polling compute status (try 2)", "Got compute status Idle"}));
}

TEST_F(CliWaits, ComputeFailedIsSeenOnlyAfterTheInitialDelay) {
  rest_.script("GET", kClusterPath, json::array({cluster("Failed"), cluster("Failed")}));
  trace::Capture capture(trace::Level::Info);
  // A Failed first read does not end the wait; only the try after the initial delay reports it,
  // which gives two requests and one event whose msg field holds the message.
  auto waited = wait_compute(10ms, 10ms, 1s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind(), core::ApiError::Kind::Other);
  EXPECT_EQ(waited.error().display(), "Compute cluster in failed state");
  EXPECT_EQ(requests_to(kClusterPath), 2u);
  auto events = capture.events("client_core::context");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(**trace::find_field(events[0], "msg")), "Compute cluster in failed state");
}

TEST_F(CliWaits, ComputeGivesUpAfterTheLastTry) {
  rest_.script("GET", kClusterPath, repeated(cluster("Starting"), 7));
  auto start = Clock::now();
  auto waited = wait_compute(900ms, 20ms, 1s);  // (1000 - 900) / 20 = 5 tries after the first read
  ASSERT_FALSE(waited.has_value());
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(waited.error().display(), "Compute context failed to reach desired state Idle after polling for 1 seconds");
  // Six requests: the first read plus five tries.
  EXPECT_EQ(requests_to(kClusterPath), 6u);

  // A 503 after one Starting read ends the wait with a status error instead of further tries.
  rest_.script("GET", kClusterPath, json::array({cluster("Starting"), reply(503, R"({"message":"x","errors":{}})")}));
  auto failed = wait_compute(1ms, 1ms, 1s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), core::ApiError::Kind::StatusError);
}

// The entry's endings that involve no service.
class CliEntry : public ::testing::Test {
 protected:
  // Both streams go to separate strings. Listener installs and releases are counted, and so are
  // client creations. make_client returns an empty pointer, so only runs that never reach a
  // service can pass.
  CliEntry() {
    options_.terminal.out = [this](std::string_view s) -> std::expected<void, std::string> {
      out_ += s;
      return {};
    };
    options_.terminal.err = [this](std::string_view s) -> std::expected<void, std::string> {
      err_ += s;
      return {};
    };
    options_.listen_for_interrupt = [this]() -> std::expected<std::shared_ptr<void>, std::string> {
      ++listens_;
      if (listener_error_) return std::unexpected(*listener_error_);
      // A null shared_ptr with a deleter still calls that deleter when the last copy goes, which
      // is how released_ counts the listener's removal.
      return std::shared_ptr<void>(nullptr, [this](void*) { ++released_; });
    };
    options_.make_client = [this] {
      ++clients_;
      return std::shared_ptr<control::AutoRefreshApiControlPlaneClient>();
    };
  }
  EntryOptions options_;
  std::string out_, err_;
  std::optional<std::string> listener_error_;
  int listens_ = 0, released_ = 0, clients_ = 0;
};

TEST_F(CliEntry, NoCommandSucceedsWithoutClientOrLogging) {
  // With no command the run prints a hint to standard output and succeeds; the listener is
  // installed and released once, and no client is made.
  auto outcome = entrypoint({"kc", "--verbose"}, options_);
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::Success);
  EXPECT_EQ(out_, "No command provided. Use --help for usage.\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(clients_, 0);
  EXPECT_EQ(listens_, 1);
  EXPECT_EQ(released_, 1);  // the host's handler is back when the run returns
}

TEST_F(CliEntry, ParserEndingsCarryTheirStatus) {
  auto help = entrypoint({"kc", "--help"}, options_);
  EXPECT_EQ(help.kind, RunOutcome::Kind::Exit);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(out_.find("Usage: kc"), std::string::npos);
  auto bad = entrypoint({"kc", "compute", "start"}, options_);
  EXPECT_EQ(bad.kind, RunOutcome::Kind::Exit);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(err_.find("--workspace-name is required"), std::string::npos);
  EXPECT_EQ(clients_, 0);
  // Each entrypoint call releases its own listener, so two calls give two releases.
  EXPECT_EQ(released_, 2);
}

TEST_F(CliEntry, AListenerThatCannotBeInstalledFailsTheRunWithStatusOne) {
  listener_error_ = "Operation not permitted";
  auto outcome = entrypoint({"kc", "--help"}, options_);
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failure);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.message, "Could not listen for the interrupt signal: Operation not permitted");
  // The listener is installed before parsing, so when it cannot be installed even --help prints
  // nothing.
  EXPECT_EQ(out_ + err_, "");  // nothing ran
}

// A no-op host handler is installed first. InterruptExit has to replace it while its result is
// alive and bring it back once that result leaves scope, after which the original disposition is
// restored.
TEST(InterruptListener, ReplacesTheHostHandlerWhileInstalled) {
  // Unary plus turns the captureless lambda into a plain function pointer, as sa_handler requires.
  auto host = +[](int) {};
  struct sigaction mine{}, seen{};
  mine.sa_handler = host;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved{};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &saved), 0);
  {
    auto listener = InterruptExit::install();
    ASSERT_TRUE(listener.has_value()) << listener.error();
    ::sigaction(SIGINT, nullptr, &seen);
    EXPECT_NE(seen.sa_handler, host);
  }
  ::sigaction(SIGINT, nullptr, &seen);
  EXPECT_EQ(seen.sa_handler, host);
  ::sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
}  // namespace kavelo::cli
