/*
 * These tests drive backend::ApiClient against a FakeRest child process on localhost, then read
 * back what the fake recorded to check the exact request line, query encoding, headers and bodies.
 * Each test scripts replies per method and path before sending, runs the request through run, and
 * reads fake.requests() in arrival order. Other tests cover the two ways of reading an answer
 * (empty and json), how failures are rendered through core::from_with_auth_method, redirects,
 * retries, trace logs and the ApiClientConfig defaults.
 */
#include <gtest/gtest.h>

#include "kavelo/models/page.h"
#include "kavelo/net/api_error.h"
#include "kavelo/net/trace.h"
#include "net_fake_rest.h"
#include "net_rest_support.h"

namespace kavelo::testing {
namespace {

using nlohmann::json;

// Header names compare case-insensitively. The first matching [name, value] pair wins, and nullopt
// means the header was not sent.
std::optional<std::string> header(const json& request, const std::string& name) {
  for (const auto& h : request.at("headers"))
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  return std::nullopt;
}

class RestClient : public ::testing::Test {
 protected:
  FakeRest fake;
  // The client is built from the fake's URL, so fake must stay declared above client, because
  // members are initialised in declaration order.
  backend::ApiClient client{test_config(fake.base_url())};
};

TEST_F(RestClient, SendsTheRequestLineAndHeaders) {
  fake.script("GET", "/api/v1/things", json::array({{{"status", 200}}}));
  auto r = run(client.get("/api/v1/things")
                   .parameter("page", 1)
                   .parameter("limit", int64_t{100})
                   .parameter("status", "Running,Idle")
                   .parameter("order", "request_time,asc")
                   .send());
  ASSERT_TRUE(r.has_value());
  auto req = fake.requests().at(0);
  // Parameters are appended in call order and integers are printed in decimal. Commas are not
  // encoded.
  EXPECT_EQ(req["request_line"],
            "GET /api/v1/things?page=1&limit=100&status=Running,Idle&order=request_time,asc HTTP/1.1");
  // Without set_auth_header, the default PLACEHOLDER authorization is sent. A request without a
  // body carries no content type.
  EXPECT_EQ(header(req, "authorization"), "PLACEHOLDER");
  EXPECT_EQ(header(req, "user-agent"), "kavelo-cloud/0.1.0");
  EXPECT_EQ(header(req, "x-client-version"), "0.1.0");
  EXPECT_EQ(header(req, "x-kavelo-version"), "1.20.0");
  EXPECT_EQ(header(req, "content-type"), std::nullopt);
  EXPECT_EQ(req["body"], "");
}

TEST_F(RestClient, SendsCompactJsonWithItsContentTypeAndTheCurrentAuthorization) {
  fake.script("POST", "/api/v1/points", json::array({{{"status", 201}}}));
  fake.script("POST", "/api/v1/empty", json::array({{{"status", 204}}}));
  auto stale = client.post("/api/v1/points");  // takes the cell's value when made
  client.set_auth_header("Bearer abc");
  // json() serialises the value compactly and sets the application/json content type.
  ASSERT_TRUE(run(std::move(stale).json(Point{-3}).send()).has_value());
  ASSERT_TRUE(run(client.post("/api/v1/empty").send()).has_value());
  auto reqs = fake.requests();
  EXPECT_EQ(reqs[0]["body"], R"({"x":-3})");
  EXPECT_EQ(header(reqs[0], "content-type"), "application/json");
  // The builder made before set_auth_header still sends PLACEHOLDER, so the authorization is read
  // when the builder is created, not when it is sent.
  EXPECT_EQ(header(reqs[0], "authorization"), "PLACEHOLDER");
  EXPECT_EQ(header(reqs[1], "authorization"), "Bearer abc");
  EXPECT_EQ(header(reqs[1], "content-type"), std::nullopt);
  EXPECT_EQ(reqs[1]["body"], "");
}

TEST_F(RestClient, QueryValuesReachTheServerWhole) {
  fake.script("DELETE", "/api/v1/manifests", json::array({{{"status", 204}}}));
  const std::string name = "a&b=c #d/é?%";
  ASSERT_TRUE(run(client.delete_("/api/v1/manifests").parameter("name", name).parameter("k y", "1").send()));
  auto req = fake.requests().at(0);
  // Reserved bytes, the space and non-ASCII bytes are percent-encoded with upper-case hex in both
  // names and values. A space becomes %20, not +.
  EXPECT_EQ(req["query"], "name=a%26b%3Dc%20%23d%2F%C3%A9%3F%25&k%20y=1");
  // Decoded by the fake's own URL library: one parameter holding the original text.
  EXPECT_EQ(req["params"], json::array({{"name", name}, {"k y", "1"}}));
}

// Only unreserved characters and the comma pass through. A plus sign is encoded so it cannot be
// read back as a space, and a NUL byte becomes %00.
TEST(RestBuilder, PercentEncodesQueryComponents) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Running,Idle", "Running,Idle"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"a&b", "a%26b"},
      {"a=b", "a%3Db"},
      {"#", "%23"},
      {" ", "%20"},
      {"+", "%2B"},
      {"é", "%C3%A9"},
      {"%", "%25"},
      {"/?", "%2F%3F"},
      {std::string("\0", 1), "%00"},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::encode_query_component(c.in), c.out) << c.in;
}

// No slash or query joining is done: a base URL ending in / gives a double slash, and a path
// already holding ? gets a second ? instead of &. An empty optional parameter adds nothing.
TEST_F(RestClient, BuildsUrlsByPlainConcatenation) {
  backend::ApiClient slash(test_config(fake.base_url() + "/"));
  EXPECT_EQ(slash.get("/api/v1/x").url(), fake.base_url() + "//api/v1/x");
  EXPECT_EQ(client.get("/api/v1/x?a=1").parameter("b", 2).url(), fake.base_url() + "/api/v1/x?a=1?b=2");
  EXPECT_EQ(client.get("/x").parameter_opt("id", std::optional<int64_t>()).url(), fake.base_url() + "/x");
}

// CR, LF, NUL and other control bytes, including DEL, fail while the request is built and give the
// same builder error. A base URL without a scheme also fails while building, so the fake receives
// nothing.
TEST_F(RestClient, RefusesBadHeaderValuesAndUrlsBeforeSending) {
  for (std::string bad : {std::string("Bearer a\r\nx-evil: 1"), std::string("a\nb"), std::string("a\0b", 3),
                          std::string("\x01"), std::string("\x7f")}) {
    client.set_auth_header(bad);
    auto r = run(client.get("/api/v1/x").send());
    ASSERT_FALSE(r.has_value());
    auto e = core::from_with_auth_method(std::move(r.error()), std::nullopt);
    EXPECT_EQ(e.display(), "Error calling REST endpoint: builder error\nfailed to parse header value");
  }
  backend::ApiClient broken(test_config("no scheme here"));
  auto r = run(broken.get("/x").send());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::from_with_auth_method(std::move(r.error()), std::nullopt)
                  .display()
                  .starts_with("Error calling REST endpoint: builder error\n"));
  EXPECT_EQ(fake.requests().size(), 0u);

  fake.script("GET", "/api/v1/x", json::array({{{"status", 200}}}));
  client.set_auth_header("a\tb");  // tab is allowed
  ASSERT_TRUE(run(client.get("/api/v1/x").send()).has_value());
  EXPECT_EQ(header(fake.requests().at(0), "authorization"), "a\tb");
}

// An empty authorization value is sent as an empty header, not dropped.
TEST_F(RestClient, EmptyAuthorizationIsSentEmpty) {
  fake.script("GET", "/api/v1/x", json::array({{{"status", 200}}}));
  client.set_auth_header("");
  ASSERT_TRUE(run(client.get("/api/v1/x").send()).has_value());
  EXPECT_EQ(header(fake.requests().at(0), "authorization"), "");
}

// What each answer gives through the two outcome checks.
// What each answer gives through the two outcome checks, decoding the error body record with the records' reader.
TEST_F(RestClient, OutcomeTable) {
  // The error record below is 36 characters long, so in the "second value" case the extra {}
  // begins at column 38.
  const std::string url = fake.base_url() + "/api/v1/o";
  const std::string record = R"({"message":"m","errors":{"k":["a"]}})";
  struct Case {
    const char* name;
    json reply;
    bool empty_ok;
    bool decodes;
    std::optional<uint16_t> status;  // Status failure expected, with its body text
    std::string text;                // the body text, or the reader's message for a decode failure
  } cases[] = {
      {"204 empty", {{"status", 204}}, true, false, std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"200 newline", {{"status", 200}, {"body", record + "\n"}}, true, true, std::nullopt, ""},
      {"200 second value",
       {{"status", 200}, {"body", record + " {}"}},
       true,
       false,
       std::nullopt,
       "trailing characters at line 1 column 38"},
      {"404 html", {{"status", 404}, {"body", "<html>nope</html>"}}, false, false, 404, "<html>nope</html>"},
      {"500 not utf-8", {{"status", 500}, {"body_hex", "6f6bff21"}}, false, false, 500, "ok\xEF\xBF\xBD!"},
      {"304", {{"status", 304}}, false, false, 304, ""},
      {"401", {{"status", 401}, {"body", "denied"}}, false, false, 401, "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two identical replies are scripted because the empty() and json() readings each use a
    // separate request.
    fake.script("GET", "/api/v1/o", json::array({c.reply, c.reply}));
    auto a = run(client.get("/api/v1/o").send());
    ASSERT_TRUE(a.has_value());
    // In these cases empty() succeeds for the 2xx statuses whatever their body, and fails for 304,
    // 401, 404 and 500.
    EXPECT_EQ(std::move(*a).empty().has_value(), c.empty_ok);
    auto b = run(client.get("/api/v1/o").send());
    ASSERT_TRUE(b.has_value());
    auto decoded = std::move(*b).json<models::ErrorResponse>();
    if (c.decodes) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->message, "m");
      continue;
    }
    ASSERT_FALSE(decoded.has_value());
    if (c.status) {
      // For a non-2xx status, json() gives a StatusFailure holding the status, the request URL and
      // the body. Invalid UTF-8 in the body is replaced by U+FFFD.
      auto* s = std::get_if<backend::StatusFailure>(&decoded.error().value);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->status, *c.status);
      EXPECT_EQ(s->text, c.text);
      EXPECT_EQ(s->url, url);
    } else {
      // A decode failure on a 2xx answer is displayed as the "error decoding" line, then the URL,
      // then the reader's message. An empty 204 body fails at column 0.
      EXPECT_EQ(
          core::from_with_auth_method(std::move(decoded.error()), std::nullopt).display(),
          "Error calling REST endpoint: error decoding response body for url (" + url + ")\n" + url + "\n" + c.text);
    }
  }
}

// The reply promises 11 bytes through content-length, but the fake is scripted to stall after 3 of
// them. The headers still arrive, so send succeeds and the failure only appears when json() reads
// the body.
TEST_F(RestClient, ABodyCutShortFailsWhenRead) {
  const json stalled = {{"status", 200},
                        {"body", "{\"x\":12345}"},
                        {"stall_after", 3},
                        {"stall", 0.2},
                        {"headers", json::array({json::array({"content-length", "11"})})}};
  fake.script("GET", "/api/v1/cut", json::array({stalled}));
  auto r = run(client.get("/api/v1/cut").send());
  ASSERT_TRUE(r.has_value());  // the answer arrived; its body did not
  EXPECT_EQ(r->status(), 200);
  auto decoded = std::move(*r).json<Point>();
  ASSERT_FALSE(decoded.has_value());
  auto text = core::from_with_auth_method(std::move(decoded.error()), std::nullopt).display();
  EXPECT_TRUE(text.starts_with("Error calling REST endpoint: request or response body error")) << text;
  EXPECT_EQ(fake.requests().size(), 1u);  // not retried
}

// A 302 to another host drops the authorization, while a 307 on the same host keeps it.
// fake.requests().at(2) is the third request: away, here, then there.
TEST_F(RestClient, KeepsAuthorizationOnlyOnTheHostFirstAsked) {
  FakeRest other;
  fake.script("GET", "/api/v1/away",
              json::array({{{"status", 302},
                            {"headers", json::array({json::array({"location", other.base_url() + "/landing"})})}}}));
  fake.script("GET", "/api/v1/here",
              json::array({{{"status", 307}, {"headers", json::array({json::array({"location", "/api/v1/there"})})}}}));
  fake.script("GET", "/api/v1/there", json::array({{{"status", 200}}}));
  other.script("GET", "/landing", json::array({{{"status", 200}}}));
  client.set_auth_header("Bearer secret");

  auto away = run(client.get("/api/v1/away").send());
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->url(), other.base_url() + "/landing");
  EXPECT_EQ(header(other.requests().at(0), "authorization"), std::nullopt);

  ASSERT_TRUE(run(client.get("/api/v1/here").send()).has_value());
  EXPECT_EQ(header(fake.requests().at(2), "authorization"), "Bearer secret");
}

// The 429 reply forces one retry, which logs "retrying in". The token must appear neither in the
// captured text nor in any formatted field value.
TEST_F(RestClient, TraceLogsNeverHoldTheAuthorization) {
  trace::Capture capture(trace::Level::Trace);
  fake.script("GET", "/api/v1/secret", json::array({{{"status", 429}}, {{"status", 200}}}));
  client.set_auth_header("Bearer tok-7f3a9c");
  ASSERT_TRUE(run(client.get("/api/v1/secret").parameter("q", "1").send()).has_value());
  std::string all = capture.text();
  for (const auto& r : capture.records())
    for (const auto& f : r.fields)
      if (f.value) all += trace::format_value(*f.value);
  EXPECT_NE(all.find("sending request"), std::string::npos);
  EXPECT_NE(all.find("retrying in"), std::string::npos);
  EXPECT_EQ(all.find("tok-7f3a9c"), std::string::npos);
}

// with_versions appends the client version to the user agent and sets exactly two default headers.
// A new client's auth cell starts as PLACEHOLDER.
TEST(RestConfig, ProductionConstants) {
  backend::ApiClientConfig c;
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.retry_delay, std::chrono::seconds(1));
  EXPECT_EQ(c.max_retries, 4u);
  EXPECT_EQ(c.user_agent, "kavelo-cloud");
  c.with_versions("1.2.3rc1", "1.20.0");
  EXPECT_EQ(c.user_agent, "kavelo-cloud/1.2.3rc1");
  EXPECT_EQ(c.default_headers, (net::Headers{{"x-client-version", "1.2.3rc1"}, {"x-kavelo-version", "1.20.0"}}));
  backend::ApiClient client(c);
  EXPECT_EQ(client.auth_cell()->get(), "PLACEHOLDER");
}

}  // namespace
}  // namespace kavelo::testing
