/*
 * Exercises AutoRefreshApiControlPlaneClient against scripted fakes: where it finds credentials
 * and in what order, the service-account password grant, refresh-token renewals that rewrite the
 * token files, the polled device login, and gRPC calls that carry the authorization. The fixture
 * builds fresh ClientSettings for each client, pointing the REST API and the identity provider at
 * one FakeRest, the config directory at a temporary tree, and environment lookups at the env_ map.
 * Printing and browser opening are captured into fixture fields. Each test first scripts the
 * fake's answers for a path, then drives the client with block_on_plain or with background Pending
 * calls, and finally inspects the recorded requests, the token files and the held auth method.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "auth_tokens_util.h"
#include "fake_process.h"
#include "kavelo/auth/expiry.h"
#include "kavelo/control/client.h"
#include "kavelo/control/control_grpc.h"
#include "kavelo/control/control_messages.h"
#include "kavelo/core/runtime.h"
#include "kavelo/net/trace.h"
#include "net_fake_rest.h"
#include "net_rest_support.h"

namespace kavelo::control {
namespace {

namespace fs = std::filesystem;
using kavelo::testing::FakeRest;
using kavelo::testing::jwt_expiring_in;
using nlohmann::json;
using namespace std::chrono_literals;

// Token endpoint used by the password, refresh-token and device-code grants alike; requests_to
// filters on it to count how many grants were actually sent.
constexpr const char* kTokenPath = "/realms/Kavelo/protocol/openid-connect/token";
// Device authorization endpoint that login() posts to before it starts polling the token endpoint.
constexpr const char* kDevicePath = "/realms/Kavelo/protocol/openid-connect/auth/device";
// Body answered for GET /api/v1/user/me, the check that authenticate runs; the tests only need it
// to be a successful user reply and never inspect its fields.
constexpr const char* kUserJson =
    R"({"id":"0b9a3c52-8f3e-4a34-9d7e-2f0c3f3f1a11","email":null,"first_name":null,"last_name":null,)"
    R"("avatar_url":null,"default_workspace_id":null,"newsletter_updates":false,"personal_emails":false})";

// Builds one scripted FakeRest answer with a status, a body and a JSON content-type header. The
// delay, in seconds, is added only when positive, so reply(400, x) carries no "delay" key, while
// reply(200, x, 0.3) holds the answer back 0.3 s so that a grant can be kept in flight.
json reply(int status, const std::string& body, double delay = 0) {
  json r = {{"status", status},
            {"body", body},
            {"headers", json::array({json::array({"content-type", "application/json"})})}};
  if (delay > 0) r["delay"] = delay;
  return r;
}
// The success shape of a refresh or device grant, carrying both tokens; the delay is passed
// through to reply so tests can overlap a slow grant with other calls.
json tokens_reply(const std::string& access, const std::string& refresh, double delay = 0) {
  return reply(200, json{{"access_token", access}, {"refresh_token", refresh}, {"token_type", "Bearer"}}.dump(), delay);
}

// Reads in binary mode so the token text compares byte for byte with what the client wrote.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Writes exactly the given text, with no trailing newline, truncating any existing file, so a
// stored token equals the string the test generated.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
// Masks with 0777 so only permission bits are compared (0600 for files, 0700 for the directory);
// file-type bits are dropped. The stat result is not checked, so a missing path reads as 0 from
// the zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Shared fixture: the fields below are captured by the lambdas in settings(), so tests change them
// before calling client() to shape the next client.
class ControlClient : public ::testing::Test {
 protected:
  // Every test gets its own temporary root. config_dir_ sits two levels below it, so a test can
  // make it impossible to create by putting a plain file at root_/config.
  void SetUp() override {
    root_ = kavelo::testing::make_temp_dir("kavelo-client");
    config_dir_ = root_ / "config" / "kavelo_cloud";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Built anew on each call. The env_ map and config_dir_ are copied into the lambdas, so changing
  // env_ after a client exists does not affect that client; grpc_address_ and total_timeout_ are
  // read here, so they too must be set before client().
  ClientSettings settings() {
    ClientSettings s;
    // The REST API and the identity provider share the FakeRest base URL, so grants and API calls
    // land in one request log.
    s.api.base_url = rest_.base_url();
    s.api.connect_timeout = 2000ms;
    s.api.total_timeout = total_timeout_;
    // A 1 ms retry delay keeps any retried request from slowing the tests.
    s.api.retry_delay = 1ms;
    // These versions are what the tests expect to see as x-client-version, x-kavelo-version and in
    // the user-agent of both REST and gRPC requests.
    s.api.with_versions("0.4.2", "1.20.0");
    // Falls back to the REST fake's URL until grpc_fake has stored the port of a real gRPC fake.
    s.grpc_address = grpc_address_.empty() ? rest_.base_url() : grpc_address_;
    s.version_headers = {{"0.4.2", "1.20.0"}};
    s.idp = auth::Idp{rest_.base_url()};
    // Returned as std::expected so a test can replace it with an unexpected value to model a
    // config directory that cannot be determined.
    s.config_dir = [dir = config_dir_] { return std::expected<fs::path, std::string>(dir); };
    s.env.var = [env = env_](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // No user-database home, so nothing beyond the injected config_dir can be used to find token
    // files.
    s.env.user_db_home = [] { return std::nullopt; };
    // Guarded by out_mutex_ because login output may be printed from another thread while a test
    // reads stdout_.
    s.login_io.print = [this](std::string_view text) {
      std::lock_guard lock(out_mutex_);
      stdout_ += text;
    };
    // Records every URL the client tries to open, then succeeds or, when browser_fails_ is set,
    // fails with "no browser" so the fallback message path runs.
    s.login_io.open_browser = [this](std::string url) -> asio::awaitable<std::expected<void, std::string>> {
      opened_.push_back(url);
      if (browser_fails_) co_return std::unexpected(std::string("no browser"));
      co_return std::expected<void, std::string>{};
    };
    // Scales the provider's second down to 100 ms: a device interval of 1 waits 100 ms per poll,
    // and slow_down's 5 s widening becomes 500 ms.
    s.login_io.second = 100ms;
    return s;
  }
  // A new client per call, so no held credentials or in-flight renewals carry over between uses.
  std::shared_ptr<AutoRefreshApiControlPlaneClient> client() {
    return std::make_shared<AutoRefreshApiControlPlaneClient>(settings());
  }
  // The recorded requests are JSON objects with "path", "body" and "headers"; this keeps the ones
  // sent to one path, in the order they arrived.
  std::vector<json> requests_to(const std::string& path) {
    std::vector<json> out;
    for (auto& r : rest_.requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Writes the pair under the file names the client reads from, creating the directory first.
  void write_pair(const fs::path& dir, const std::string& access, const std::string& refresh) {
    fs::create_directories(dir);
    write_file(dir / "cloud_access_token", access);
    write_file(dir / "cloud_refresh_token", refresh);
  }
  // Fails the test when the error is of another kind and then returns an empty string, so the
  // caller's comparison fails too instead of reading the wrong alternative.
  static std::string auth_error_text(const core::ApiError& e) {
    EXPECT_EQ(e.kind(), core::ApiError::Kind::AuthLoadError) << e.display();
    return e.kind() == core::ApiError::Kind::AuthLoadError ? e.get<core::ApiError::Kind::AuthLoadError>().text : "";
  }

  // The fake control-plane gRPC service answering from `script`; the clients of this test call it.
  std::unique_ptr<kavelo::testing::FakeProcess> grpc_fake(const std::string& script) {
    // The fake prints "PORT <n>" as its first line; substr(5) keeps what follows the prefix.
    // grpc_address_ is set only when a line was read, so a failed start leaves settings() on the
    // REST address.
    auto fake = std::make_unique<kavelo::testing::FakeProcess>(std::vector<std::string>{
        KAVELO_TEST_PYTHON, std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/control_plane_grpc.py", "--script", script});
    auto port = fake->line();
    EXPECT_TRUE(port && port->starts_with("PORT "));
    if (port) grpc_address_ = "http://127.0.0.1:" + port->substr(5);
    return fake;
  }

  // Scripted HTTP fake that also records every request it receives.
  FakeRest rest_;
  std::chrono::milliseconds total_timeout_ = 5000ms;  // also the longest wait for the token directory's lock
  fs::path root_, config_dir_;
  // Backs s.env.var; a name that is missing from the map reads as unset.
  std::map<std::string, std::string> env_;
  // Empty until grpc_fake or a test sets it; settings() then routes gRPC there.
  std::string grpc_address_;
  std::mutex out_mutex_;
  // Accumulates everything the client prints through login_io.print, for exact comparison.
  std::string stdout_;
  // URLs passed to open_browser, in call order.
  std::vector<std::string> opened_;
  // When true, open_browser fails so the client prints its manual-login instructions.
  bool browser_fails_ = false;
};

// Each case sets up some mix of override, environment and token files and checks which one
// supplies the header. An earlier source that is present but expired or invalid ends the lookup
// with its error rather than falling through to a later valid source.
TEST_F(ControlClient, CredentialSourcesInOrder) {
  const auto valid_override = jwt_expiring_in(3600, "override");
  const auto valid_env = jwt_expiring_in(3600, "env");
  const auto from_files = jwt_expiring_in(3600, "files");
  struct Case {
    const char* name;
    std::optional<std::string> override_token;
    std::map<std::string, std::string> env;
    bool files;
    std::optional<std::string> header;  // expected authorization, else the error
    std::string error;
  };
  // "only a client id" gets its header from the files: a client id without a secret does not start
  // the password grant.
  const Case cases[] = {
      {"override first",
       valid_override,
       {{"KAVELO_CLOUD_ACCESS_TOKEN", valid_env}},
       true,
       "Bearer " + valid_override,
       ""},
      {"expired override",
       jwt_expiring_in(5),
       {{"KAVELO_CLOUD_ACCESS_TOKEN", valid_env}},
       true,
       std::nullopt,
       "Access token without refresh is expired."},
      {"environment", std::nullopt, {{"KAVELO_CLOUD_ACCESS_TOKEN", valid_env}}, true, "Bearer " + valid_env, ""},
      {"expired environment",
       std::nullopt,
       {{"KAVELO_CLOUD_ACCESS_TOKEN", jwt_expiring_in(-1)}},
       true,
       std::nullopt,
       "The KAVELO_CLOUD_ACCESS_TOKEN environment variable authentication token has expired."},
      {"empty environment",
       std::nullopt,
       {{"KAVELO_CLOUD_ACCESS_TOKEN", ""}},
       true,
       std::nullopt,
       "The KAVELO_CLOUD_ACCESS_TOKEN environment variable authentication token is invalid with: No payload in "
       "token.."},
      {"only a client id", std::nullopt, {{"KAVELO_CLOUD_CLIENT_ID", "id"}}, true, "Bearer " + from_files, ""},
      {"token files", std::nullopt, {}, true, "Bearer " + from_files, ""},
      {"nothing", std::nullopt, {}, false, std::nullopt, "Authentication token was not found."},
  };
  // Every case resets env_, wipes the config directory and builds a new client, so nothing found
  // in one case can leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    fs::remove_all(config_dir_);
    // The file pair's access token lives an hour and its refresh token two hours, so reading the
    // files needs no renewal and sends no request.
    if (c.files) write_pair(config_dir_, from_files, jwt_expiring_in(7200));
    auto cl = client();
    cl->set_token_override(c.override_token);
    // block_on_plain runs the coroutine to completion on the calling thread and returns its
    // expected result.
    auto header = core::block_on_plain(cl->get_auth_header());
    if (c.header) {
      ASSERT_TRUE(header.has_value()) << header.error().display();
      EXPECT_EQ(*header, *c.header);
      // A successful lookup also stores the header in the API's auth cell; after a failure the
      // cell keeps its "PLACEHOLDER" value.
      EXPECT_EQ(cl->api().auth_cell()->get(), *c.header);
    } else {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(auth_error_text(header.error()), c.error);
      EXPECT_EQ(cl->api().auth_cell()->get(), "PLACEHOLDER");
    }
    EXPECT_EQ(cl->get_auth_method(), std::nullopt);  // found credentials are not held
  }
  // None of the sources needs the network: the override, the environment and the files are all
  // read locally.
  EXPECT_TRUE(rest_.requests().empty());
}

// The client id and secret from the environment buy an access token through the password grant
// sent to the identity provider.
TEST_F(ControlClient, ServiceAccountVariablesRunThePasswordGrant) {
  auto access = jwt_expiring_in(3600);
  // The grant's answer holds only an access token and expires_in, which is enough for a service
  // account.
  rest_.script("POST", kTokenPath,
               json::array({reply(200, json{{"access_token", access}, {"expires_in", 300}}.dump())}));
  env_ = {{"KAVELO_CLOUD_CLIENT_ID", "robot"}, {"KAVELO_CLOUD_CLIENT_SECRET", "s&cr=t x"}};
  // Captures at Trace level so every span and event is available for the leak check at the end of
  // the test.
  trace::Capture capture(trace::Level::Trace);
  auto cl = client();
  auto header = core::block_on_plain(cl->get_auth_header());
  ASSERT_TRUE(header.has_value()) << header.error().display();
  EXPECT_EQ(*header, "Bearer " + access);
  auto grants = requests_to(kTokenPath);
  ASSERT_EQ(grants.size(), 1u);
  // The form body lists its fields alphabetically. The username is the client id with a
  // service-account suffix, and the secret is percent-encoded: "s&cr=t x" becomes "s%26cr%3Dt+x",
  // with '&' as %26, '=' as %3D and the space as '+'.
  EXPECT_EQ(grants[0]["body"],
            "client_id=NtuaopNcuia&grant_type=password&password=s%26cr%3Dt+x&username=robot%40serviceaccount.kavelo."
            "cloud");
  std::map<std::string, std::string> headers;
  // Header names are lower-cased before lookup because the recorded spelling of a name may differ
  // in case.
  for (auto& h : grants[0]["headers"]) {
    std::string name = h[0];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[name] = h[1];
  }
  EXPECT_EQ(headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(headers.count("authorization"), 0u);  // the identity provider gets no bearer token
  EXPECT_EQ(headers["x-client-version"], "0.4.2");
  EXPECT_EQ(headers["x-kavelo-version"], "1.20.0");
  EXPECT_EQ(headers["user-agent"], "kavelo-cloud/0.4.2");

  // A refused grant names the missing member, never the secret.
  rest_.script("POST", kTokenPath, json::array({reply(401, R"({"error":"invalid_grant"})")}));
  auto refused = core::block_on_plain(cl->get_auth_header());
  ASSERT_FALSE(refused.has_value());
  auto text = auth_error_text(refused.error());
  EXPECT_TRUE(text.starts_with("Error parsing access token JSON: missing field `access_token`")) << text;
  // The raw secret must not appear in the error's display text.
  EXPECT_EQ(refused.error().display().find("s&cr"), std::string::npos);
  // Neither the secret nor the token it bought shows in any span or event.
  auto traced = capture.text();
  EXPECT_NE(traced.find("http_request"), std::string::npos);
  // Checks the raw secret, its form-encoded spelling and the issued access token against the full
  // trace text.
  for (const std::string& secret : {std::string("s&cr"), std::string("s%26cr"), access})
    EXPECT_EQ(traced.find(secret), std::string::npos) << secret;
}

// An access token that expires in 5 s is inside the renewal margin, so the call renews it with the
// stored refresh token and writes the new pair back to the directory it read from.
TEST_F(ControlClient, RefreshRewritesTheFilesWhereTheyWereRead) {
  auto fresh_access = jwt_expiring_in(3600), fresh_refresh = jwt_expiring_in(7200);
  auto old_refresh = jwt_expiring_in(7200, "old");
  rest_.script("POST", kTokenPath, json::array({tokens_reply(fresh_access, fresh_refresh)}));
  write_pair(config_dir_, jwt_expiring_in(5), old_refresh);
  auto cl = client();
  auto header = core::block_on_plain(cl->get_auth_header());
  ASSERT_TRUE(header.has_value()) << header.error().display();
  EXPECT_EQ(*header, "Bearer " + fresh_access);
  auto grants = requests_to(kTokenPath);
  ASSERT_EQ(grants.size(), 1u);
  // The refresh grant's body carries the refresh token as it was read from the file.
  EXPECT_EQ(grants[0]["body"], "client_id=NtuaopNcuia&grant_type=refresh_token&refresh_token=" + old_refresh);
  EXPECT_EQ(read_file(config_dir_ / "cloud_access_token"), fresh_access);
  EXPECT_EQ(read_file(config_dir_ / "cloud_refresh_token"), fresh_refresh);
  // Renewed token files are written with mode 0600, readable only by their owner.
  EXPECT_EQ(mode_of(config_dir_ / "cloud_access_token"), 0600u);
  EXPECT_EQ(mode_of(config_dir_ / "cloud_refresh_token"), 0600u);

  // A pair read from the token-path override goes back there; the default login is left alone.
  auto other = root_ / "other";
  // A second pair, again within the renewal margin, placed outside the default directory.
  write_pair(other, jwt_expiring_in(1), old_refresh);
  auto second_access = jwt_expiring_in(3600, "second"), second_refresh = jwt_expiring_in(7200, "second");
  rest_.script("POST", kTokenPath, json::array({tokens_reply(second_access, second_refresh)}));
  auto cl2 = client();
  // The token-path override decides where the pair is read and also where its renewal is written.
  cl2->set_token_path_override(other);
  ASSERT_EQ(core::block_on_plain(cl2->get_auth_header()).value(), "Bearer " + second_access);
  EXPECT_EQ(read_file(other / "cloud_access_token"), second_access);
  EXPECT_EQ(read_file(other / "cloud_refresh_token"), second_refresh);
  // The default directory still holds the first test's renewed access token, so the second renewal
  // did not write there.
  EXPECT_EQ(read_file(config_dir_ / "cloud_access_token"), fresh_access);
}

// An expired refresh token fails before any request is made; a refresh grant that the provider
// refuses leaves the files and the auth cell unchanged.
TEST_F(ControlClient, RefreshFailures) {
  auto cl = client();
  write_pair(config_dir_, jwt_expiring_in(-5), jwt_expiring_in(-5));
  auto expired = core::block_on_plain(cl->get_auth_header());
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(auth_error_text(expired.error()), "The refresh token has expired.");
  EXPECT_TRUE(rest_.requests().empty());

  // An access token 2 s from expiry is inside the margin while its refresh token is still valid,
  // so a refresh grant is sent.
  auto old_access = jwt_expiring_in(2);
  write_pair(config_dir_, old_access, jwt_expiring_in(600));
  rest_.script("POST", kTokenPath, json::array({reply(400, R"({"error":"invalid_grant"})")}));
  auto refused = core::block_on_plain(cl->get_auth_header());
  ASSERT_FALSE(refused.has_value());
  // A 400 body without access_token is reported as a decoding error of the refresh answer.
  EXPECT_TRUE(auth_error_text(refused.error())
                  .starts_with("Error parsing refresh token JSON with: missing field "
                               "`access_token`"));
  EXPECT_EQ(read_file(config_dir_ / "cloud_access_token"), old_access);
  EXPECT_EQ(cl->api().auth_cell()->get(), "PLACEHOLDER");
}

// The grant is delayed by 0.3 s so the second call begins while the first renewal is still in
// flight. Both calls must then get the same new token from a single grant.
TEST_F(ControlClient, ConcurrentRenewalsOfOnePairSendOneGrant) {
  auto fresh_access = jwt_expiring_in(3600);
  rest_.script("POST", kTokenPath, json::array({tokens_reply(fresh_access, jwt_expiring_in(7200), 0.3)}));
  write_pair(config_dir_, jwt_expiring_in(5), jwt_expiring_in(7200));
  auto cl = client();
  // Pending::start runs the call in the background, so the two renewals overlap.
  auto a = core::Pending<std::string>::start(cl->get_auth_header());
  auto b = core::Pending<std::string>::start(cl->get_auth_header());
  a.wait();
  b.wait();
  EXPECT_EQ(a.take().value(), "Bearer " + fresh_access);
  EXPECT_EQ(b.take().value(), "Bearer " + fresh_access);
  EXPECT_EQ(requests_to(kTokenPath).size(), 1u);
}

// The device login prints its instructions, tries the browser, then polls the token endpoint at
// the given interval until the grant arrives. Three authorization_pending answers plus one success
// make four polls.
TEST_F(ControlClient, DeviceLoginPollsUntilTheGrant) {
  auto access = jwt_expiring_in(3600), refresh = jwt_expiring_in(7200);
  const std::string pending = R"({"error":"authorization_pending","error_description":"wait"})";
  rest_.script(
      "POST", kDevicePath,
      json::array({reply(200, R"({"device_code":"dev-1","user_code":"ABCD-EFGH",)"
                              R"("verification_uri_complete":"https://auth.example/device?user_code=ABCD-EFGH",)"
                              R"("verification_uri":"https://auth.example/device","expires_in":600,"interval":1})")}));
  rest_.script(
      "POST", kTokenPath,
      json::array({reply(400, pending), reply(400, pending), reply(400, pending), tokens_reply(access, refresh)}));
  browser_fails_ = true;
  auto cl = client();
  auto result = core::block_on_plain(cl->login());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto polls = requests_to(kTokenPath);
  // Each authorization_pending answer led to exactly one more poll, and the poll that got the
  // tokens was the last.
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(
      polls[0]["body"],
      "client_id=NtuaopNcuia&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  // The device request asks for the account audience with the client id.
  EXPECT_EQ(requests_to(kDevicePath).at(0)["body"], "audience=account&client_id=NtuaopNcuia");
  // Printed in order: the prompt, the URL and the user code, then the browser-failure hint because
  // browser_fails_ is set.
  EXPECT_EQ(stdout_,
            "Please complete the login process in your browser.\n"
            "If your browser did not open automatically, please go to the following URL:\n"
            "https://auth.example/device?user_code=ABCD-EFGH\n"
            "Your login code is: ABCD-EFGH\n"
            "No browser could be opened. You can visit the URL manually or consider using another authentication "
            "method.\n"
            "See https://docs.kavelo.cloud/cloud/service-accounts for more information.\n");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://auth.example/device?user_code=ABCD-EFGH"});
  EXPECT_EQ(read_file(config_dir_ / "cloud_access_token"), access);
  EXPECT_EQ(read_file(config_dir_ / "cloud_refresh_token"), refresh);
  // The token directory that login creates is private to its owner (mode 0700).
  EXPECT_EQ(mode_of(config_dir_), 0700u);
  // Unlike credentials found in files or the environment, a login's pair is held by the client.
  EXPECT_EQ(cl->get_auth_method(), auth::AuthMethod::TokenPair);
  EXPECT_EQ(core::block_on_plain(cl->get_auth_header()).value(), "Bearer " + access);
}

// Each scenario scripts a fresh device answer with a chosen expires_in, plus token answers, and
// times one login on a new client.
TEST_F(ControlClient, DeviceLoginFollowsTheProvidersErrors) {
  // Device answer with interval 1, which is 100 ms here, and the given lifetime in provider
  // seconds.
  auto device = [](int expires_in) {
    return json::array({reply(200, json{{"device_code", "d"},
                                        {"user_code", "U"},
                                        {"verification_uri_complete", "https://auth.example/d"},
                                        {"expires_in", expires_in},
                                        {"interval", 1}}
                                       .dump())});
  };
  // Resets the fake first, so scripts and recorded requests from earlier scenarios are gone. An
  // empty array of token replies leaves the token endpoint unscripted.
  auto timed = [&](json token_replies, int expires_in) {
    rest_.reset();
    rest_.script("POST", kDevicePath, device(expires_in));
    if (!token_replies.empty()) rest_.script("POST", kTokenPath, token_replies);
    auto started = std::chrono::steady_clock::now();
    auto r = core::block_on_plain(client()->login());
    return std::pair{std::move(r), std::chrono::steady_clock::now() - started};
  };
  auto tokens = tokens_reply(jwt_expiring_in(3600), jwt_expiring_in(7200));

  // slow_down widens the period by 5 s (here 5 × 100 ms) for every later poll.
  auto [slowed, slowed_time] = timed(json::array({reply(400, R"({"error":"slow_down"})"), tokens}), 600);
  ASSERT_TRUE(slowed.has_value()) << slowed.error().display();
  EXPECT_GE(slowed_time, 650ms);
  EXPECT_EQ(requests_to(kTokenPath).size(), 2u);

  // access_denied ends the login at the first poll, so the scripted tokens are never requested.
  auto [denied, denied_time_] = timed(json::array({reply(400, R"({"error":"access_denied"})"), tokens}), 600);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(auth_error_text(denied.error()), "Logging in was denied, Please try again");
  EXPECT_EQ(requests_to(kTokenPath).size(), 1u);

  // expired_token from the provider is reported as a timeout.
  auto [expired, expired_time_] = timed(json::array({reply(400, R"({"error":"expired_token"})")}), 600);
  EXPECT_EQ(auth_error_text(expired.error()), "Logging in has timed out, Please try again");

  // An interval of 0 still waits one of the provider's seconds between polls.
  rest_.reset();
  // expires_in is the largest 64-bit unsigned value and interval is 0. The login must neither
  // overflow its deadline nor poll without a pause, and it succeeds at the first poll.
  rest_.script("POST", kDevicePath,
               json::array({reply(200, R"({"device_code":"d","user_code":"U","verification_uri_complete":"https://x",)"
                                       R"("expires_in":18446744073709551615,"interval":0})")}));
  rest_.script("POST", kTokenPath, json::array({tokens}));
  ASSERT_TRUE(core::block_on_plain(client()->login()).has_value());
  EXPECT_EQ(requests_to(kTokenPath).size(), 1u);

  // With a lifetime of 0 the login times out before it sends any poll.
  auto [zero, zero_time_] = timed(json::array(), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(auth_error_text(zero.error()), "Logging in has timed out, Please try again");
  EXPECT_TRUE(requests_to(kTokenPath).empty());

  // Unreadable answers keep the poll going; a 200 without the pair is a decoding error and writes nothing.
  fs::remove_all(config_dir_);
  // A 502 with an HTML body does not stop the polling. The following 200 without a refresh token
  // is an HTTP decoding error, and nothing is written.
  auto [broken, broken_time_] = timed(json::array({reply(502, "<html>"), reply(200, R"({"access_token":"a"})")}), 600);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), core::ApiError::Kind::HttpError);
  EXPECT_FALSE(fs::exists(config_dir_ / "cloud_access_token"));

  rest_.reset();
  // A device answer without the interval field fails to decode before any prompt is printed.
  rest_.script("POST", kDevicePath,
               json::array({reply(200, R"({"device_code":"d","user_code":"U",)"
                                       R"("verification_uri_complete":"https://x","expires_in":5})")}));
  stdout_.clear();
  auto missing = core::block_on_plain(client()->login());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), core::ApiError::Kind::HttpError);
  EXPECT_NE(missing.error().display().find("missing field `interval`"), std::string::npos) << missing.error().display();
  EXPECT_EQ(stdout_, "");
}

// The first poll's answer is delayed by 1 s. Cancelling the login while that poll is in flight
// must leave no token files and no held credentials, even after the answer would have arrived.
TEST_F(ControlClient, AnAbandonedLoginWritesNothing) {
  rest_.script("POST", kDevicePath,
               json::array({reply(200, R"({"device_code":"d","user_code":"U","verification_uri_complete":"https://x",)"
                                       R"("expires_in":600,"interval":1})")}));
  rest_.script("POST", kTokenPath, json::array({tokens_reply(jwt_expiring_in(3600), jwt_expiring_in(7200), 1.0)}));
  auto cl = client();
  auto pending = core::Pending<void>::start(cl->login());
  // Waits up to 100 × 20 ms = 2 s for the first poll to reach the fake.
  for (int i = 0; i < 100 && requests_to(kTokenPath).empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(requests_to(kTokenPath).size(), 1u);  // the first poll is in flight
  pending.cancel();
  ASSERT_TRUE(pending.wait_for(5s));
  EXPECT_FALSE(pending.take().has_value());
  std::this_thread::sleep_for(1200ms);  // past the moment the answer would have come
  EXPECT_FALSE(fs::exists(config_dir_ / "cloud_access_token"));
  EXPECT_EQ(cl->get_auth_method(), std::nullopt);
}

// A plain file at root_/config keeps the token directory from being created. The login still
// succeeds, says the tokens could not be saved, and holds the pair in memory.
TEST_F(ControlClient, LoginThatCannotSaveStillSucceedsAndSaysSo) {
  write_file(root_ / "config", "a file where the directory should be");
  rest_.script("POST", kDevicePath,
               json::array({reply(200, R"({"device_code":"d","user_code":"U","verification_uri_complete":"https://x",)"
                                       R"("expires_in":60,"interval":1})")}));
  auto access = jwt_expiring_in(3600);
  rest_.script("POST", kTokenPath, json::array({tokens_reply(access, jwt_expiring_in(7200))}));
  auto cl = client();
  ASSERT_TRUE(core::block_on_plain(cl->login()).has_value());
  EXPECT_NE(stdout_.find("The login tokens could not be saved to " + config_dir_.string()), std::string::npos)
      << stdout_;
  EXPECT_EQ(core::block_on_plain(cl->get_auth_header()).value(), "Bearer " + access);
}

// authenticate(client id, secret, interactive) branches on its inputs: a one-sided pair is
// rejected, no credentials without interactive fails, stored files pass the user check, and an
// explicit pair runs the password grant.
TEST_F(ControlClient, AuthenticateBranches) {
  auto cl = client();
  // A client id without a secret is rejected as a ValueError-style PyErr before any request is
  // sent.
  auto one_sided = core::block_on_plain(cl->authenticate("id", std::nullopt, true));
  ASSERT_FALSE(one_sided.has_value());
  ASSERT_EQ(one_sided.error().kind(), core::ApiError::Kind::PyErr);
  EXPECT_EQ(one_sided.error().get<core::ApiError::Kind::PyErr>().text,
            "ValueError: Client Id and Secret must either both be set or none at all.");
  // A secret without a client id is rejected too, here with interactive off.
  EXPECT_FALSE(core::block_on_plain(cl->authenticate(std::nullopt, "secret", false)).has_value());
  EXPECT_TRUE(rest_.requests().empty());

  // Nothing in the environment or the files, and not interactive, so the lookup error is returned
  // without any request.
  auto none = core::block_on_plain(cl->authenticate(std::nullopt, std::nullopt, false));
  EXPECT_EQ(auth_error_text(none.error()), "Authentication token was not found.");
  EXPECT_TRUE(rest_.requests().empty());

  auto access = jwt_expiring_in(3600);
  write_pair(config_dir_, access, jwt_expiring_in(7200));
  rest_.script("GET", "/api/v1/user/me", json::array({reply(200, kUserJson)}));
  ASSERT_TRUE(core::block_on_plain(cl->authenticate(std::nullopt, std::nullopt, true)).has_value());
  auto user = requests_to("/api/v1/user/me");
  ASSERT_EQ(user.size(), 1u);
  // Counts the authorization headers so that a duplicated header would fail, not only a missing or
  // wrong one.
  int authorizations = 0;
  for (auto& h : user[0]["headers"])
    if (h[0] == "authorization") {
      ++authorizations;
      EXPECT_EQ(h[1], "Bearer " + access);
    }
  EXPECT_EQ(authorizations, 1);
  EXPECT_EQ(stdout_, "");
  // Removes the files so that the later branches cannot fall back to them.
  fs::remove_all(config_dir_);

  // A wrong secret fails with the grant's error and never falls back to the device login.
  rest_.reset();
  // The token endpoint rejects the secret; the error comes from decoding that answer.
  rest_.script("POST", kTokenPath, json::array({reply(401, R"({"error":"unauthorized_client"})")}));
  auto wrong = core::block_on_plain(cl->authenticate("robot", "wrong", true));
  EXPECT_TRUE(auth_error_text(wrong.error()).starts_with("Error parsing access token JSON:"));
  EXPECT_TRUE(requests_to(kDevicePath).empty());

  // Accepted credentials stay held when the check is refused.
  rest_.reset();
  // The password grant succeeds, but the user check below answers 403.
  rest_.script("POST", kTokenPath, json::array({reply(200, json{{"access_token", access}}.dump())}));
  rest_.script("GET", "/api/v1/user/me", json::array({reply(403, R"({"message":"no","errors":{}})")}));
  auto forbidden = core::block_on_plain(cl->authenticate("robot", "right", true));
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().kind(), core::ApiError::Kind::StatusError);
  // Although the check failed, the service-account credentials obtained by the grant remain held.
  EXPECT_EQ(cl->get_auth_method(), auth::AuthMethod::ServiceAccount);
  EXPECT_TRUE(requests_to(kDevicePath).empty());

  // Without usable credentials an interactive authenticate starts the device login.
  cl->clear_authentication();
  EXPECT_EQ(cl->get_auth_method(), std::nullopt);
  rest_.reset();
  // A device lifetime of 0 makes the started login time out right away, which proves the device
  // login was reached.
  rest_.script("POST", kDevicePath,
               json::array({reply(200, R"({"device_code":"d","user_code":"U",)"
                                       R"("verification_uri_complete":"https://x","expires_in":0,"interval":1})")}));
  auto interactive = core::block_on_plain(cl->authenticate(std::nullopt, std::nullopt, true));
  EXPECT_EQ(auth_error_text(interactive.error()), "Logging in has timed out, Please try again");
  EXPECT_EQ(requests_to(kDevicePath).size(), 1u);
}

// The held credentials of a service account whose sign-in token lives about 12 s: valid while the sign-in checks
// it, then within the 10 s renewal margin once `wait_past_margin` returns.
class ControlClientRenewals : public ControlClient {
 protected:
  // Scripts the sign-in and then `renewals` on the token endpoint; returns the signed-in client.
  std::shared_ptr<AutoRefreshApiControlPlaneClient> signed_in(json renewals) {
    // Twelve seconds of lifetime keeps the token outside the 10 s margin during the sign-in;
    // wait_past_margin then waits until it falls inside.
    signed_in_token_ = jwt_expiring_in(12);
    json replies = json::array({reply(200, json{{"access_token", signed_in_token_}}.dump())});
    for (auto& r : renewals) replies.push_back(r);
    rest_.script("POST", kTokenPath, replies);
    // The user check answers 403, so authenticate fails but keeps the service account held, as
    // AuthenticateBranches shows.
    rest_.script("GET", "/api/v1/user/me", json::array({reply(403, "{}")}));
    auto cl = client();
    (void)core::block_on_plain(cl->authenticate("robot", "secret", false));
    EXPECT_EQ(cl->get_auth_method(), auth::AuthMethod::ServiceAccount);
    EXPECT_EQ(requests_to(kTokenPath).size(), 1u);  // the sign-in's own check did not renew
    return cl;
  }
  // Polls every 50 ms for up to 300 × 50 ms = 15 s. A token that cannot be parsed reads as not yet
  // expired through value_or(false).
  bool wait_past_margin() {
    for (int i = 0; i < 300; ++i) {
      if (auth::is_token_expired_with_buffer(signed_in_token_).value_or(false)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Polls every 20 ms for up to 250 × 20 ms = 5 s until at least n grants have been recorded.
  bool wait_for_grants(size_t n) {
    for (int i = 0; i < 250 && requests_to(kTokenPath).size() < n; ++i) std::this_thread::sleep_for(20ms);
    return requests_to(kTokenPath).size() >= n;
  }
  std::string signed_in_token_;
};

// The password-grant answer shape: an access token only, with no refresh token.
json access_reply(const std::string& token, double delay = 0) {
  return reply(200, json{{"access_token", token}}.dump(), delay);
}

// The first renewal is delayed by 0.3 s so both calls see a token inside the margin at the same
// time.
TEST_F(ControlClientRenewals, ConcurrentRenewalsSendOneGrant) {
  auto renewed = jwt_expiring_in(3600);
  // A second grant, if one were sent, would hand out another token.
  auto cl = signed_in(json::array({access_reply(renewed, 0.3), access_reply(jwt_expiring_in(3600, "second"))}));
  ASSERT_TRUE(wait_past_margin());
  auto a = core::Pending<std::string>::start(cl->get_auth_header());
  auto b = core::Pending<std::string>::start(cl->get_auth_header());
  // Both background calls must finish within 10 s each before their values are read.
  ASSERT_TRUE(a.wait_for(10s) && b.wait_for(10s));
  EXPECT_EQ(a.take().value(), "Bearer " + renewed);
  EXPECT_EQ(b.take().value(), "Bearer " + renewed);
  EXPECT_EQ(requests_to(kTokenPath).size(), 2u);  // the sign-in and one renewal
}

// The renewal is delayed by 0.5 s; clearing while it is in flight must leave the client with
// nothing held once it finishes.
TEST_F(ControlClientRenewals, ClearedCredentialsAreNotBroughtBackByALateRenewal) {
  auto cl = signed_in(json::array({access_reply(jwt_expiring_in(3600), 0.5)}));
  ASSERT_TRUE(wait_past_margin());
  auto renewal = core::Pending<std::string>::start(cl->get_auth_header());
  // Two grants means the sign-in plus the renewal that is now waiting on its delayed answer.
  ASSERT_TRUE(wait_for_grants(2));  // the renewal is in flight
  cl->clear_authentication();
  ASSERT_TRUE(renewal.wait_for(10s));
  EXPECT_EQ(cl->get_auth_method(), std::nullopt);
}

// a's renewal of the held service account is delayed by 1 s, and b queues behind it. Clearing in
// between leaves b with nothing held, so it renews the expired pair from the token files with a
// third grant.
TEST_F(ControlClientRenewals, AWaiterWhoseCredentialsWereClearedFallsBackToTheFiles) {
  // The waiter finds nothing held and renews the pair in the token files: it must not wait for the renewal
  // lock a second time.
  auto old_refresh = jwt_expiring_in(7200, "old");
  // The file pair has an expired access token and a valid refresh token, so reading it forces a
  // refresh grant.
  write_pair(config_dir_, jwt_expiring_in(-5), old_refresh);
  auto fresh_access = jwt_expiring_in(3600, "fresh"), fresh_refresh = jwt_expiring_in(7200, "fresh");
  auto cl =
      signed_in(json::array({access_reply(jwt_expiring_in(3600), 1.0), tokens_reply(fresh_access, fresh_refresh)}));
  ASSERT_TRUE(wait_past_margin());
  auto a = core::Pending<std::string>::start(cl->get_auth_header());
  ASSERT_TRUE(wait_for_grants(2));
  auto b = core::Pending<std::string>::start(cl->get_auth_header());
  std::this_thread::sleep_for(200ms);  // b waits for a's renewal
  cl->clear_authentication();
  ASSERT_TRUE(a.wait_for(10s));
  // A b that never finishes is cancelled and the test fails instead of blocking.
  if (!b.wait_for(10s)) {
    b.cancel();
    new std::shared_ptr<AutoRefreshApiControlPlaneClient>(cl);  // the stuck call may still touch it
    FAIL() << "the waiting renewal never finished";
  }
  EXPECT_EQ(b.take().value(), "Bearer " + fresh_access);
  auto grants = requests_to(kTokenPath);
  ASSERT_EQ(grants.size(), 3u);
  // The third grant spends the refresh token from the files, not anything that was held.
  EXPECT_EQ(grants[2]["body"], "client_id=NtuaopNcuia&grant_type=refresh_token&refresh_token=" + old_refresh);
  EXPECT_EQ(read_file(config_dir_ / "cloud_access_token"), fresh_access);
  EXPECT_EQ(read_file(config_dir_ / "cloud_refresh_token"), fresh_refresh);
  // Later calls read the renewed files without renewing again.
  auto later = core::Pending<std::string>::start(cl->get_auth_header());
  ASSERT_TRUE(later.wait_for(10s));
  EXPECT_EQ(later.take().value(), "Bearer " + fresh_access);
}

// The token directory cannot be created, so every renewed pair stays only in memory. Each later
// call still renews with the refresh token from the previous pair and logs a warning each time.
TEST_F(ControlClient, APairThatCannotBeSavedKeepsRenewing) {
  write_file(root_ / "config", "a file where the directory should be");
  rest_.script("POST", kDevicePath,
               json::array({reply(200, R"({"device_code":"d","user_code":"U","verification_uri_complete":"https://x",)"
                                       R"("expires_in":60,"interval":1})")}));
  // Every access token is within the renewal margin, so each call renews with the refresh token before it.
  std::vector<std::pair<std::string, std::string>> pairs;
  json replies = json::array();
  // Pair i has an access token 5 s from expiry and subject i. The login takes pair 0, and calls 1
  // and 2 renew to pairs 1 and 2.
  for (int i = 0; i < 3; ++i) {
    auto subject = std::to_string(i);
    pairs.emplace_back(jwt_expiring_in(5, subject), jwt_expiring_in(7200, subject));
    replies.push_back(tokens_reply(pairs.back().first, pairs.back().second));
  }
  rest_.script("POST", kTokenPath, replies);
  // Only warnings and above are captured, enough to count the save-failure events.
  trace::Capture capture(trace::Level::Warn);
  auto cl = client();
  ASSERT_TRUE(core::block_on_plain(cl->login()).has_value());
  for (int i = 1; i < 3; ++i) {
    auto header = core::block_on_plain(cl->get_auth_header());
    ASSERT_TRUE(header.has_value()) << header.error().display();
    EXPECT_EQ(*header, "Bearer " + pairs[i].first);
    // For example, call 1 sends pairs[0].second and receives pairs[1].first.
    EXPECT_EQ(requests_to(kTokenPath).back()["body"],
              "client_id=NtuaopNcuia&grant_type=refresh_token&refresh_token=" + pairs[i - 1].second);
  }
  EXPECT_EQ(cl->get_auth_method(), auth::AuthMethod::TokenPair);
  int warnings = 0;
  // Counts only warnings with that exact message from the client_control_plane target; the two
  // renewals make two, while the login's own save failure is not counted here.
  for (const auto& e : capture.events("client_core::client_control_plane"))
    if (e.level == trace::Level::Warn && e.message == "Could not save the renewed tokens") ++warnings;
  EXPECT_EQ(warnings, 2);
}

// The first login gets a pair inside the margin, and its renewal is delayed by 1 s. A second login
// finishes while that renewal is in flight, and the renewal's late answer must not replace the
// second login's pair in the files or in memory.
TEST_F(ControlClient, ALateRenewalDoesNotOverwriteANewerLogin) {
  json device = reply(200, R"({"device_code":"d","user_code":"U","verification_uri_complete":"https://x",)"
                           R"("expires_in":60,"interval":1})");
  rest_.script("POST", kDevicePath, json::array({device, device}));
  auto stale_access = jwt_expiring_in(3600, "stale"), stale_refresh = jwt_expiring_in(7200, "stale");
  auto new_access = jwt_expiring_in(3600, "new"), new_refresh = jwt_expiring_in(7200, "new");
  rest_.script("POST", kTokenPath,
               json::array({tokens_reply(jwt_expiring_in(5), jwt_expiring_in(7200)),  // the first login
                            tokens_reply(stale_access, stale_refresh, 1.0),           // its slow renewal
                            tokens_reply(new_access, new_refresh)}));                 // the second login
  auto cl = client();
  ASSERT_TRUE(core::block_on_plain(cl->login()).has_value());
  auto renewal = core::Pending<std::string>::start(cl->get_auth_header());
  // Waits up to 5 s until the renewal's grant, the second request to the token endpoint, has been
  // sent.
  for (int i = 0; i < 250 && requests_to(kTokenPath).size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(requests_to(kTokenPath).size(), 2u);
  ASSERT_TRUE(core::block_on_plain(cl->login()).has_value());
  ASSERT_TRUE(renewal.wait_for(10s));
  EXPECT_EQ(read_file(config_dir_ / "cloud_access_token"), new_access);
  EXPECT_EQ(read_file(config_dir_ / "cloud_refresh_token"), new_refresh);
  EXPECT_EQ(core::block_on_plain(cl->get_auth_header()).value(), "Bearer " + new_access);
}

// Device answer with a 60-unit lifetime and interval 1, shared by the tests below.
json device_reply() {
  return reply(200, R"({"device_code":"d","user_code":"U","verification_uri_complete":"https://x",)"
                    R"("expires_in":60,"interval":1})");
}

// Another process renewing the stored pair holds the token directory's lock. A renewal here waits for it and takes
// the pair it stored instead of spending the refresh token a second time.
TEST_F(ControlClient, ARenewalWaitsForAnotherProcessAndTakesItsPair) {
  // Expired access token with a still-valid refresh token. The 400 scripted below would make a
  // wrongly sent grant fail, and the test expects none to be sent.
  write_pair(config_dir_, jwt_expiring_in(-5), jwt_expiring_in(7200, "spent"));
  rest_.script("POST", kTokenPath, json::array({reply(400, R"({"error":"invalid_grant"})")}));
  // Holds the token directory's lock as another process would, until release().
  kavelo::testing::TokenDirHolder other(config_dir_);
  auto cl = client();
  auto header = core::Pending<std::string>::start(cl->get_auth_header());
  // The renewal is blocked waiting for the lock, so no header arrives within 300 ms.
  EXPECT_FALSE(header.wait_for(300ms));
  auto access = jwt_expiring_in(3600, "other"), refresh = jwt_expiring_in(7200, "other");
  // The pair the "other process" stored before it releases the lock; the waiting renewal reads it
  // instead of sending a grant.
  write_pair(config_dir_, access, refresh);
  other.release();
  ASSERT_TRUE(header.wait_for(5s));
  EXPECT_EQ(header.take().value(), "Bearer " + access);
  EXPECT_TRUE(requests_to(kTokenPath).empty());
  EXPECT_EQ(read_file(config_dir_ / "cloud_refresh_token"), refresh);
}

// A login's pair is held and kept in the token files; another process that renewed the stored pair has spent its
// refresh token. The held pair's renewal takes the stored one.
TEST_F(ControlClient, AHeldPairTakesThePairAnotherProcessStored) {
  // The login's pair has an access token inside the margin, and its refresh token is then treated
  // as spent by the provider.
  rest_.script("POST", kDevicePath, json::array({device_reply()}));
  rest_.script("POST", kTokenPath,
               json::array({tokens_reply(jwt_expiring_in(5), jwt_expiring_in(7200, "spent")),
                            reply(400, R"({"error":"invalid_grant"})")}));
  auto cl = client();
  ASSERT_TRUE(core::block_on_plain(cl->login()).has_value());
  auto access = jwt_expiring_in(3600, "other"), refresh = jwt_expiring_in(7200, "other");
  // Another process stores a newer pair in the token files after the login.
  write_pair(config_dir_, access, refresh);
  auto header = core::block_on_plain(cl->get_auth_header());
  ASSERT_TRUE(header.has_value()) << header.error().display();
  EXPECT_EQ(*header, "Bearer " + access);
  // The renewal found the stored pair and sent no refresh grant, so the invalid_grant answer is
  // never requested.
  EXPECT_EQ(requests_to(kTokenPath).size(), 1u);  // the login's poll only
  // Held from now on.
  fs::remove_all(config_dir_);
  EXPECT_EQ(core::block_on_plain(cl->get_auth_header()).value(), "Bearer " + access);
  EXPECT_EQ(cl->get_auth_method(), auth::AuthMethod::TokenPair);
}

// Token directories whose lock cannot be had are renewed as before, without it.
enum class Unlockable { HeldPastTheWait, GoneBeforeTheHeldPairRenews };

// Parameterized over the two ways the token directory's lock cannot be taken.
class ControlClientUnlockable : public ControlClient, public ::testing::WithParamInterface<Unlockable> {};

TEST_P(ControlClientUnlockable, RenewsWithoutTheLock) {
  // The lock wait is bounded by total_timeout_, so 300 ms keeps the HeldPastTheWait case short.
  total_timeout_ = 300ms;
  auto old_refresh = jwt_expiring_in(7200, "old");
  auto access = jwt_expiring_in(3600, "new"), refresh = jwt_expiring_in(7200, "new");
  std::optional<kavelo::testing::TokenDirHolder> other;
  auto cl = client();
  // Held case: an expired file pair and a holder that is never released. Gone case: a login whose
  // access token is inside the margin, after which its directory is deleted.
  if (GetParam() == Unlockable::HeldPastTheWait) {
    write_pair(config_dir_, jwt_expiring_in(-5), old_refresh);
    other.emplace(config_dir_);
    rest_.script("POST", kTokenPath, json::array({tokens_reply(access, refresh)}));
  } else {
    rest_.script("POST", kDevicePath, json::array({device_reply()}));
    rest_.script("POST", kTokenPath,
                 json::array({tokens_reply(jwt_expiring_in(5), old_refresh), tokens_reply(access, refresh)}));
    ASSERT_TRUE(core::block_on_plain(cl->login()).has_value());
    fs::remove_all(config_dir_);
  }
  auto start = std::chrono::steady_clock::now();
  auto header = core::block_on_plain(cl->get_auth_header());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(header.has_value()) << header.error().display();
  EXPECT_EQ(*header, "Bearer " + access);
  // Both cases spend old_refresh in one refresh grant, and the new pair is written to the token
  // files, recreating them in the Gone case.
  EXPECT_EQ(requests_to(kTokenPath).back()["body"],
            "client_id=NtuaopNcuia&grant_type=refresh_token&refresh_token=" + old_refresh);
  EXPECT_EQ(read_file(config_dir_ / "cloud_access_token"), access);
  EXPECT_EQ(read_file(config_dir_ / "cloud_refresh_token"), refresh);
  EXPECT_LT(took, 3s);
  // Only the held case has to sit out the full lock wait before it renews.
  if (GetParam() == Unlockable::HeldPastTheWait) EXPECT_GE(took, total_timeout_);
}

// Names the instances after the enum values so each case shows up readably in the test output.
INSTANTIATE_TEST_SUITE_P(TokenDirectories, ControlClientUnlockable,
                         ::testing::Values(Unlockable::HeldPastTheWait, Unlockable::GoneBeforeTheHeldPairRenews),
                         [](const auto& info) {
                           return info.param == Unlockable::HeldPastTheWait ? "HeldPastTheWait"
                                                                            : "GoneBeforeTheHeldPairRenews";
                         });

// A renewed pair that cannot be stored is told through the warning hook, once, with the directory and the reason.
enum class RenewalTarget { Writable, UnderAFile, Undetermined };

// Parameterized over where a renewed pair would be saved.
class ControlClientRenewalWarning : public ControlClient, public ::testing::WithParamInterface<RenewalTarget> {};

// The warning hook must receive one line that names the directory and the reason, or none at all
// when the save succeeds.
TEST_P(ControlClientRenewalWarning, NamesTheDirectoryAndTheReason) {
  auto s = settings();
  std::vector<std::string> warned;
  // The hook may run on another thread, so it appends under out_mutex_, which the test also takes
  // before reading warned.
  s.warn = [&](std::string_view line) {
    std::lock_guard lock(out_mutex_);
    warned.emplace_back(line);
  };
  // Left empty for Writable, since a successful save warns nothing.
  std::vector<std::string> expected;
  if (GetParam() == RenewalTarget::UnderAFile) {
    // A file where the config directory's parent should be makes the save fail with "Not a
    // directory".
    write_file(root_ / "config", "a file where the directory should be");
    expected = {"the renewed tokens could not be saved to " + config_dir_.string() + ": Not a directory"};
  } else if (GetParam() == RenewalTarget::Undetermined) {
    // The config directory lookup itself fails, so the warning carries that reason and no path.
    s.config_dir = [] { return std::expected<fs::path, std::string>(std::unexpected("no home directory")); };
    expected = {"the renewed tokens could not be saved: no home directory"};
  }
  // The login's access token is within the renewal margin: the next call renews it.
  auto access = jwt_expiring_in(3600, "new");
  rest_.script("POST", kDevicePath, json::array({device_reply()}));
  // The login's access token is 5 s from expiry, so the next get_auth_header call renews it and
  // tries to save the result.
  rest_.script("POST", kTokenPath,
               json::array({tokens_reply(jwt_expiring_in(5), jwt_expiring_in(7200)),
                            tokens_reply(access, jwt_expiring_in(7200, "new"))}));
  auto cl = std::make_shared<AutoRefreshApiControlPlaneClient>(std::move(s));
  ASSERT_TRUE(core::block_on_plain(cl->login()).has_value());
  EXPECT_EQ(core::block_on_plain(cl->get_auth_header()).value(), "Bearer " + access);
  // Taken so that any late hook call cannot append while the comparison runs.
  std::lock_guard lock(out_mutex_);
  EXPECT_EQ(warned, expected);
}

INSTANTIATE_TEST_SUITE_P(TokenDirectories, ControlClientRenewalWarning,
                         ::testing::Values(RenewalTarget::Writable, RenewalTarget::UnderAFile,
                                           RenewalTarget::Undetermined),
                         [](const auto& info) {
                           // The switch covers every enum value; the final return only satisfies
                           // the compiler.
                           switch (info.param) {
                             case RenewalTarget::Writable:
                               return "Writable";
                             case RenewalTarget::UnderAFile:
                               return "UnderAFile";
                             case RenewalTarget::Undetermined:
                               return "Undetermined";
                           }
                           return "";
                         });

// A directory where the access-token file should be makes the pair unreadable, which is reported
// as not found rather than as an I/O error.
TEST_F(ControlClient, UnreadableTokenFilesAreNotFound) {
  fs::create_directories(config_dir_ / "cloud_access_token");
  write_file(config_dir_ / "cloud_refresh_token", jwt_expiring_in(7200));
  auto header = core::block_on_plain(client()->get_auth_header());
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(auth_error_text(header.error()), "Authentication token was not found.");
}

TEST_F(ControlClient, SubmitQueryOverGrpcCarriesTheAuthorization) {
  // The fake answers with the scripted bytes and then prints a JSON line describing the call it
  // received.
  auto fake = grpc_fake(R"([{"bytes_hex": "0a260a2430366137"}])");
  auto access = jwt_expiring_in(3600);
  // The token comes from the environment, the second source in the lookup order.
  env_ = {{"KAVELO_CLOUD_ACCESS_TOKEN", access}};
  auto cl = client();
  // The length is passed explicitly so the request is exactly these 43 bytes of binary protobuf.
  std::string request(
      "\x0a\x26\x0a\x24"
      "0b9a3c52-8f3e-4a34-9d7e-2f0c3f3f1a11"
      "\x1a\x01P",
      43);
  auto r = core::block_on_plain(cl->grpc_call(kSubmitQueryPath, request));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, std::string("\x0a\x26\x0a\x24"
                            "06a7",
                            8));
  // The fake's second output line records the call's metadata and body as hex.
  auto seen = json::parse(fake->line().value());
  // Collects every value of each metadata key, so a duplicated key would show up as a longer
  // vector.
  std::map<std::string, std::vector<std::string>> md;
  for (auto& kv : seen["metadata"]) md[kv[0]].push_back(kv[1]);
  EXPECT_EQ(md["authorization"], std::vector<std::string>{"Bearer " + access});
  EXPECT_EQ(md["x-client-version"], std::vector<std::string>{"0.4.2"});
  EXPECT_EQ(md["x-kavelo-version"], std::vector<std::string>{"1.20.0"});
  ASSERT_EQ(md["user-agent"].size(), 1u);
  // The gRPC library appends its own part to the user-agent after a space, so only the prefix is
  // fixed.
  EXPECT_TRUE(md["user-agent"][0].starts_with("kavelo-cloud/0.4.2 ")) << md["user-agent"][0];
  EXPECT_EQ(seen["body_hex"], "0a260a2430623961336335322d386633652d346133342d396437652d3266306333663366316131311a0150");

  // A token read with a line break is refused for that call, not fatal for the process.
  env_ = {{"KAVELO_CLOUD_ACCESS_TOKEN", access + "\n"}};
  auto broken = core::block_on_plain(client()->grpc_call(kSubmitQueryPath, request));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), core::ApiError::Kind::GRPCError);

  // A channel that cannot connect reports that the service was not ready.
  grpc_address_ = "http://127.0.0.1:" + std::to_string(kavelo::testing::closed_port());
  env_ = {{"KAVELO_CLOUD_ACCESS_TOKEN", access}};
  auto refused = core::block_on_plain(client()->grpc_call(kSubmitQueryPath, request));
  ASSERT_FALSE(refused.has_value());
  const auto& status = *refused.error().get<core::ApiError::Kind::GRPCError>();
  // The not-ready failure is reported with status code 2 and a "Service was not ready" prefix.
  EXPECT_EQ(status.code, 2);
  EXPECT_TRUE(status.message.starts_with("Service was not ready: ")) << status.message;

  // Without a token source, the call fails at the lookup before anything is sent.
  env_.clear();
  auto unauthenticated = core::block_on_plain(client()->grpc_call(kSubmitQueryPath, request));
  EXPECT_EQ(auth_error_text(unauthenticated.error()), "Authentication token was not found.");
}

// A control-plane answer whose field 1 has the wrong wire type fails the call; it is not skipped.
TEST_F(ControlClient, AMalformedGrpcAnswerFailsTheCall) {
  auto fake = grpc_fake(R"([{"bytes_hex": "0801"}])");
  env_ = {{"KAVELO_CLOUD_ACCESS_TOKEN", jwt_expiring_in(3600)}};
  auto cl = client();
  // Built with the generated message and sent through submit_query, which decodes the answer into
  // a typed response.
  cp::SubmitQueryRequest request;
  request.mutable_compute_id()->set_compute_id("0b9a3c52-8f3e-4a34-9d7e-2f0c3f3f1a11");
  auto r = core::block_on_plain(submit_query(*cl, request));
  ASSERT_FALSE(r.has_value());
  const auto& status = *r.error().get<core::ApiError::Kind::GRPCError>();
  // The decoding failure is reported as status 13, together with the field and the wire types
  // involved.
  EXPECT_EQ(status.code, 13);
  EXPECT_EQ(status.message,
            "failed to decode Protobuf message: SubmitQueryResponse.query_id: invalid wire type: Varint (expected "
            "LengthDelimited)");
}

TEST_F(ControlClient, RestAndGrpcShareOneAddress) {
  // The gRPC fake answers one call with an empty message.
  kavelo::testing::FakeProcess grpc_fake({KAVELO_TEST_PYTHON,
                                          std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/control_plane_grpc.py",
                                          "--script", R"([{"bytes_hex": ""}])"});
  auto grpc_port = grpc_fake.line().value().substr(5);
  // A front process listens on one port and forwards to both the REST fake and the gRPC fake;
  // PYTHONPATH lets Python find the fakes module.
  kavelo::testing::FakeProcess front(
      {KAVELO_TEST_PYTHON, "-m", "fakes.front", "--rest", std::to_string(rest_.port()), "--grpc", grpc_port},
      {std::string("PYTHONPATH=") + KAVELO_TEST_FAKES_DIR});
  // The front prints a JSON line whose "port" is the single address given to both clients.
  auto address = "http://127.0.0.1:" + std::to_string(json::parse(front.line().value()).at("port").get<int>());
  auto access = jwt_expiring_in(3600);
  write_pair(config_dir_, access, jwt_expiring_in(7200));
  rest_.script("GET", "/api/v1/user/me", json::array({reply(200, kUserJson)}));
  auto s = settings();
  s.api.base_url = address;
  s.grpc_address = address;
  AutoRefreshApiControlPlaneClient cl(s);
  // The user check reaches the REST fake through the front using the stored file pair.
  ASSERT_TRUE(core::block_on_plain(cl.authenticate(std::nullopt, std::nullopt, false)).has_value());
  auto r = core::block_on_plain(cl.grpc_call(kGetQueryResultPath, ""));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto seen = json::parse(grpc_fake.line().value());
  EXPECT_EQ(seen["method"], "GetQueryResult");
  // Exactly one user check arrived at the REST fake, so the front forwarded REST traffic
  // separately from the gRPC call.
  EXPECT_EQ(requests_to("/api/v1/user/me").size(), 1u);
}

}  // namespace
}  // namespace kavelo::control
