#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kavelo/models/aws.h"
#include "kavelo/net/api_error.h"
#include "kavelo/net/trace.h"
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

TEST_F(RestTls, AnUnknownAuthorityFailsTheHandshakeAndIsRetriedLikeARefusedConnection) {
  unsetenv("SSL_CERT_FILE");
  auto config = test_config(fake.base_url());
  backend::ApiClient client(config);
  auto r = run(client.get("/api/v1/x").send());
  ASSERT_FALSE(r.has_value());
  auto text = core::from_with_auth_method(std::move(r.error()), std::nullopt).display();
  EXPECT_TRUE(text.starts_with("Error calling REST endpoint: error sending request for url (" + fake.base_url()))
      << text;
  EXPECT_EQ(fake.requests().size(), 0u);
  // The connection was never established: five handshakes, as for a refused connection.
  EXPECT_TRUE(fake.wait_closed(5));
  size_t opened = 0;
  for (const auto& e : fake.events()) opened += e["event"] == "open";
  EXPECT_EQ(opened, 5u);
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

namespace kavelo::testing {
namespace {

// Points https requests at a proxy for one test; no proxy exemption applies to the loopback address.
class HttpsProxy {
 public:
  explicit HttpsProxy(const std::string& url) {
    for (const char* name : {"NO_PROXY", "no_proxy", "HTTPS_PROXY"}) unsetenv(name);
    setenv("https_proxy", url.c_str(), 1);
  }
  ~HttpsProxy() { unsetenv("https_proxy"); }
  HttpsProxy(const HttpsProxy&) = delete;
  HttpsProxy& operator=(const HttpsProxy&) = delete;
};

// The outcome of a DELETE as the user sees it: "ok", or the display text of the error.
std::string delete_outcome(backend::ApiClient& client, const std::string& path) {
  auto sent = run(client.delete_(path).send());
  if (!sent) return core::from_with_auth_method(std::move(sent.error()), std::nullopt).display();
  auto checked = std::move(*sent).empty();
  if (!checked) return core::from_with_auth_method(std::move(checked.error()), std::nullopt).display();
  return "ok";
}

json times(size_t n, const json& reply) { return json(std::vector<json>(n, reply)); }

// A failure after a proxy's answer to CONNECT or after a followed redirect is the request's failure, with the
// kind and the retries that the failure itself calls for.
class TunnelsAndRedirects : public ::testing::Test {
 protected:
  static std::string temp_dir() {
    std::string dir = (std::filesystem::temp_directory_path() / "kavelo-proxy-XXXXXX").string();
    return mkdtemp(dir.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  backend::ApiClientConfig config(const std::string& base_url) {
    auto c = test_config(base_url);
    c.extra_ca_file = tls.ca();
    c.total_timeout = std::chrono::milliseconds(500);
    return c;
  }
  static std::string sending(const std::string& url) {
    return "Error calling REST endpoint: error sending request for url (" + url + ")\n" + url + "\n";
  }

  std::string dir_ = temp_dir();
  FakeRest tls{dir_};
  FakeRest plain;
  FakeConnectProxy proxy;
};

TEST_F(TunnelsAndRedirects, OriginClosingBehindAProxyIsAFailureNotRetried) {
  HttpsProxy env(proxy.url());
  tls.script("DELETE", "/api/v1/x", times(5, {{"close", true}}));
  backend::ApiClient client(config(tls.base_url()));
  auto shown = delete_outcome(client, "/api/v1/x");
  EXPECT_TRUE(shown.starts_with(sending(tls.base_url() + "/api/v1/x"))) << shown;
  EXPECT_EQ(tls.requests().size(), 1u);  // the connection was established: not transient
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0]["request_line"], "CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1");
}

TEST_F(TunnelsAndRedirects, OriginNeverAnsweringBehindAProxyTimesOutAndIsRetried) {
  HttpsProxy env(proxy.url());
  tls.script("DELETE", "/api/v1/x", times(5, {{"delay", 10}}));
  // Each attempt must reach the origin through the tunnel before it times out, also on a loaded machine.
  auto c = config(tls.base_url());
  c.total_timeout = std::chrono::milliseconds(1500);
  backend::ApiClient client(c);
  trace::Capture capture(trace::Level::Debug);
  auto shown = delete_outcome(client, "/api/v1/x");
  EXPECT_TRUE(shown.starts_with(sending(tls.base_url() + "/api/v1/x"))) << shown;
  EXPECT_EQ(tls.requests().size(), 5u);
  EXPECT_EQ(capture.events(net::kRetryTarget).size(), 4u);
}

TEST_F(TunnelsAndRedirects, ATunnelTheProxyCannotOpenIsAConnectFailureAndIsRetried) {
  HttpsProxy env(proxy.url());
  const std::string origin = "https://127.0.0.1:" + std::to_string(closed_port());
  backend::ApiClient client(config(origin));
  auto shown = delete_outcome(client, "/api/v1/x");
  EXPECT_TRUE(shown.starts_with(sending(origin + "/api/v1/x"))) << shown;
  EXPECT_EQ(proxy.requests().size(), 5u);
}

TEST_F(TunnelsAndRedirects, ARedirectToARefusingHostIsAConnectFailureAndIsRetried) {
  const std::string target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1/y";
  plain.script("DELETE", "/api/v1/x",
               times(5, {{"status", 307}, {"headers", json::array({json::array({"location", target})})}}));
  backend::ApiClient client(config(plain.base_url()));
  auto shown = delete_outcome(client, "/api/v1/x");
  EXPECT_TRUE(shown.starts_with(sending(target))) << shown;
  EXPECT_EQ(plain.requests().size(), 5u);
}

// The URL in an error is written as the URL standard serializes it: the host in lower case and no default port.
TEST_F(TunnelsAndRedirects, ErrorsShowTheUrlWithoutTheDefaultPort) {
  // Plain http through an HTTP proxy, which answers for the origin.
  setenv("http_proxy", plain.base_url().c_str(), 1);
  for (const char* name : {"NO_PROXY", "no_proxy"}) unsetenv(name);
  plain.script("DELETE", "http://Example.INVALID/api/v1/x", json::array({{{"status", 200}, {"body", "no record"}}}));
  plain.script("DELETE", "http://Example.INVALID/api/v1/y", times(5, {{"close", true}}));
  backend::ApiClient client(config("http://Example.INVALID:80"));
  auto decoded = run(client.delete_("/api/v1/x").send());
  ASSERT_TRUE(decoded.has_value());
  auto record = std::move(*decoded).json<models::DeleteWorkspaceModel>();
  ASSERT_FALSE(record.has_value());
  const std::string bad_body = core::from_with_auth_method(std::move(record.error()), std::nullopt).display();
  const std::string closed = delete_outcome(client, "/api/v1/y");
  unsetenv("http_proxy");
  const std::string x = "http://example.invalid/api/v1/x";
  EXPECT_TRUE(bad_body.starts_with("Error calling REST endpoint: error decoding response body for url (" + x + ")\n" +
                                   x + "\n"))
      << bad_body;
  EXPECT_TRUE(closed.starts_with(sending("http://example.invalid/api/v1/y"))) << closed;

  // https on 443 through a proxy that cannot open the tunnel.
  HttpsProxy env(proxy.url());
  backend::ApiClient secure(config("https://example.invalid:443"));
  const std::string refused = delete_outcome(secure, "/api/v1/x");
  EXPECT_TRUE(refused.starts_with(sending("https://example.invalid/api/v1/x"))) << refused;
}

TEST_F(TunnelsAndRedirects, ARedirectLoopIsARedirectError) {
  plain.script("DELETE", "/api/v1/x",
               times(20, {{"status", 302}, {"headers", json::array({json::array({"location", "/api/v1/x"})})}}));
  backend::ApiClient client(config(plain.base_url()));
  auto shown = delete_outcome(client, "/api/v1/x");
  const std::string url = plain.base_url() + "/api/v1/x";
  EXPECT_TRUE(
      shown.starts_with("Error calling REST endpoint: error following redirect for url (" + url + ")\n" + url + "\n"))
      << shown;
  EXPECT_EQ(plain.requests().size(), 11u);  // the first request and ten redirects followed, no retry
}

}  // namespace
}  // namespace kavelo::testing
