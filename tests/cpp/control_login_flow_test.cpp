// A whole sign-in life cycle against the fake identity provider: device login, then renewals that rotate
// the refresh token and rewrite the token files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "auth_tokens_util.h"
#include "fake_process.h"
#include "kavelo/auth/expiry.h"
#include "kavelo/control/client.h"
#include "kavelo/core/runtime.h"

namespace kavelo::control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// FakeIdp runs the Python identity-provider fake through FakeProcess and talks to it one JSON line
// at a time; replies are paired with commands by order alone.
class FakeIdp {
 public:
  FakeIdp()
      : process_({KAVELO_TEST_PYTHON, "-m", "fakes.identity_provider"},
                 {std::string("PYTHONPATH=") + KAVELO_TEST_FAKES_DIR}) {
    // The fake's first line reports its port; reading it before any command keeps later replies
    // paired with their commands.
    base_url = "http://127.0.0.1:" + std::to_string(json::parse(process_.line().value()).at("port").get<int>());
  }
  json call(json cmd) {
    process_.send(cmd.dump());
    return json::parse(process_.line().value());
  }
  // requests fetches every request the fake has seen and keeps those whose body contains grant; an
  // empty grant keeps them all.
  std::vector<json> requests(const std::string& grant = "") {
    std::vector<json> out;
    json all = call({{"op", "requests"}});
    for (auto& r : all["requests"])
      if (grant.empty() || r["body"].get<std::string>().find(grant) != std::string::npos) out.push_back(r);
    return out;
  }
  std::string base_url;

 private:
  kavelo::testing::FakeProcess process_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string, not an
  // error.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LoginFlow, DeviceLoginThenRotatingRenewals) {
  FakeIdp idp;
  // Access tokens that are always within the renewal margin, so every call renews.
  idp.call({{"op", "config"}, {"interval", 1}, {"expires_in", 600}, {"approve_after", 3}, {"access_ttl", 5}});
  // The client's config_dir is the kavelo_cloud subdirectory of this fresh directory, where the
  // token files are written.
  fs::path pattern = kavelo::testing::make_temp_dir("kavelo-flow");
  fs::path dir = pattern / "kavelo_cloud";

  ClientSettings s;
  s.api.base_url = "http://127.0.0.1:9";  // no REST call is made here
  s.api.retry_delay = 1ms;
  s.grpc_address = s.api.base_url;
  s.idp = auth::Idp{idp.base_url};
  s.config_dir = [dir] { return std::expected<fs::path, std::string>(dir); };
  // No environment variable is visible, so credentials can only come from the device login and the
  // token files.
  s.env.var = [](const char*) { return std::optional<std::string>(); };
  std::string printed;
  s.login_io.print = [&](std::string_view t) { printed += t; };
  // open_browser reports success without doing anything, so the login code reaches the test only
  // through printed.
  s.login_io.open_browser = [](std::string) -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  };
  s.login_io.second = 100ms;
  auto client = std::make_shared<AutoRefreshApiControlPlaneClient>(s);

  ASSERT_TRUE(core::block_on_plain(client->login()).has_value());
  EXPECT_EQ(idp.requests("device_code").size(), 4u);  // three pending answers, then the pair
  EXPECT_NE(printed.find("Your login code is: "), std::string::npos);
  // first_refresh keeps the device login's refresh token so the end of the test can present it
  // after it has been rotated away.
  auto first_refresh = read_file(dir / "cloud_refresh_token");

  // Each call renews: the refresh token it sends is the one the previous renewal stored.
  std::string header;
  for (int i = 0; i < 2; ++i) {
    auto before = read_file(dir / "cloud_refresh_token");
    auto h = core::block_on_plain(client->get_auth_header());
    ASSERT_TRUE(h.has_value()) << h.error().display();
    // header starts empty and each result must differ from the one before, so every call brings a
    // new access token.
    EXPECT_NE(*h, header);
    header = *h;
    auto renewals = idp.requests("grant_type=refresh_token");
    ASSERT_EQ(renewals.size(), static_cast<size_t>(i + 1));
    // The newest renewal's body holds the refresh token read before the call, so each renewal uses
    // the token the previous one stored.
    EXPECT_NE(renewals.back()["body"].get<std::string>().find(before), std::string::npos);
    // The access-token file holds the bare token; the header is that token after the Bearer
    // prefix.
    EXPECT_EQ("Bearer " + read_file(dir / "cloud_access_token"), header);
  }
  EXPECT_NE(read_file(dir / "cloud_refresh_token"), first_refresh);
  EXPECT_EQ(client->get_auth_method(), auth::AuthMethod::TokenPair);

  // A second process finds the stored pair; the first pair's refresh token no longer works.
  auto fresh = std::make_shared<AutoRefreshApiControlPlaneClient>(s);
  ASSERT_TRUE(core::block_on_plain(fresh->get_auth_header()).has_value());
  fs::path stale = pattern / "stale";
  fs::create_directories(stale);
  // stale pairs the current access token with the first refresh token; since every call renews,
  // other must present the rotated token, and the provider's refusal surfaces as a parse error of
  // its reply.
  std::ofstream(stale / "cloud_access_token") << read_file(dir / "cloud_access_token");
  std::ofstream(stale / "cloud_refresh_token") << first_refresh;
  auto other = std::make_shared<AutoRefreshApiControlPlaneClient>(s);
  other->set_token_path_override(stale);
  auto refused = core::block_on_plain(other->get_auth_header());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Error parsing refresh token JSON with: missing field `access_token`"),
            std::string::npos)
      << refused.error().display();
  fs::remove_all(pattern);
}

TEST(LoginFlow, ServiceAccountGrantAgainstTheProvider) {
  FakeIdp idp;
  // The one service account gets a long access_ttl, so its token stays outside the renewal buffer
  // checked below.
  idp.call({{"op", "config"}, {"accounts", {{"robot", "s&cr=t x"}}}, {"access_ttl", 3600}});
  ClientSettings s;
  s.api.base_url = "http://127.0.0.1:9";
  s.grpc_address = s.api.base_url;
  s.idp = auth::Idp{idp.base_url};
  // config_dir fails, so no token file is read or written and the service-account variables are
  // the only credentials.
  s.config_dir = [] { return std::expected<fs::path, std::string>(std::unexpected("no home")); };
  std::map<std::string, std::string> env{{"KAVELO_CLOUD_CLIENT_ID", "robot"},
                                         {"KAVELO_CLOUD_CLIENT_SECRET", "s&cr=t x"}};
  // env is captured by reference, so changing the secret further down reaches this same client.
  s.env.var = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto client = std::make_shared<AutoRefreshApiControlPlaneClient>(s);
  auto header = core::block_on_plain(client->get_auth_header());
  ASSERT_TRUE(header.has_value()) << header.error().display();
  EXPECT_FALSE(*auth::is_token_expired_with_buffer(header->substr(7)));

  env["KAVELO_CLOUD_CLIENT_SECRET"] = "wrong";
  // The first token was still far from expiry, yet this call fails with the wrong secret, so each
  // call asks the provider again instead of reusing it.
  auto refused = core::block_on_plain(client->get_auth_header());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Error parsing access token JSON: missing field `access_token`"),
            std::string::npos);
}

}  // namespace
}  // namespace kavelo::control
