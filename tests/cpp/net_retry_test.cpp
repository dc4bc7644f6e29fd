/*
 * Table-driven retry tests through ApiClient against the fake REST server. Each case scripts the
 * fake's replies, sends one GET with a 20 ms retry unit, and checks how many requests arrived, the
 * final status or transport error, one DEBUG event per pause, the least elapsed time, and one
 * closed http_request span per attempt. Further tests cover refused connections, a streamed body
 * that cannot be cloned, the wording of the default delay, cancelling mid-request, span fields of
 * queries and errors, default ports, URLs shown without password, and sending while no trace sink
 * is installed.
 */
#include <gtest/gtest.h>

#include "kavelo/net/api_error.h"
#include "kavelo/net/trace.h"
#include "net_fake_rest.h"
#include "net_rest_support.h"

namespace kavelo::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The retry delay most tests use; in whole seconds it is 0, which is why each pause event reads
// "retrying in 0 second(s)".
constexpr milliseconds kUnit{20};

// Yields the field's uint64_t value, or 0 when the field is absent or holds no value; std::get
// throws if the value is of another alternative.
uint64_t u64(const trace::Record& r, const char* name) {
  auto* v = trace::find_field(r, name);
  return v && *v ? std::get<uint64_t>(**v) : 0;
}
// Yields the value as format_value renders it, where strings come back quoted ("\"GET\""); an
// absent or empty field gives "", so an expected "" means the field was not recorded.
std::string text(const trace::Record& r, const char* name) {
  auto* v = trace::find_field(r, name);
  return v && *v ? trace::format_value(**v) : "";
}

struct RetryCase {
  const char* name;
  // Each entry is an object such as {"status":429,"delay":0} or {"close":true}, consumed one per
  // request.
  json replies;                    // what the fake answers, in order
  size_t attempts;                 // requests the fake sees
  std::optional<uint16_t> status;  // final status, or none for a transport error
  // Also fixes the least elapsed time: p pauses of 1, 2, ..., p units.
  size_t pauses;                   // DEBUG events, one per pause
};

// Lets gtest print the case's name instead of the raw bytes of the struct.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retry : public ::testing::TestWithParam<RetryCase> {};

// A total timeout of 300 ms makes every reply delayed by 2 s a timeout, so those cases exercise
// retrying after a transport error.
TEST_P(Retry, Table) {
  const auto& c = GetParam();
  FakeRest fake;
  auto config = test_config(fake.base_url());
  config.retry_delay = kUnit;
  config.total_timeout = milliseconds(300);
  backend::ApiClient client(config);
  fake.script("GET", "/api/v1/retry", c.replies);
  trace::Capture capture(trace::Level::Debug);

  auto start = std::chrono::steady_clock::now();
  // run blocks the test thread until the coroutine finishes on the runtime's executor.
  auto r = run(client.get("/api/v1/retry").send());
  auto elapsed = std::chrono::steady_clock::now() - start;

  // Counts the requests the fake actually received, not attempts the client made.
  EXPECT_EQ(fake.requests().size(), c.attempts);
  if (c.status) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status(), *c.status);
  } else {
    // No response at all: the error path, taken for timeouts and for a connection closed without
    // answer.
    ASSERT_FALSE(r.has_value());
  }
  auto events = capture.events(net::kRetryTarget);
  // For example "429x5" has 4 pauses, so elapsed must be at least 20 ms × 4·5/2 = 200 ms.
  ASSERT_EQ(events.size(), c.pauses);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, trace::Level::Debug);
    EXPECT_EQ(e.message, "retrying in 0 second(s)");  // whole seconds of a 20 ms unit
  }
  // Pauses of 1, 2, ... units after attempts 1, 2, ...
  EXPECT_GE(elapsed, kUnit * (c.pauses * (c.pauses + 1) / 2));

  // One span per attempt, each with the attempt's own outcome.
  auto spans = capture.closed_spans("http_request");
  // Every attempt closes its own span, including the ones that timed out, so spans and requests
  // match in number.
  ASSERT_EQ(spans.size(), c.attempts);
  for (const auto& s : spans) {
    EXPECT_EQ(s.target, "http_otel");
    EXPECT_EQ(s.level, trace::Level::Info);
    EXPECT_EQ(text(s, "otel.kind"), "\"client\"");
    EXPECT_EQ(text(s, "otel.name"), "\"GET /api/v1/retry\"");
    EXPECT_EQ(text(s, "http.request.method"), "\"GET\"");
    EXPECT_EQ(text(s, "url.full"), "\"" + fake.base_url() + "/api/v1/retry\"");
    EXPECT_EQ(text(s, "url.scheme"), "\"http\"");
    EXPECT_EQ(text(s, "server.address"), "\"127.0.0.1\"");
    EXPECT_EQ(u64(s, "server.port"), static_cast<uint64_t>(fake.port()));
    EXPECT_EQ(text(s, "url.query"), "");
  }
  // Only the last span carries the final outcome; spans.back() relies on the size check above, and
  // every case has at least one attempt.
  const auto& last = spans.back();
  if (c.status) {
    EXPECT_EQ(u64(last, "http.response.status_code"), *c.status);
  } else {
    // A transport error has the catch-all type "_OTHER", and the span's error status equals its
    // exception.message field, which must be present for the dereference.
    EXPECT_EQ(text(last, "error.type"), "\"_OTHER\"");
    EXPECT_EQ(last.error_status, std::get<std::string>(**trace::find_field(last, "exception.message")));
  }
}

// Delay is in seconds; 2.0 outlasts the 300 ms total timeout of the table test.
json reply(int status, double delay = 0) { return {{"status", status}, {"delay", delay}}; }

// Reading the table: 429 is retried until five attempts are used (four pauses), 500 and 503 are
// returned at once though a 200 follows, a timeout is retried, and a connection closed without
// answer is reported after one attempt.
INSTANTIATE_TEST_SUITE_P(
    Rest, Retry,
    ::testing::Values(
        RetryCase{"ok", json::array({reply(200)}), 1, 200, 0},
        RetryCase{"429x5", json::array({reply(429), reply(429), reply(429), reply(429), reply(429)}), 5, 429, 4},
        RetryCase{"429_then_200", json::array({reply(429), reply(200)}), 2, 200, 1},
        RetryCase{"500", json::array({reply(500), reply(200)}), 1, 500, 0},
        RetryCase{"503", json::array({reply(503), reply(200)}), 1, 503, 0},
        RetryCase{"timeout_then_200", json::array({reply(200, 2.0), reply(200)}), 2, 200, 1},
        RetryCase{"timeout_x5",
                  json::array({reply(200, 2), reply(200, 2), reply(200, 2), reply(200, 2), reply(200, 2)}), 5,
                  std::nullopt, 4},
        RetryCase{"closed_without_answer", json::array({{{"close", true}}, reply(200)}), 1, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on closed_port(), so each of the five attempts is refused; four retry events sit
// between them and every span has error.type "_OTHER".
TEST(RestRetry, RefusedConnectionsAreRetriedThenReported) {
  auto config = test_config("http://127.0.0.1:" + std::to_string(closed_port()));
  config.retry_delay = kUnit;
  backend::ApiClient client(config);
  trace::Capture capture(trace::Level::Debug);
  auto r = run(client.get("/api/v1/x").send());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(capture.events(net::kRetryTarget).size(), 4u);
  auto spans = capture.closed_spans("http_request");
  ASSERT_EQ(spans.size(), 5u);
  for (const auto& s : spans) EXPECT_EQ(text(s, "error.type"), "\"_OTHER\"");

  const std::string url = config.base_url + "/api/v1/x";
  // The shown text starts with a header naming the URL twice, and more text, the cause's own, must
  // follow it.
  auto shown = core::from_with_auth_method(std::move(r.error()), std::nullopt).display();
  const std::string head = "Error calling REST endpoint: error sending request for url (" + url + ")\n" + url + "\n";
  EXPECT_TRUE(shown.starts_with(head)) << shown;
  EXPECT_GT(shown.size(), head.size());  // the cause's own text follows
}

// A body stream that yields no bytes; what matters is only that the request carries a stream.
class Stream : public net::BodyStream {
 public:
  size_t read(char*, size_t) override { return 0; }
};

// The retry middleware cannot copy a request whose body is a stream, so the chain fails with the
// middleware error before any connection, and the fake sees zero requests.
TEST(RestRetry, AStreamedBodyIsNeverSent) {
  FakeRest fake;
  net::Chain chain(net::HttpClientOptions{}, {std::make_shared<net::RetryTransientMiddleware>(kUnit, 4),
                                              std::make_shared<net::TracingMiddleware>()});
  net::HttpRequest req;
  req.method = "POST";
  req.url = fake.base_url() + "/api/v1/upload";
  req.stream = std::make_shared<Stream>();
  auto outcome = run(chain.send(std::move(req)));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(core::ApiError::middleware(net::to_core(outcome.error())).display(),
            "Error calling REST endpoint: unknown middleware error: Request object is not cloneable. Are you passing a "
            "streaming body?");
  EXPECT_EQ(fake.requests().size(), 0u);
}

// Uses the config's default delay: one 429 then one pause that must last at least 1 s and be
// reported as "retrying in 1 second(s)".
TEST(RestRetry, ProductionDelayNamesWholeSeconds) {
  FakeRest fake;
  auto config = test_config(fake.base_url());
  config.retry_delay = backend::ApiClientConfig{}.retry_delay;
  backend::ApiClient client(config);
  fake.script("GET", "/api/v1/slow", json::array({reply(429), reply(200)}));
  trace::Capture capture(trace::Level::Debug);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(client.get("/api/v1/slow").send()).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  auto events = capture.events(net::kRetryTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "retrying in 1 second(s)");
}

// The first reply is held for 10 s; cancelling during it must end the task within 500 ms, close
// the connection and keep the second scripted reply unused.
TEST(RestRetry, CancellingClosesTheConnectionAndStopsRetrying) {
  FakeRest fake;
  auto config = test_config(fake.base_url());
  config.retry_delay = kUnit;
  auto client = std::make_shared<backend::ApiClient>(config);
  fake.script("GET", "/api/v1/hang", json::array({reply(200, 10.0), reply(200)}));
  // The task holds the client through a shared_ptr so it stays alive while the pending task runs.
  auto task = [](std::shared_ptr<backend::ApiClient> c) -> core::Task<int> {
    auto r = co_await c->get("/api/v1/hang").send();
    if (!r) co_return core::fail(core::from_with_auth_method(std::move(r.error()), std::nullopt));
    co_return r->status();
  };
  auto pending = core::Pending<int>::start(task(client));
  // Waits up to 200 × 10 ms = 2 s for the request to reach the fake before cancelling.
  for (int i = 0; i < 200 && fake.requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(fake.requests().size(), 1u);
  auto cancelled_at = std::chrono::steady_clock::now();
  pending.cancel();
  ASSERT_TRUE(pending.wait_for(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, milliseconds(500));
  EXPECT_FALSE(pending.take().has_value());
  EXPECT_TRUE(fake.wait_closed(1, 2.0));  // the server sees the connection go
  // Waits five retry units, far past the single-unit pause a retry would take, before checking
  // that no second request came.
  std::this_thread::sleep_for(kUnit * 5);
  EXPECT_EQ(fake.requests().size(), 1u);  // and no second attempt
}

// A 404 and a 599 are answers, not send failures, so both sends succeed; their spans still mark
// them as errors, with the status as error.type and a reason text, "<unknown status code>" for
// 599.
TEST(RestTrace, SpanFieldsOfAQueryAndAnError) {
  FakeRest fake;
  backend::ApiClient client(test_config(fake.base_url()));
  fake.script("GET", "/api/v1/q", json::array({reply(404), reply(599)}));
  trace::Capture capture(trace::Level::Info);
  ASSERT_TRUE(run(client.get("/api/v1/q").parameter("a", 1).send()).has_value());
  ASSERT_TRUE(run(client.get("/api/v1/q").send()).has_value());
  auto spans = capture.closed_spans("http_request");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(text(spans[0], "url.query"), "\"a=1\"");
  EXPECT_EQ(text(spans[0], "otel.name"), "\"GET /api/v1/q\"");
  EXPECT_EQ(u64(spans[0], "http.response.status_code"), 404u);
  EXPECT_EQ(text(spans[0], "error.type"), "404");
  EXPECT_EQ(spans[0].error_status, "404 Not Found");
  EXPECT_EQ(spans[1].error_status, "599 <unknown status code>");
  EXPECT_EQ(text(spans[1], "peer.service"), "");
}

// A URL without a port gets its scheme's default, 443 for https and 80 for http; a '?' with
// nothing after it gives an empty query.
TEST(RestTrace, DefaultPortsOfTheScheme) {
  struct Case {
    std::string url;
    uint16_t port;
  } cases[] = {{"https://example.invalid/x", 443}, {"http://example.invalid/x", 80}, {"http://h:8080/x", 8080}};
  for (const auto& c : cases) {
    auto u = net::parse_url(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->port, c.port) << c.url;
  }
  EXPECT_EQ(net::parse_url("http://h/x?")->query, "");
  EXPECT_EQ(net::parse_url("http://h/x?a=1")->query, "a=1");
}

// Only the password and its ':' are dropped, the user name stays; an '@' after the path starts is
// not part of the authority, and a percent-encoded '@' belongs to the password.
TEST(RestTrace, UrlsAreShownWithoutPassword) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://ada:pw@h:8/x?q=1", "http://ada@h:8/x?q=1"},
      {"http://ada:@h/x", "http://ada@h/x"},
      {"http://ada@h/x", "http://ada@h/x"},
      {"http://h/a:b@c?d:e@f#g:h@i", "http://h/a:b@c?d:e@f#g:h@i"},  // '@' outside the authority
      {"http://u:p@[::1]:8/", "http://u@[::1]:8/"},
      {"http://u:p%40q@h/", "http://u@h/"},
      {"h:p@x", "h:p@x"},  // no authority
  };
  for (const auto& c : cases) EXPECT_EQ(net::without_password(c.url), c.shown) << c.url;
  // standard_url also lower-cases the host and drops the default port 80 but keeps the user name's
  // case; port 99999 fails to parse, so the input comes back with only the password removed.
  EXPECT_EQ(net::standard_url("http://ADA:pw@H:80/x"), "http://ADA@h/x");
  EXPECT_EQ(net::parse_url("http://ada:pw@h/x")->full, "http://ada@h/x");
  EXPECT_EQ(net::standard_url("http://ada:pw@h:99999/x"), "http://ada@h:99999/x");  // does not parse
}

// No Capture is installed, so tracing for the HTTP target is off, and the request still succeeds
// with status 200.
TEST(RestTrace, NothingIsRecordedWithoutASink) {
  FakeRest fake;
  backend::ApiClient client(test_config(fake.base_url()));
  fake.script("GET", "/api/v1/quiet", json::array({reply(200)}));
  EXPECT_FALSE(trace::enabled(net::kHttpTraceTarget, trace::Level::Info));
  auto r = run(client.get("/api/v1/quiet").send());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 200);
}

}  // namespace
}  // namespace kavelo::testing
