// The control-plane operations against the fake control plane: the exact requests, the error mapping, the
// page walker and the observation bodies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "auth_tokens_util.h"
#include "control_plane_fake.h"
#include "control_test_client.h"
#include "kavelo/control/client.h"
#include "kavelo/core/runtime.h"

namespace kavelo::control {
namespace {

using testing::ControlPlaneFake;
using testing::RecordedRequest;
using testing::TestControlClient;

// run blocks on the task through block_on_plain and returns its Result, so each operation has
// finished before the next line reads the fake's request log.
template <class T>
core::Result<T> run(core::Task<T> task) {
  return core::block_on_plain(std::move(task));
}

// discard awaits an operation and keeps only success or its error, turning tasks of every result
// type into Task<void> so all golden rows fit one std::function type.
template <class T>
core::Task<void> discard(core::Task<T> task) {
  auto r = co_await std::move(task);
  // The error is passed on unchanged, so a failing row reports what the operation itself returned.
  if (!r) co_return core::fail(std::move(r.error()));
  co_return core::ok();
}

Uuid uuid(const std::string& text) { return *Uuid::parse(text); }

// at builds a Timestamp from whole seconds and nanoseconds; the nanoseconds decide how many
// fraction digits the observation bodies carry.
Timestamp at(int64_t seconds, uint32_t nanos) { return Timestamp{seconds, nanos}; }

constexpr int64_t kMay1Noon = 1714564800;  // 2024-05-01T12:00:00Z

core::VersionNumber version(std::string_view text) { return *core::VersionNumber::parse(text); }

// A start with every optional entry absent.
StartComputeClusterArgs start_args(models::InstanceSpecsModel specs) {
  // cluster_size 2, Proxy mode and both versions set here reappear verbatim in the golden start
  // and manifest bodies, so changing them means changing those strings too.
  StartComputeClusterArgs args;
  args.instance_specs = std::move(specs);
  args.cluster_size = 2;
  args.mode = models::DBClusterModeModel::Proxy;
  args.python_version = {3, 11, 9};
  args.kavelo_version = version("1.2.3rc1");
  return args;
}

class ControlOps : public ::testing::Test {
 protected:
  // One fake serves the whole suite: it is created here, deleted in TearDownTestSuite and reset
  // before each test in SetUp, so no test may depend on state left by another.
  static void SetUpTestSuite() { fake_ = new ControlPlaneFake(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // Each test gets a new client and a fresh organization and workspace; the final take_requests
  // drains the setup calls, so a test's first only_request sees only its own request.
  void SetUp() override {
    fake_->reset();
    client_ = std::make_unique<TestControlClient>(fake_->base_url());
    org_ = fake_->call("add_organization", nlohmann::json::array({"Engines"}))["id"];
    ws_ = fake_->call("add_workspace", nlohmann::json::array({org_, "main"}))["id"];
    fake_->take_requests();
  }

  // only_request drains the log and expects exactly one request; storing the list in requests_
  // keeps the returned reference valid until the next call, and the throw prevents reading front
  // of an empty list.
  const RecordedRequest& only_request() {
    requests_ = fake_->take_requests();
    EXPECT_EQ(requests_.size(), 1u);
    if (requests_.empty()) throw std::runtime_error("no request reached the fake");
    return requests_.front();
  }

  static ControlPlaneFake* fake_;
  std::unique_ptr<TestControlClient> client_;
  std::string org_, ws_;
  std::vector<RecordedRequest> requests_;
  // defaults_type_ uses the instance-type variant of instance_specs and defaults_specs_ the
  // resource-specs variant, so the two set_cluster_defaults rows cover both JSON shapes.
  const WorkspaceClusterDefaultsModel defaults_type_{models::InstanceTypeSpecs{"m", std::nullopt}, std::nullopt, 1};
  const WorkspaceClusterDefaultsModel defaults_specs_{
      models::ResourceSpecs{
          4, 16, {models::DBCPUArchitectureModel::X86_64, models::DBCPUArchitectureModel::Arm64}, std::nullopt},
      100, 2};
};

// The static pointer needs this one out-of-class definition; it is null outside the suite's
// lifetime.
ControlPlaneFake* ControlOps::fake_ = nullptr;

// Every operation sends exactly its method, request line (query order and encoding included), headers and body.
TEST_F(ControlOps, GoldenRequests) {
  auto& c = *client_;
  const std::string org = org_, ws = ws_;
  // State the later rows need: a running cluster, a query, a token and a manifest.
  const std::string query = fake_->call("add_query", nlohmann::json::array({ws}))["id"];
  const std::string doomed_org = fake_->call("add_organization", nlohmann::json::array({"doomed"}))["id"];
  const std::string doomed_ws = fake_->call("add_workspace", nlohmann::json::array({org, "doomed"}))["id"];
  const std::string on_prem = fake_->call("add_workspace", nlohmann::json::array({org, "op", "OnPrem"}))["id"];
  // The AWS workspace is created through the client, then its connection is completed on the fake,
  // so the AWS rows find a connection to read and delete.
  auto aws_ws = run(c.create_aws_workspace(WorkSpaceArgs{uuid(org), "aws"}));
  ASSERT_TRUE(aws_ws) << aws_ws.error().display();
  const std::string aws = aws_ws->workspace.id.to_string();
  fake_->call("complete_aws_connection", nlohmann::json::array({aws}));
  auto started = run(c.start_compute_cluster(uuid(ws), start_args(models::InstanceTypeSpecs{"m", std::nullopt})));
  ASSERT_TRUE(started) << started.error().display();
  const std::string cluster = started->id.to_string();
  // The cluster is marked Running on the fake before the rows that read, list or stop it.
  fake_->call("set_cluster_status", nlohmann::json::array({cluster, "Running"}));
  auto token = run(c.create_workspace_token(uuid(ws), WorkSpaceTokenBodyArgs{"old", "to delete"}));
  ASSERT_TRUE(token);
  const std::string token_id = token->id.to_string();
  // Draining the setup requests keeps each row's only_request down to the one request its
  // operation sends.
  fake_->take_requests();

  // op builds a new task on each call; line is the exact request line; body is the exact JSON
  // text, or nullopt for a request that must carry no body.
  struct Row {
    std::string name;
    std::function<core::Task<void>()> op;
    std::string line;
    std::optional<std::string> body;
  };
  const std::string wsp = "/api/v1/workspace/" + ws;
  // Rows run in this order against one stateful fake, so the deletions at the end act on the
  // token, workspace and organization set aside for them. The listing rows show the query rules:
  // page=1&limit=1000&offset=0 comes first, followed by filters in a fixed order, with the name
  // percent-encoded (a space becomes %20 and a quote %22). Only the status filter goes ahead of
  // the pagination keys.
  std::vector<Row> rows = {
      {"get_organization", [&] { return discard(c.get_organization(uuid(org))); },
       fmt::format("GET /api/v1/organization/{} HTTP/1.1", org), std::nullopt},
      {"create_organization", [&] { return discard(c.create_organization("Say \"hi\"")); },
       "POST /api/v1/organization HTTP/1.1", R"({"name":"Say \"hi\""})"},
      {"get_organizations", [&] { return discard(c.get_organizations("Say \"hi\"")); },
       "GET /api/v1/organization?page=1&limit=1000&offset=0&name=Say%20%22hi%22 HTTP/1.1", std::nullopt},
      {"create_workspace", [&] { return discard(c.create_workspace(WorkSpaceArgs{uuid(org), "w"})); },
       "POST /api/v1/workspace HTTP/1.1", fmt::format(R"({{"organization_id":"{}","name":"w"}})", org)},
      {"get_workspace", [&] { return discard(c.get_workspace(uuid(ws))); }, fmt::format("GET {} HTTP/1.1", wsp),
       std::nullopt},
      {"get_workspaces", [&] { return discard(c.get_workspaces("main", uuid(org))); },
       fmt::format("GET /api/v1/workspace?page=1&limit=1000&offset=0&name=main&organization_id={} HTTP/1.1", org),
       std::nullopt},
      {"get_workspaces unfiltered", [&] { return discard(c.get_workspaces(std::nullopt, std::nullopt)); },
       "GET /api/v1/workspace?page=1&limit=1000&offset=0 HTTP/1.1", std::nullopt},
      {"get_cluster_defaults", [&] { return discard(c.get_cluster_defaults(uuid(ws))); },
       fmt::format("GET {}/cluster-defaults HTTP/1.1", wsp), std::nullopt},
      {"get_queries", [&] { return discard(c.get_queries(uuid(ws), {})); },
       fmt::format("GET {}/query?page=1&limit=1000&offset=0&order=request_time,asc HTTP/1.1", wsp), std::nullopt},
      {"get_queries filtered", [&] { return discard(c.get_queries(uuid(ws), QueryFilter{uuid(query), uuid(org)})); },
       fmt::format("GET {}/query?page=1&limit=1000&offset=0&order=request_time,asc&cluster_id={}&user_id={} HTTP/1.1",
                   wsp, query, org),
       std::nullopt},
      {"get_query", [&] { return discard(c.get_query(uuid(ws), uuid(query))); },
       fmt::format("GET {}/query/{} HTTP/1.1", wsp, query), std::nullopt},
      {"observe_query_started",
       [&] { return discard(c.observe_query_started(uuid(ws), uuid(query), at(kMay1Noon, 0))); },
       fmt::format("POST {}/query/{}/started HTTP/1.1", wsp, query), R"({"timestamp":"2024-05-01T12:00:00Z"})"},
      {"observe_query_update",
       [&] {
         // Half a second of nanoseconds renders as three fraction digits, phys_plan passes through
         // as raw JSON, the empty metrics vector becomes [] rather than null, and is_final, left
         // unset, goes out as false.
         QueryUpdateArgs args;
         args.timestamp = at(kMay1Noon, 500'000'000);
         args.plan = models::QueryPlanArgs{std::nullopt, models::RawJson{R"({"a":1})"}};
         args.metrics = std::vector<models::QueryPhysNodeMetricsModel>{};
         return discard(c.observe_query_update(uuid(ws), uuid(query), std::move(args)));
       },
       fmt::format("PUT {}/query/{} HTTP/1.1", wsp, query),
       R"({"timestamp":"2024-05-01T12:00:00.500Z","plan":{"ir_plan":null,"phys_plan":{"a":1}},"metrics":[],"is_final":false})"},
      {"observe_query_failed",
       [&] { return discard(c.observe_query_failed(uuid(ws), uuid(query), {at(kMay1Noon, 1000), "boom"})); },
       fmt::format("POST {}/query/{}/failed HTTP/1.1", wsp, query),
       R"({"timestamp":"2024-05-01T12:00:00.000001Z","error":"boom"})"},
      {"cancel_query", [&] { return discard(c.cancel_query(uuid(ws), uuid(query))); },
       fmt::format("POST {}/query/{}/cancel HTTP/1.1", wsp, query), std::nullopt},
      {"get_logged_in_user", [&] { return discard(c.get_logged_in_user()); }, "GET /api/v1/user/me HTTP/1.1",
       std::nullopt},
      {"set_default_workspace", [&] { return discard(c.set_default_workspace(uuid(ws))); },
       "PATCH /api/v1/user HTTP/1.1",
       fmt::format(
           R"({{"first_name":null,"last_name":null,"default_workspace_id":"{}","newsletter_updates":null,"personal_emails":null}})",
           ws)},
      {"create_workspace_token",
       [&] { return discard(c.create_workspace_token(uuid(ws), WorkSpaceTokenBodyArgs{"ci", std::nullopt})); },
       fmt::format("POST {}/token HTTP/1.1", wsp), R"({"name":"ci","description":null})"},
      {"get_workspace_tokens", [&] { return discard(c.get_workspace_tokens(uuid(ws))); },
       fmt::format("GET {}/token HTTP/1.1", wsp), std::nullopt},
      {"delete_workspace_token", [&] { return discard(c.delete_workspace_token(uuid(ws), uuid(token_id))); },
       fmt::format("DELETE {}/token/{} HTTP/1.1", wsp, token_id), std::nullopt},
      {"set_cluster_defaults instance type", [&] { return discard(c.set_cluster_defaults(uuid(ws), defaults_type_)); },
       fmt::format("PUT {}/cluster-defaults HTTP/1.1", wsp),
       R"({"instance_specs":{"instance_type":{"standard":"m","big":null}},"storage":null,"cluster_size":1})"},
      {"set_cluster_defaults specs", [&] { return discard(c.set_cluster_defaults(uuid(ws), defaults_specs_)); },
       fmt::format("PUT {}/cluster-defaults HTTP/1.1", wsp),
       R"({"instance_specs":{"specs":{"cpus":4,"ram_gb":16,"cpu_architectures":["X86_64","Arm64"],"multiplier":null}},"storage":100,"cluster_size":2})"},
      {"create_aws_workspace", [&] { return discard(c.create_aws_workspace(WorkSpaceArgs{uuid(org), "a"})); },
       "POST /api/v1/workspace/aws HTTP/1.1", fmt::format(R"({{"organization_id":"{}","name":"a"}})", org)},
      {"get_aws_workspace_setup_url", [&] { return discard(c.get_aws_workspace_setup_url(uuid(aws))); },
       fmt::format("GET /api/v1/workspace/aws/{}/setup-url HTTP/1.1", aws), std::nullopt},
      {"get_aws_workspace_stack", [&] { return discard(c.get_aws_workspace_stack(uuid(aws))); },
       fmt::format("GET /api/v1/workspace/aws/{}/stack HTTP/1.1", aws), std::nullopt},
      {"get_aws_connection", [&] { return discard(c.get_aws_connection(uuid(aws))); },
       fmt::format("GET /api/v1/workspace/{}/aws HTTP/1.1", aws), std::nullopt},
      {"delete_workspace_aws_connection", [&] { return discard(c.delete_workspace_aws_connection(uuid(aws))); },
       fmt::format("DELETE /api/v1/workspace/{}/aws HTTP/1.1", aws), std::nullopt},
      {"create_on_prem_workspace", [&] { return discard(c.create_on_prem_workspace(WorkSpaceArgs{uuid(org), ""})); },
       "POST /api/v1/workspace/on-prem HTTP/1.1", fmt::format(R"({{"organization_id":"{}","name":""}})", org)},
      {"delete_on_prem_workspace", [&] { return discard(c.delete_on_prem_workspace(uuid(on_prem))); },
       fmt::format("DELETE /api/v1/workspace/on-prem/{} HTTP/1.1", on_prem), std::nullopt},
      {"start_compute_cluster",
       [&] { return discard(c.start_compute_cluster(uuid(ws), start_args(models::ResourceSpecs{8, 32, {}, 2}))); },
       fmt::format("POST {}/compute/start HTTP/1.1", wsp),
       R"({"specs":{"cpus":8,"ram_gb":32,"cpu_architectures":[],"multiplier":2},"storage":null,)"
       R"("big_instance_storage":null,"cluster_size":2,"mode":"Proxy","python_version":{"major":3,"minor":11,)"
       R"("patch":9},"kavelo_version":"1.2.3rc1","labels":null,"log_level":null,"idle_timeout_mins":null,)"
       R"("requirements_txt":null,"env_vars":{}})"},
      {"get_compute_cluster", [&] { return discard(c.get_compute_cluster(uuid(ws), uuid(cluster))); },
       fmt::format("GET {}/compute/{} HTTP/1.1", wsp, cluster), std::nullopt},
      {"get_public_server_info", [&] { return discard(c.get_public_server_info(uuid(ws), uuid(cluster))); },
       fmt::format("GET {}/compute/{}/public_info HTTP/1.1", wsp, cluster), std::nullopt},
      {"get_compute_cluster_token", [&] { return discard(c.get_compute_cluster_token(uuid(ws), uuid(cluster))); },
       fmt::format("GET {}/compute/{}/token HTTP/1.1", wsp, cluster), std::nullopt},
      {"get_compute_cluster_nodes", [&] { return discard(c.get_compute_cluster_nodes(uuid(ws), uuid(cluster))); },
       fmt::format("GET {}/compute/{}/node?page=1&limit=1000&offset=0 HTTP/1.1", wsp, cluster), std::nullopt},
      {"get_compute_clusters Running,Idle",
       [&] {
         // The status list is joined with commas and placed ahead of the pagination keys.
         ComputeClusterFilter filter{std::vector{ComputeStatusModel::Running, ComputeStatusModel::Idle}};
         return discard(c.get_compute_clusters(uuid(ws), std::move(filter)));
       },
       fmt::format("GET {}/compute?status=Running,Idle&page=1&limit=1000&offset=0 HTTP/1.1", wsp), std::nullopt},
      {"get_compute_clusters empty filter",
       [&] {
         // An empty status list still sends status= with no value, while the unfiltered row after
         // it leaves the key out.
         return discard(c.get_compute_clusters(uuid(ws), ComputeClusterFilter{std::vector<ComputeStatusModel>{}}));
       },
       fmt::format("GET {}/compute?status=&page=1&limit=1000&offset=0 HTTP/1.1", wsp), std::nullopt},
      {"get_compute_clusters unfiltered", [&] { return discard(c.get_compute_clusters(uuid(ws), {})); },
       fmt::format("GET {}/compute?page=1&limit=1000&offset=0 HTTP/1.1", wsp), std::nullopt},
      {"stop_compute_cluster", [&] { return discard(c.stop_compute_cluster(uuid(ws), uuid(cluster))); },
       fmt::format("POST {}/compute/{}/stop HTTP/1.1", wsp, cluster), std::nullopt},
      {"register_compute_cluster_manifest",
       [&] {
         // The manifest body flattens the specs into instance_type; the empty labels vector goes
         // out as [] while the unset fields stay null, and env_vars is written as a JSON object.
         auto args = start_args(models::InstanceTypeSpecs{"m", "xl"});
         args.log_level = models::LogLevelModel::Debug;
         args.labels = std::vector<std::string>{};
         args.env_vars = {{"A", "1"}};
         return discard(c.register_compute_cluster_manifest(
             uuid(ws), models::RegisterComputeClusterManifestArgs{"nightly", std::move(args)}));
       },
       fmt::format("POST {}/manifest HTTP/1.1", wsp),
       R"({"name":"nightly","instance_type":{"standard":"m","big":"xl"},"storage":null,)"
       R"("big_instance_storage":null,"cluster_size":2,"mode":"Proxy","python_version":{"major":3,"minor":11,)"
       R"("patch":9},"kavelo_version":"1.2.3rc1","labels":[],"log_level":"Debug","idle_timeout_mins":null,)"
       R"("requirements_txt":null,"env_vars":{"A":"1"}})"},
      {"find_compute_cluster_manifest", [&] { return discard(c.find_compute_cluster_manifest(uuid(ws), "nightly")); },
       fmt::format("GET {}/manifest/find?name=nightly HTTP/1.1", wsp), std::nullopt},
      {"start_compute_cluster_manifest",
       [&] {
         // The manifest start body holds only the name and the two versions, with the Python
         // version as three named numbers.
         return discard(c.start_compute_cluster_manifest(
             uuid(ws), models::StartComputeClusterManifestArgs{"nightly", {3, 12, 1}, version("1.20.0")}));
       },
       fmt::format("POST {}/manifest/start HTTP/1.1", wsp),
       R"({"name":"nightly","python_version":{"major":3,"minor":12,"patch":1},"kavelo_version":"1.20.0"})"},
      {"unregister_compute_cluster_manifest",
       [&] { return discard(c.unregister_compute_cluster_manifest(uuid(ws), "nightly")); },
       fmt::format("DELETE {}/manifest?name=nightly HTTP/1.1", wsp), std::nullopt},
      {"delete_workspace", [&] { return discard(c.delete_workspace(uuid(doomed_ws))); },
       fmt::format("DELETE /api/v1/workspace/{} HTTP/1.1", doomed_ws), std::nullopt},
      {"delete_organization", [&] { return discard(c.delete_organization(uuid(doomed_org))); },
       fmt::format("DELETE /api/v1/organization/{} HTTP/1.1", doomed_org), std::nullopt},
  };

  // Each row runs once; a failed operation is reported, but the request it sent is still checked.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = run(row.op());
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    const auto& req = only_request();
    EXPECT_EQ(req.request_line, row.line);
    // header returns every value under a name, so matching a one-element vector also proves the
    // header was sent once.
    EXPECT_EQ(req.header("authorization"), std::vector<std::string>{"Bearer t0ken"});
    EXPECT_EQ(req.header("x-client-version"), std::vector<std::string>{"0.4.2"});
    EXPECT_EQ(req.header("x-kavelo-version"), std::vector<std::string>{"1.20.0"});
    ASSERT_EQ(req.header("user-agent").size(), 1u);
    EXPECT_EQ(req.header("user-agent")[0], "kavelo-cloud/0.4.2");
    // A bodyless request must carry no content-type at all, not an empty one.
    if (row.body) {
      EXPECT_EQ(req.body, *row.body);
      EXPECT_EQ(req.header("content-type"), std::vector<std::string>{"application/json"});
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_TRUE(req.header("content-type").empty());
    }
  }
}

// The 69-byte workspace body, the token deletion path order, and the deletions that read no body.
TEST_F(ControlOps, DeletionsAndPathsPutIdsInOrder) {
  auto& c = *client_;
  ASSERT_TRUE(run(c.create_workspace(WorkSpaceArgs{uuid(org_), "x"})));
  auto created = only_request();
  // 69 is the compact body for name x: 1 brace, 17 for the quoted organization_id, 1 colon, 38 for
  // the quoted id, 1 comma, 6 for the quoted name, 1 colon, 3 for the quoted x and 1 brace; any
  // whitespace or extra field would change it.
  EXPECT_EQ(created.body.size(), 69u);

  auto token = run(c.create_workspace_token(uuid(ws_), WorkSpaceTokenBodyArgs{"ci", "nightly"}));
  ASSERT_TRUE(token);
  fake_->take_requests();
  // The token path puts the workspace id first and the token id second.
  ASSERT_TRUE(run(c.delete_workspace_token(uuid(ws_), token->id)));
  EXPECT_EQ(only_request().request_line,
            fmt::format("DELETE /api/v1/workspace/{}/token/{} HTTP/1.1", ws_, token->id.to_string()));

  // A UUID given in capitals goes out in lowercase.
  std::string upper = org_;
  // The id is uppercased before parsing, yet the request line expects the lowercase form, so Uuid
  // prints lowercase whatever case it was parsed from.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto org = run(c.get_organization(uuid(upper)));
  ASSERT_TRUE(org);
  EXPECT_EQ(only_request().request_line, fmt::format("GET /api/v1/organization/{} HTTP/1.1", org_));

  auto other = run(c.create_organization("empty"));
  ASSERT_TRUE(other);
  // A 200 whose body is not JSON still lets the deletion succeed, so delete_organization reads no
  // body.
  fake_->script("DELETE", "/api/v1/organization/" + other->id.to_string(), 200, "not json at all");
  EXPECT_TRUE(run(c.delete_organization(other->id)));
}

TEST_F(ControlOps, NoCredentialsSendsNothing) {
  // Without the test client's token, both a single fetch and a listing fail with AuthLoadError,
  // and the empty log shows that no request left the client.
  client_->token.reset();
  auto r = run(client_->get_organization(uuid(org_)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ApiError::Kind::AuthLoadError);
  EXPECT_TRUE(r.error().display().starts_with("Authentication token was not found.")) << r.error().display();
  auto listing = run(client_->get_workspaces(std::nullopt, std::nullopt));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), core::ApiError::Kind::AuthLoadError);
  EXPECT_TRUE(fake_->take_requests().empty());
}

TEST_F(ControlOps, CreatingAnOperationDoesNothingUntilAwaited) {
  {
    // The task is created and destroyed without being awaited; neither an authorization nor a
    // request follows, so an operation works only once it is awaited.
    auto task = client_->delete_workspace(uuid(ws_));
  }
  EXPECT_EQ(client_->authorizations, 0);
  EXPECT_TRUE(fake_->take_requests().empty());
  // The client still works after the abandoned task.
  EXPECT_TRUE(run(client_->get_workspace(uuid(ws_))));
}

// A 401 names the method in use after the failure; other statuses keep URL and body; decoding failures are
// transport errors; a 429 is retried by the transport only.
TEST_F(ControlOps, ErrorTable) {
  const std::string path = "/api/v1/workspace/" + ws_;
  const std::string url = fake_->base_url() + path;
  struct Case {
    std::optional<auth::AuthMethod> method;
    std::string text;
  };
  for (const auto& [method, text] : std::vector<Case>{
           {std::nullopt, "Unknown"},
           {auth::AuthMethod::AccessTokenOnly, "Access token without refresh token"},
           {auth::AuthMethod::EnvironmentToken, "Environment variable (KAVELO_CLOUD_ACCESS_TOKEN)"},
           {auth::AuthMethod::ServiceAccount, "Service Account"},
           {auth::AuthMethod::TokenPair, "Access token"},
       }) {
    // For each method the client reports, a 401 becomes a StatusError whose body names that
    // method, or Unknown when none is set; the server's own body is dropped.
    client_->method = method;
    fake_->script("GET", path, 401, R"({"message":"expired"})");
    auto r = run(client_->get_workspace(uuid(ws_)));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), core::ApiError::Kind::StatusError);
    const auto& s = r.error().get<core::ApiError::Kind::StatusError>();
    EXPECT_EQ(s.status, 401);
    // url is the fake's base URL followed by the path, not the path alone.
    EXPECT_EQ(s.url, url);
    EXPECT_EQ(s.body, "Authentication method " + text + " failed.");
  }

  // Statuses other than 401 keep the server's body as given.
  fake_->script("GET", path, 500, "database on fire");
  auto r500 = run(client_->get_workspace(uuid(ws_)));
  ASSERT_FALSE(r500);
  ASSERT_EQ(r500.error().kind(), core::ApiError::Kind::StatusError);
  EXPECT_EQ(r500.error().get<core::ApiError::Kind::StatusError>().status, 500);
  EXPECT_EQ(r500.error().get<core::ApiError::Kind::StatusError>().body, "database on fire");

  auto r404 = run(client_->get_workspace(uuid("00000000-0000-4000-8000-000000000000")));
  ASSERT_FALSE(r404);
  ASSERT_EQ(r404.error().kind(), core::ApiError::Kind::StatusError);
  EXPECT_EQ(r404.error().get<core::ApiError::Kind::StatusError>().status, 404);
  // This body comes from the fake's own route, not from a script.
  EXPECT_NE(r404.error().get<core::ApiError::Kind::StatusError>().body.find("not found"), std::string::npos);

  // A 200 whose JSON lacks the rest of the workspace fields fails decoding as an HttpError, not a
  // StatusError.
  fake_->script("GET", path, 200, R"({"id":")" + ws_ + R"("})");
  auto bad = run(client_->get_workspace(uuid(ws_)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::ApiError::Kind::HttpError);

  // Trailing text after a valid JSON value also fails decoding.
  fake_->script("GET", path, 200, R"({"id":1} x)");
  auto trailing = run(client_->get_workspace(uuid(ws_)));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), core::ApiError::Kind::HttpError);
  fake_->take_requests();

  // The transport retries both 429 answers; the third request succeeds, and the operation sees
  // only that success.
  fake_->script("GET", path, 429, "slow down", 2);
  EXPECT_TRUE(run(client_->get_workspace(uuid(ws_))));
  EXPECT_EQ(fake_->take_requests().size(), 3u);
  // Nine operations ran earlier in this test, five in the loop and four after it, and this one
  // adds a tenth; its three attempts count once, so authorization happens per operation.
  EXPECT_EQ(client_->authorizations, 9 + 1);  // once per operation, never per attempt
}

// A request that never gets an answer (after the transport's retries) is a middleware error.
TEST(ControlOpsUndelivered, ConnectionRefusedIsAMiddlewareError) {
  // Nothing answers at this address, so every attempt fails before any status arrives.
  TestControlClient client("http://127.0.0.1:1");
  auto r = run(client.get_organization(uuid("00000000-0000-4000-8000-000000000000")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ApiError::Kind::MiddlewareError);
  auto listing = run(client.get_workspaces(std::nullopt, std::nullopt));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), core::ApiError::Kind::MiddlewareError);
}

TEST_F(ControlOps, DeleteWorkspaceJudgesItsOwnAnswer) {
  const std::string path = "/api/v1/workspace/" + ws_;
  auto del = [&] { return run(client_->delete_workspace(uuid(ws_))); };

  // A 204 yields success with no stack record.
  fake_->script("DELETE", path, 204);
  auto none = del();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Any status outside 400-599 but 204 carries the record, a 3xx (without a location to follow) and a 6xx too.
  for (int status : {200, 300, 399, 600}) {
    // The body is decoded as a stack record for any status outside 400 to 599 other than 204.
    fake_->script("DELETE", path, status, R"({"stack_name":"s","url":"https://x"})");
    auto stack = del();
    ASSERT_TRUE(stack) << status << ": " << stack.error().display();
    ASSERT_TRUE(stack->has_value());
    EXPECT_EQ((*stack)->stack_name, "s");
    EXPECT_EQ((*stack)->url, "https://x");
  }

  // No record to read: the decoding error, whatever the status.
  for (int status : {200, 304, 399, 600}) {
    // An empty body at these statuses is the decode error, not a lack of record.
    fake_->script("DELETE", path, status, "");
    auto empty = del();
    ASSERT_FALSE(empty) << status;
    EXPECT_EQ(empty.error().kind(), core::ApiError::Kind::HttpError) << status;
    EXPECT_NE(empty.error().display().find("error decoding response body"), std::string::npos)
        << empty.error().display();
  }

  for (int status : {404, 500}) {
    // For 404 and 500 the error is an HttpError whose text leaves out the server's body, unlike
    // get_workspace, whose StatusError keeps it.
    fake_->script("DELETE", path, status, "secret body text");
    auto failed = del();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), core::ApiError::Kind::HttpError) << status;
    EXPECT_EQ(failed.error().display().find("secret body text"), std::string::npos);
  }

  // A 401 still gets the method-specific StatusError, here naming the service-account method.
  client_->method = auth::AuthMethod::ServiceAccount;
  fake_->script("DELETE", path, 401, "no");
  auto unauthorized = del();
  ASSERT_FALSE(unauthorized);
  ASSERT_EQ(unauthorized.error().kind(), core::ApiError::Kind::StatusError);
  EXPECT_EQ(unauthorized.error().get<core::ApiError::Kind::StatusError>().status, 401);
  EXPECT_NE(unauthorized.error().display().find("Authentication method Service Account failed"), std::string::npos);

  // The real route: a plain workspace leaves no stack behind.
  auto gone = del();
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_FALSE(gone->has_value());
}

TEST_F(ControlOps, ClusterDefaultsNullEmptyAndMissing) {
  const std::string path = "/api/v1/workspace/" + ws_ + "/cluster-defaults";
  auto get = [&] { return run(client_->get_cluster_defaults(uuid(ws_))); };
  auto none = get();  // the fake holds none for a new workspace and answers null
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(none->has_value());

  // Whitespace of any kind around null is still read as no defaults.
  fake_->script("GET", path, 200, " \n null \t\r\n");
  auto framed = get();
  ASSERT_TRUE(framed);
  EXPECT_FALSE(framed->has_value());

  // A token after null fails decoding, so only a body that is exactly null, give or take
  // whitespace, means no defaults.
  fake_->script("GET", path, 200, "null x");
  auto trailing = get();
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), core::ApiError::Kind::HttpError);

  // An empty or blank body is a decode error, not a lack of defaults.
  for (std::string body : {"", "  "}) {
    fake_->script("GET", path, 200, body);
    auto empty = get();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), core::ApiError::Kind::HttpError);
  }

  // A 404 here keeps the server's body in a StatusError, unlike delete_workspace.
  fake_->script("GET", path, 404, "no such workspace");
  auto missing = get();
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), core::ApiError::Kind::StatusError);
  EXPECT_EQ(missing.error().get<core::ApiError::Kind::StatusError>().body, "no such workspace");

  // A record without storage and without big still decodes; the missing keys become empty
  // optionals.
  fake_->script("GET", path, 200, R"({"instance_specs":{"instance_type":{"standard":"m"}},"cluster_size":3})");
  auto record = get();
  ASSERT_TRUE(record) << record.error().display();
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->cluster_size, 3);
  EXPECT_FALSE((*record)->storage.has_value());
}

// The lookup reads "result" beside the flat query and state-timing keys; the listing keeps only the queries.
TEST_F(ControlOps, QueryLookupAndListing) {
  auto q = fake_->call("add_query", nlohmann::json::array({ws_}));
  const std::string id = q["id"];
  auto none = run(client_->get_query(uuid(ws_), uuid(id)));
  ASSERT_TRUE(none) << none.error().display();
  // A query with no observations yet has no result.
  EXPECT_FALSE(none->result.has_value());

  // Recording a failure gives the query a result holding the error text and sets its status to
  // Failed; get_query reads both back.
  ASSERT_TRUE(run(client_->observe_query_failed(uuid(ws_), uuid(id), {at(kMay1Noon, 0), "disk full"})));
  auto failed = run(client_->get_query(uuid(ws_), uuid(id)));
  ASSERT_TRUE(failed) << failed.error().display();
  ASSERT_TRUE(failed->result.has_value());
  EXPECT_EQ(failed->result->errors, std::vector<std::string>{"disk full"});
  EXPECT_EQ(failed->query.status_code, models::QueryStatusCodeModel::Failed);

  fake_->call("add_query", nlohmann::json::array({ws_}));
  auto listed = run(client_->get_queries(uuid(ws_), {}));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  // The listing holds both queries, with the one added first at the front.
  EXPECT_EQ(listed->front().id.to_string(), id);
}

// The walker reads every page the envelope announces, authenticates once, and never returns a partial list.
TEST_F(ControlOps, WalkerReadsAllPages) {
  fake_->reset(false);
  // With max_page_size 2 the fake splits listings into pages of two.
  fake_->config({{"max_page_size", 2}});
  struct Case {
    int organizations;
    int requests;
  };
  int added = 0;
  // Each case pairs a total with its page count, the total halved and rounded up but never below
  // one request: 0 and 1 need 1, 6 needs 3, 24 needs 12. added keeps the organizations from
  // earlier cases, so each case adds only the difference.
  for (auto [organizations, requests] : std::vector<Case>{{0, 1}, {1, 1}, {6, 3}, {24, 12}}) {
    SCOPED_TRACE(organizations);
    for (; added < organizations; ++added)
      fake_->call("add_organization", nlohmann::json::array({fmt::format("org{:02}", added)}));
    fake_->take_requests();
    client_->authorizations = 0;
    auto listed = run(client_->get_organizations(std::nullopt));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), static_cast<size_t>(organizations));
    // Names come back across all pages in the order they were added.
    for (int i = 0; i < organizations; ++i) EXPECT_EQ((*listed)[i].name, fmt::format("org{:02}", i));
    auto reqs = fake_->take_requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(requests));
    // Every page request repeats limit=1000&offset=0; only page changes.
    for (int i = 0; i < requests; ++i)
      EXPECT_EQ(reqs[i].request_line,
                fmt::format("GET /api/v1/organization?page={}&limit=1000&offset=0 HTTP/1.1", i + 1));
    // Authorization happens once per listing, however many pages it reads.
    EXPECT_EQ(client_->authorizations, 1);
  }

  // A failing page 2 fails the whole listing; nothing of page 1 comes back.
  fake_->script("GET", "/api/v1/organization", 200,
                R"({"pagination":{"page":1,"limit":2,"amount":1,"total_pages":3,"total_count":5},"result":[)" +
                    fake_->call("add_organization", nlohmann::json::array({"one"})).dump() + "]}");
  fake_->take_requests();
  // The first envelope announces 3 pages and the second answer is a 500, so the walk stops after 2
  // requests and returns only the error.
  fake_->script_regex("GET", "/api/v1/organization", 500, "page two broke");
  // The first script answers page 1; the regex one (queued behind it) answers page 2.
  auto failed = run(client_->get_organizations(std::nullopt));
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().kind(), core::ApiError::Kind::StatusError);
  EXPECT_EQ(failed.error().get<core::ApiError::Kind::StatusError>().body, "page two broke");
  EXPECT_EQ(fake_->take_requests().size(), 2u);

  // A 401 on a later page is no reason to authenticate again.
  client_->authorizations = 0;
  // The empty first page announces 2 pages; the 401 on the second fails the listing, and
  // authorizations stays at 1.
  fake_->script("GET", "/api/v1/organization", 200,
                R"({"pagination":{"page":1,"limit":2,"amount":0,"total_pages":2,"total_count":0},"result":[]})");
  fake_->script_regex("GET", "/api/v1/organization", 401, "");
  auto unauthorized = run(client_->get_organizations(std::nullopt));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().get<core::ApiError::Kind::StatusError>().status, 401);
  EXPECT_EQ(client_->authorizations, 1);
}

TEST_F(ControlOps, WalkerRefusesToCutAListingShort) {
  // kMaxPages is the default page limit; set_max_pages lowers it below.
  EXPECT_EQ(RestOperations::kMaxPages, 10'000);
  fake_->reset(false);
  fake_->config({{"max_page_size", 1}});
  for (int i = 0; i < 4; ++i) fake_->call("add_organization", nlohmann::json::array({fmt::format("o{}", i)}));
  fake_->take_requests();
  // Four organizations at one per page make 4 pages; with a limit of 3 the walk fails with Other
  // after three requests instead of returning three, and a limit of 4 lets it finish.
  client_->set_max_pages(3);
  auto r = run(client_->get_organizations(std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ApiError::Kind::Other);
  EXPECT_EQ(r.error().display(), "Listing stopped: the server reports 4 pages, more than the limit of 3 pages");
  EXPECT_EQ(fake_->take_requests().size(), 3u);
  client_->set_max_pages(4);
  auto all = run(client_->get_organizations(std::nullopt));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

TEST_F(ControlOps, ObservationTimestampsAndEscapes) {
  auto q = fake_->call("add_query", nlohmann::json::array({ws_}));
  const Uuid id = uuid(q["id"]);
  struct Case {
    uint32_t nanos;
    std::string text;
  };
  for (const auto& [nanos, text] : std::vector<Case>{{0, "2024-05-01T12:00:00Z"},
                                                     {500'000'000, "2024-05-01T12:00:00.500Z"},
                                                     {1'500'000, "2024-05-01T12:00:00.001500Z"},
                                                     {1'000, "2024-05-01T12:00:00.000001Z"},
                                                     {1, "2024-05-01T12:00:00.000000001Z"},
                                                     {123'456'789, "2024-05-01T12:00:00.123456789Z"}}) {
    // Zero nanoseconds leave out the fraction; otherwise it takes 3, 6 or 9 digits, the fewest
    // that hold it exactly: 500'000'000 gives 500, 1'500'000 gives 001500, and 1 needs all nine.
    ASSERT_TRUE(run(client_->observe_query_started(uuid(ws_), id, at(kMay1Noon, nanos))));
    EXPECT_EQ(only_request().body, R"({"timestamp":")" + text + R"("})");
  }

  // The unset plan and metrics go out as null, and is_final is sent as set.
  QueryUpdateArgs bare;
  bare.timestamp = at(kMay1Noon, 0);
  bare.is_final = true;
  ASSERT_TRUE(run(client_->observe_query_update(uuid(ws_), id, std::move(bare))));
  EXPECT_EQ(only_request().body, R"({"timestamp":"2024-05-01T12:00:00Z","plan":null,"metrics":null,"is_final":true})");

  const std::string error = "say \"x\" \\ \n\t\b\f\r \x01\x1f \x7f caf\xc3\xa9";
  auto r = run(client_->observe_query_failed(uuid(ws_), id, {at(kMay1Noon, 0), error}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(only_request().body,
            "{\"timestamp\":\"2024-05-01T12:00:00Z\",\"error\":\"say \\\"x\\\" \\\\ \\n\\t\\b\\f\\r \\u0001\\u001f "
            "\x7f caf\xc3\xa9\"}");
  // The fake decodes it back to the very text.
  auto back = run(client_->get_query(uuid(ws_), id));
  ASSERT_TRUE(back);
  // The fake decodes the body back to the same string, so the escaping loses nothing.
  EXPECT_EQ(back->result->errors, std::vector<std::string>{error});
}

// Dropping a listing mid-walk abandons the page in flight and asks for no further page.
TEST_F(ControlOps, CancellingAListingStopsTheWalk) {
  // The first page announces 3 pages, and the regex script answers the next request, which is
  // still in flight when the test cancels.
  fake_->script("GET", "/api/v1/organization", 200,
                R"({"pagination":{"page":1,"limit":1,"amount":0,"total_pages":3,"total_count":0},"result":[]})");
  fake_->script_regex("GET", "/api/v1/organization", 200, "{}", 1, 10.0);
  auto pending = core::Pending<std::vector<OrganizationModel>>::start(client_->get_organizations(std::nullopt));
  size_t seen = 0;
  // Polls the log for up to 200 rounds of 10 ms until the first and second page requests have both
  // arrived.
  for (int i = 0; i < 200 && seen < 2; ++i) {
    seen += fake_->take_requests().size();
    if (seen < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(seen, 2u);
  // After cancel the test waits at most three seconds, and the result holds no listing.
  pending.cancel();
  ASSERT_TRUE(pending.wait_for(std::chrono::seconds(3)));
  EXPECT_FALSE(pending.take().has_value());
  // After a further pause, no request for a third page shows up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fake_->take_requests().empty());
}

// One client, many threads, many operations at once: every answer is right and nothing races.
TEST_F(ControlOps, ConcurrentOperationsOnOneClient) {
  // Each of the 8 threads runs 10 rounds and creates one token per round, so the workspace ends
  // with 80 tokens.
  constexpr int kThreads = 8, kRounds = 10;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto ws = run(client_->get_workspace(uuid(ws_)));
        auto token =
            run(client_->create_workspace_token(uuid(ws_), WorkSpaceTokenBodyArgs{fmt::format("t{}-{}", t, i), {}}));
        auto listed = run(client_->get_workspaces(std::nullopt, uuid(org_)));
        // Any failed or wrong answer in any thread counts; listed must hold exactly the
        // organization's one workspace.
        if (!ws || ws->name != "main" || !token || !listed || listed->size() != 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto tokens = run(client_->get_workspace_tokens(uuid(ws_)));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), static_cast<size_t>(kThreads * kRounds));
}

// The control-plane client object itself: no credentials anywhere sends nothing; a token from the environment
// reaches every request, and a 401 names the method in use.
TEST(ControlPlaneEndToEnd, ClientObjectAgainstTheFake) {
  // This test owns its own fake, apart from the suite's shared one.
  ControlPlaneFake fake;
  std::map<std::string, std::string> env;
  auto make = [&] {
    ClientSettings s;
    s.api.base_url = fake.base_url();
    s.api.retry_delay = std::chrono::milliseconds(1);
    s.api.with_versions("0.4.2", "1.20.0");
    s.grpc_address = fake.base_url();
    s.idp = auth::Idp{fake.base_url()};
    // config_dir names a directory that does not exist, so no stored tokens are found.
    s.config_dir = [] { return std::expected<std::filesystem::path, std::string>("/nonexistent/kavelo_cloud"); };
    // env is copied when make runs, so a client sees only the variables set before it was made;
    // that is why the token is set before the second make.
    s.env.var = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.env.user_db_home = [] { return std::nullopt; };
    return std::make_unique<AutoRefreshApiControlPlaneClient>(std::move(s));
  };
  fake.take_requests();

  auto nobody = make();
  // With no environment token and no token files, the listing fails with AuthLoadError and sends
  // nothing.
  auto refused = run(nobody->get_organizations(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ApiError::Kind::AuthLoadError);
  EXPECT_TRUE(fake.take_requests().empty());

  const std::string token = testing::jwt_expiring_in(3600);
  env["KAVELO_CLOUD_ACCESS_TOKEN"] = token;
  auto client = make();
  auto orgs = run(client->get_organizations(std::nullopt));
  ASSERT_TRUE(orgs) << orgs.error().display();
  EXPECT_EQ(orgs->size(), 1u);
  auto user = run(client->get_logged_in_user());
  ASSERT_TRUE(user) << user.error().display();
  // Every request of both operations carried the environment token.
  for (const auto& req : fake.take_requests()) EXPECT_EQ(req.header("authorization"), std::vector{"Bearer " + token});

  // Limiting accepted_tokens to another value makes the fake answer 401; the body names the method
  // the client reports after the failure, or Unknown.
  fake.config({{"accepted_tokens", {"someone else"}}});
  auto rejected = run(client->get_workspaces(std::nullopt, std::nullopt));
  ASSERT_FALSE(rejected);
  ASSERT_EQ(rejected.error().kind(), core::ApiError::Kind::StatusError);
  auto method = client->get_auth_method();
  EXPECT_EQ(rejected.error().get<core::ApiError::Kind::StatusError>().body,
            fmt::format("Authentication method {} failed.", method ? auth::display(*method) : "Unknown"));

  // Many threads on the one client object: authentication state and operations shared without a race.
  fake.config({{"accepted_tokens", nullptr}});
  // Setting accepted_tokens to null lifts the restriction again.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto listed = run(client->get_workspaces(std::nullopt, std::nullopt));
        auto header = run(client->get_auth_header());
        // In every thread the header must stay the environment token, so sharing the client
        // neither changes nor loses it.
        if (!listed || listed->size() != 1 || !header || *header != "Bearer " + token) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace kavelo::control
