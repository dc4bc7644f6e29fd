#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kavelo/net/api_error.h"
#include "net_fake_rest.h"
#include "net_rest_support.h"

namespace kavelo::testing {
namespace {

using nlohmann::json;

class RestTls : public ::testing::Test {
 protected:
  static std::string temp_dir() {
    std::string dir = (std::filesystem::temp_directory_path() / "kavelo-tls-XXXXXX").string();
    return mkdtemp(dir.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_ = temp_dir();
  FakeRest fake{dir_};
};

TEST_F(RestTls, AnUnknownAuthorityIsRefusedAndNotRetried) {
  unsetenv("SSL_CERT_FILE");
  auto config = test_config(fake.base_url());
  backend::ApiClient client(config);
  auto r = run(client.get("/api/v1/x").send());
  ASSERT_FALSE(r.has_value());
  auto text = core::from_with_auth_method(std::move(r.error()), std::nullopt).display();
  EXPECT_TRUE(text.starts_with("Error calling REST endpoint: error sending request for url (" + fake.base_url()))
      << text;
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(RestTls, ExtraAuthoritiesAreTrustedBesideTheSystemStore) {
  fake.script("GET", "/api/v1/x", json::array({{{"status", 200}}, {{"status", 200}}}));
  auto config = test_config(fake.base_url());
  config.extra_ca_file = fake.ca();
  EXPECT_EQ(run(backend::ApiClient(config).get("/api/v1/x").send())->status(), 200);

  // The same through SSL_CERT_FILE, read when a client is built.
  setenv("SSL_CERT_FILE", fake.ca().c_str(), 1);
  backend::ApiClient from_env(test_config(fake.base_url()));
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(run(from_env.get("/api/v1/x").send())->status(), 200);
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace kavelo::testing

namespace kavelo::testing {
namespace {

TEST(RestProxy, ProxiesComeFromTheEnvironment) {
  FakeRest target, proxy;
  proxy.script("GET", "http://127.0.0.1:" + std::to_string(target.port()) + "/api/v1/x",
               json::array({{{"status", 200}}}));
  target.script("GET", "/api/v1/x", json::array({{{"status", 200}}}));
  backend::ApiClient client(test_config(target.base_url()));

  setenv("http_proxy", proxy.base_url().c_str(), 1);
  auto via_proxy = run(client.get("/api/v1/x").send());
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto direct = run(client.get("/api/v1/x").send());
  unsetenv("http_proxy");
  unsetenv("NO_PROXY");

  ASSERT_TRUE(via_proxy.has_value() && direct.has_value());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0]["request_line"],
            "GET http://127.0.0.1:" + std::to_string(target.port()) + "/api/v1/x HTTP/1.1");
  EXPECT_EQ(target.requests().size(), 1u);
}

}  // namespace
}  // namespace kavelo::testing
