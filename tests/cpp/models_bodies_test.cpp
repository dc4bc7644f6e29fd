// Request bodies written byte for byte as the service expects them.
#include <gtest/gtest.h>

#include "kavelo/models/decode.h"
#include "kavelo/models/instance_specs.h"
#include "kavelo/models/manifest.h"
#include "kavelo/models/organization.h"
#include "kavelo/models/query_update.h"
#include "kavelo/models/workspace.h"

namespace kavelo::models {
namespace {

// Parsed from upper case; the bodies below show it written in lower case.
Uuid uuid() { return *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"); }
core::VersionNumber version(const char* text) { return *core::VersionNumber::parse(text); }

// Baseline start arguments with only the required fields set; every unset optional serializes as
// null.
StartComputeClusterArgs start_specs() {
  StartComputeClusterArgs a;
  a.instance_specs = ResourceSpecs{8, 32, default_cpu_architectures(), std::nullopt};
  a.cluster_size = 1;
  a.mode = DBClusterModeModel::Proxy;
  a.python_version = {3, 11, 9};
  a.kavelo_version = version("1.20.0");
  return a;
}

// ResourceSpecs sits under the "specs" key, and an empty env_vars map is written as {} rather than
// null.
constexpr const char* kStartSpecs =
    R"({"specs":{"cpus":8,"ram_gb":32,"cpu_architectures":["X86_64"],"multiplier":null},"storage":null,)"
    R"("big_instance_storage":null,"cluster_size":1,"mode":"Proxy","python_version":{"major":3,"minor":11,"patch":9},)"
    R"("kavelo_version":"1.20.0","labels":null,"log_level":null,"idle_timeout_mins":null,"requirements_txt":null,)"
    R"("env_vars":{}})";

TEST(RequestBodies, ComputeStartAndManifests) {
  EXPECT_EQ(to_json(start_specs()), kStartSpecs);

  StartComputeClusterArgs full = start_specs();
  // Switching the variant to InstanceTypeSpecs changes its key to "instance_type".
  full.instance_specs = InstanceTypeSpecs{"m5.large", std::nullopt};
  full.storage = 100;
  full.big_instance_storage = 4294967295u;
  full.mode = DBClusterModeModel::Direct;
  full.kavelo_version = version("1.2.3rc2");
  // An empty but present labels list is written as [], distinct from null.
  full.labels = std::vector<std::string>{};
  full.log_level = LogLevelModel::Trace;
  full.idle_timeout_mins = 15;
  full.requirements_txt = "numpy\n\"x\"";
  full.env_vars = {{"B", "2"}, {"A", "\x01"}};
  EXPECT_EQ(to_json(full),
            R"({"instance_type":{"standard":"m5.large","big":null},"storage":100,"big_instance_storage":4294967295,)"
            R"("cluster_size":1,"mode":"Direct","python_version":{"major":3,"minor":11,"patch":9},)"
            R"("kavelo_version":"1.2.3rc2","labels":[],"log_level":"Trace","idle_timeout_mins":15,)"
            R"("requirements_txt":"numpy\n\"x\"","env_vars":{"A":"\u0001","B":"2"}})");

  RegisterComputeClusterManifestArgs reg{"m", start_specs()};
  // kStartSpecs + 1 skips its opening brace, so the expected body is the start specs with "name"
  // placed first.
  EXPECT_EQ(to_json(reg), std::string(R"({"name":"m",)") + (kStartSpecs + 1));

  StartComputeClusterManifestArgs start{"m", {3, 12, 1}, version("1.20.0")};
  EXPECT_EQ(to_json(start),
            R"({"name":"m","python_version":{"major":3,"minor":12,"patch":1},"kavelo_version":"1.20.0"})");
}

TEST(RequestBodies, ClusterDefaultsBothForms) {
  // Inside cluster defaults, the variant is wrapped in instance_specs under its own tag key.
  // Storage is signed, as the -3 below shows.
  WorkspaceClusterDefaultsModel specs{ResourceSpecs{8, 32, default_cpu_architectures(), std::nullopt}, std::nullopt, 1};
  EXPECT_EQ(to_json(specs),
            R"({"instance_specs":{"specs":{"cpus":8,"ram_gb":32,"cpu_architectures":["X86_64"],"multiplier":null}},)"
            R"("storage":null,"cluster_size":1})");
  WorkspaceClusterDefaultsModel type{InstanceTypeSpecs{"m5", "m5.24xl"}, -3, 2};
  EXPECT_EQ(to_json(type),
            R"({"instance_specs":{"instance_type":{"standard":"m5","big":"m5.24xl"}},"storage":-3,"cluster_size":2})");
  // What is written reads back the same.
  auto back = from_json<WorkspaceClusterDefaultsModel>(to_json(type));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<InstanceTypeSpecs>(back->instance_specs).big, "m5.24xl");
  EXPECT_EQ(back->storage, -3);
}

TEST(RequestBodies, UserWorkspaceAndToken) {
  UserBodyArgs user;
  user.default_workspace_id = uuid();
  // Only the default workspace is filled; the other fields are written as null.
  EXPECT_EQ(to_json(user),
            R"({"first_name":null,"last_name":null,"default_workspace_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("newsletter_updates":null,"personal_emails":null})");
  EXPECT_EQ(to_json(WorkSpaceArgs{uuid(), "my \"ws\""}),
            R"({"organization_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"my \"ws\""})");
  EXPECT_EQ(to_json(WorkSpaceTokenBodyArgs{"t", std::nullopt}), R"({"name":"t","description":null})");
  EXPECT_EQ(to_json(WorkSpaceTokenBodyArgs{"t", "d"}), R"({"name":"t","description":"d"})");
}

TEST(RequestBodies, QueryUpdate) {
  Timestamp t = *Timestamp::parse_rfc3339("2024-05-01T12:00:00Z");
  struct Case {
    uint32_t nanos;
    const char* text;
  };
  // Fractional seconds are trimmed to 3, 6 or 9 digits: 500000000 ns gives .500, 1500000 gives
  // .001500, 7 gives .000000007, and 0 gives no fraction.
  for (auto [nanos, text] : {Case{0, "2024-05-01T12:00:00Z"}, Case{500000000, "2024-05-01T12:00:00.500Z"},
                             Case{1500000, "2024-05-01T12:00:00.001500Z"}, Case{7, "2024-05-01T12:00:00.000000007Z"}}) {
    QueryUpdateArgs a{{t.seconds, nanos}, std::nullopt, std::nullopt, false};
    EXPECT_EQ(to_json(a),
              std::string(R"({"timestamp":")") + text + R"(","plan":null,"metrics":null,"is_final":false})");
  }
  // A present but empty plan is written as an object of nulls, and an empty metrics list as [],
  // not as null.
  QueryUpdateArgs empty_plan{t, QueryPlanArgs{}, std::vector<QueryPhysNodeMetricsModel>{}, true};
  EXPECT_EQ(
      to_json(empty_plan),
      R"({"timestamp":"2024-05-01T12:00:00Z","plan":{"ir_plan":null,"phys_plan":null},"metrics":[],"is_final":true})");

  QueryPhysNodeMetricsModel m;
  m.phys_node_key = 7;
  m.query_phys_node_kind = QueryPhysNodeKind::Sink;
  // UINT64_MAX must print in full as 18446744073709551615; counters left unset are written as 0.
  m.total_time_ns = UINT64_MAX;
  m.done = true;
  // RawJson is embedded as is, not quoted as a string.
  QueryUpdateArgs full{t, QueryPlanArgs{RawJson{R"({"edges":[],"nodes":[],"num_roots":1,"title":"t"})"}, std::nullopt},
                       std::vector{m}, false};
  EXPECT_EQ(
      to_json(full),
      R"({"timestamp":"2024-05-01T12:00:00Z","plan":{"ir_plan":{"edges":[],"nodes":[],"num_roots":1,"title":"t"},)"
      R"("phys_plan":null},"metrics":[{"phys_node_key":7,"query_phys_node_kind":"Sink","total_polls":0,)"
      R"("total_stolen_polls":0,"total_poll_time_ns":0,"max_poll_time_ns":0,"total_state_updates":0,)"
      R"("total_state_update_time_ns":0,"max_state_update_time_ns":0,"morsels_sent":0,"rows_sent":0,)"
      R"("largest_morsel_sent":0,"morsels_received":0,"rows_received":0,"largest_morsel_received":0,)"
      R"("io_total_active_ns":0,"io_total_bytes_requested":0,"io_total_bytes_received":0,"io_total_bytes_sent":0,)"
      R"("total_time_ns":18446744073709551615,"done":true}],"is_final":false})");
}

}  // namespace
}  // namespace kavelo::models
