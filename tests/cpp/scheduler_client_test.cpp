/*
 * These tests cover the scheduler client. First, the connect loop: `retry_connect` runs against
 * closures from `FakeClock`, so the 60-second budget passes in virtual time. Next come the rules
 * for user-name and token metadata, the strict JSON reader for query details, and its UTC
 * timestamp text. The call tests start a Python fake scheduler, script its answers with one JSON
 * line per command, then connect and check results, retry events and spans. Each test that
 * connects first fills the version record. The last tests check that gRPC log lines become tracing
 * events, that a self-signed certificate needs the insecure option, and how observatory base URLs
 * are built.
 */
#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_process.h"
#include "kavelo/core/runtime.h"
#include "kavelo/core/versions.h"
#include "kavelo/net/grpc_channel.h"
#include "kavelo/net/trace.h"
#include "kavelo/net/trace_task.h"
#include "kavelo/scheduler/channel.h"
#include "kavelo/scheduler/client.h"
#include "kavelo/scheduler/query_detail.h"

namespace kavelo::scheduler {
namespace {

using kavelo::testing::FakeProcess;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- the connect loop, on a clock of its own

struct FakeClock {
  // Virtual time, moved forward only by `sleep` and `attempt`. The loop measures its budget
  // against this value without ever really waiting.
  std::chrono::steady_clock::time_point now{};
  // Every pause the loop asked for, in order.
  std::vector<std::chrono::nanoseconds> sleeps;
  int attempts = 0;
  int succeed_at = 0;                       // 0: never
  std::chrono::nanoseconds attempt_cost{};  // time one attempt takes

  // The closures capture `this`, so the clock must outlive every use of the returned loop.
  ConnectLoop loop() {
    ConnectLoop l;
    l.now = [this] { return now; };
    // Records the pause, advances virtual time by it, and completes at once.
    l.sleep = [this](std::chrono::nanoseconds d) -> core::Task<void> {
      sleeps.push_back(d);
      now += d;
      co_return core::ok();
    };
    // Attempts are counted from 1, so `succeed_at == 0` never matches. Success returns an empty
    // channel pointer, since callers here only check for a value. Every other attempt fails with a
    // transport error.
    l.attempt = [this]() -> core::Task<std::shared_ptr<grpc::Channel>> {
      ++attempts;
      now += attempt_cost;
      if (attempts == succeed_at) co_return std::shared_ptr<grpc::Channel>();
      co_return std::unexpected(core::ApiError::grpc_transport({core::GrpcTransportError::Kind::Transport, "refused"}));
    };
    return l;
  }
};

// Each attempt costs 100 ms. The pauses double from 1 s up to a 5 s cap. All pauses together stay
// within (58 s, 60 s], and the final attempt reaches the 60 s deadline. Every failure is logged as
// a Warn "Retrying" event, and `elapsed_ms` grows strictly from one event to the next.
TEST(SchedulerConnect, GivesUpAfterTheBudgetCountedFromTheFirstFailure) {
  trace::Capture capture(trace::Level::Warn);
  FakeClock clock;
  clock.attempt_cost = 100ms;
  auto r = core::block_on_plain(retry_connect(clock.loop()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ApiError::Kind::GRPCTransportError);
  EXPECT_TRUE(r.error().display().starts_with("Error setting up gRPC connection, transport error\nrefused"));
  // 1, 2, 4, then 5 s; the last pause is cut so that the final attempt starts at the deadline.
  std::vector<std::chrono::nanoseconds> expected{1s, 2s, 4s, 5s, 5s, 5s, 5s, 5s, 5s, 5s, 5s, 5s, 5s};
  // Only the first thirteen pauses are pinned. The shortened last pause, and any that follow, are
  // bounded only by the total below.
  ASSERT_GE(clock.sleeps.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(clock.sleeps[i], expected[i]) << i;
  std::chrono::nanoseconds total{};
  for (auto s : clock.sleeps) total += s;
  EXPECT_LE(total, 60s);
  EXPECT_GT(total, 58s);
  auto events = capture.events(kSchedulerTarget);
  // One event per attempt, so the failure that ends the loop is logged as well.
  ASSERT_EQ(events.size(), static_cast<size_t>(clock.attempts));  // the last failure too
  uint64_t previous = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].message, "Retrying");
    EXPECT_EQ(events[i].level, trace::Level::Warn);
    auto elapsed = std::get<uint64_t>(**trace::find_field(events[i], "elapsed_ms"));
    if (i > 0) {
      EXPECT_GT(elapsed, previous);
    }
    previous = elapsed;
    EXPECT_NE(std::get<std::string>(**trace::find_field(events[i], "error")).find("GRPCTransportError"),
              std::string::npos);
  }
  // The last event is at 60000 ms or later, which shows the loop stopped only once the budget was
  // spent.
  EXPECT_GE(previous, 60000u);
}

// Two failures lead to pauses of 1 s and 2 s. The third attempt succeeds, and no pause follows it.
TEST(SchedulerConnect, ConnectsOnTheThirdAttempt) {
  FakeClock clock;
  clock.succeed_at = 3;
  ASSERT_TRUE(core::block_on_plain(retry_connect(clock.loop())).has_value());
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

// The certificate text is not valid PEM, so setting up TLS fails before any connection to port 1.
// No "Retrying" event is logged, which shows this failure is not retried.
TEST(SchedulerConnect, TlsSetUpFailureIsFinal) {
  trace::Capture capture(trace::Level::Warn);
  ClientOptions options;
  options.uri = parse_uri("https://127.0.0.1:1").value();
  options.tls_options = TlsOptions{"-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n", false};
  auto r = core::block_on_plain(connect_scheduler(options));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ApiError::Kind::GRPCTransportError);
  EXPECT_TRUE(capture.events(kSchedulerTarget).empty());
}

// ---- metadata rules

TEST(SchedulerMetadata, UserNamesAreCutToSixtyFourCharacters) {
  // `sent` holds the value put into the metadata after the cut.
  struct Case {
    std::string name;
    std::optional<std::string> sent;  // nothing: refused
  } cases[] = {
      {std::string(70, 'u'), std::string(64, 'u')},
      {std::string(64, 'u') + "\n", std::string(64, 'u')},
      {"", ""},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"\x7f", std::nullopt},
      {std::string(63, 'u') + "\xc3\xa9", std::nullopt},
      {std::string(64, 'u') + "\xc3\xa9", std::string(64, 'u')},
  };
  // The cut keeps the first 64 characters, so a trailing newline past the cut is dropped. The
  // checks apply to what is left. A control character or a non-ASCII character that survives the
  // cut is refused. `é` just after 64 `u`s is cut away and passes, while after 63 it stays and is
  // refused.
  for (const auto& c : cases) {
    auto r = username_metadata(c.name);
    if (c.sent) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, *c.sent);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().display(), "ValueError: Invalid username");
    }
  }
}

// A token replaces any earlier "authorization" entry rather than adding a second one, and
// `nullopt` leaves the entries as they are. The refused values are a tab, a non-ASCII character,
// an embedded NUL and DEL. The NUL case keeps its NUL only because the string is built with an
// explicit length of 3.
TEST(SchedulerMetadata, TokensReplaceAndAreChecked) {
  std::vector<std::pair<std::string, std::string>> md{{"authorization", "old"}};
  ASSERT_TRUE(insert_auth_token(md, "t").has_value());
  ASSERT_TRUE(insert_auth_token(md, std::nullopt).has_value());
  EXPECT_EQ(md, (decltype(md){{"authorization", "Bearer t"}}));
  for (std::string bad : {std::string("a\tb"), std::string("\xc3\xa9"), std::string("a\0b", 3), std::string("\x7f")})
    EXPECT_FALSE(insert_auth_token(md, bad).has_value());
}

// ---- the detail record

TEST(QueryDetailReader, StrictTable) {
  // This record must parse. Each `refused` case below changes one spot in it.
  std::string good = R"({"id":"0123abcd-0000-4000-8000-00000000ffff","user":{"name":"a"},"status":"Queued",
    "request_time":"2025-01-31T14:34:56.5+02:00","query_plan_timing":{},"in_progress_stages":[2,2,1],
    "finished_stages":[],"total_node_time_ns":1,"engine":{"Gpu":null},"query_type":"Single"})";
  auto d = parse_query_detail(good);
  ASSERT_TRUE(d.has_value()) << d.error();
  auto detail = to_detail(*d);
  // The +02:00 offset is removed by subtracting two hours, and the fraction ".5" is written as
  // ".500".
  EXPECT_EQ(detail.request_time, "2025-01-31T12:34:56.500+00:00");
  // `[2,2,1]` comes out sorted and without duplicates.
  EXPECT_EQ(detail.in_progress_stages, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(detail.engine, "Gpu");
  struct Case {
    std::string from, to;
  } refused[] = {
      {R"("status":"Queued")", R"("status":"queued")"},
      {R"("status":"Queued")", R"("status":"Queued","status":"Queued")"},
      {R"("query_plan_timing":{})", R"("query_plan_timing":null)"},
      {R"("total_node_time_ns":1)", R"("total_node_time_ns":1.0)"},
      {R"("total_node_time_ns":1)", R"("total_node_time_ns":1,"failed_stage":4294967296)"},
      {R"("request_time":"2025-01-31T14:34:56.5+02:00")", R"("request_time":"2025-01-31")"},
      {R"("engine":{"Gpu":null})", R"("engine":{"Gpu":1})"},
      {R"("finished_stages":[],)", ""},
      {R"("total_node_time_ns":1)", R"("total_node_time_ns":1,"x":)" + std::string(129, '[') + std::string(129, ']')},
  };
  // The record is refused for: a status in another case, a repeated key, null where an object
  // belongs, a float where an integer belongs, a `failed_stage` one past the u32 range, a date
  // with no time, a non-null variant payload, a missing `finished_stages`, and nesting too deep.
  for (const auto& c : refused) {
    std::string body = good;
    // `find` is assumed to succeed, so each `from` must appear word for word in `good`.
    body.replace(body.find(c.from), c.from.size(), c.to);
    EXPECT_FALSE(parse_query_detail(body).has_value()) << body;
  }
  // With the outer object counted, 127 brackets give depth 128, which is accepted, while 129
  // brackets give depth 130, which is refused. The unknown key `x` is accepted.
  std::string deep = good;
  deep.insert(deep.find(R"("total_node_time_ns")"), R"("x":)" + std::string(127, '[') + std::string(127, ']') + ",");
  EXPECT_TRUE(parse_query_detail(deep).has_value());
}

// The output is always UTC, written as +00:00. The fraction keeps 3, 6 or 9 digits, as many as it
// needs, and a whole second has no fraction. For example, 12:34:56.000001-01:00 becomes
// 13:34:56.000001+00:00.
TEST(QueryDetailReader, TimestampsAreWrittenInUtcWithAnOffset) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"2025-01-31T12:34:56Z", "2025-01-31T12:34:56+00:00"},
               {"2025-01-31T12:34:56.000001-01:00", "2025-01-31T13:34:56.000001+00:00"},
               {"2025-01-31T12:34:56.000000001Z", "2025-01-31T12:34:56.000000001+00:00"},
               {"2025-01-31T12:34:56.120Z", "2025-01-31T12:34:56.120+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(utc_text(models::Timestamp::parse_rfc3339(c.in).value()), c.out);
}

// ---- calls against the fake cluster

struct FakeCluster {
  // The fake's first output line is a JSON greeting carrying the port it listens on.
  FakeCluster() : process({KAVELO_TEST_PYTHON, std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/scheduler.py"}) {
    auto hello = json::parse(process.line().value());
    port = hello["port"];
  }
  // Sends one command line and blocks until one answer line comes back.
  json command(const json& cmd) {
    process.send(cmd.dump());
    return json::parse(process.line().value());
  }
  FakeProcess process;
  int port = 0;
};

// Builds one protobuf length-delimited field: a tag of `number << 3 | 2` followed by a single-byte
// length. This only works for field numbers below 16 and payloads below 128 bytes.
std::string field(int number, const std::string& payload) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  out.push_back(static_cast<char>(payload.size()));
  return out + payload;
}

// Lower-case hex with two digits per byte, the form the fake takes in `bytes_hex`.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A client of the scheduler on `port`, with an observatory nobody answers.
core::Result<std::shared_ptr<SchedulerClient>> connect_to(int port) {
  ClientOptions options;
  options.uri = parse_uri("http://127.0.0.1:" + std::to_string(port)).value();
  ClientOptions observatory;
  observatory.uri = parse_uri("http://127.0.0.1:1").value();
  return core::block_on_plain(SchedulerClient::connect(options, observatory));
}

// The script answers GetQueryPlans with code 14 (UNAVAILABLE) four times, then with an encoded
// message whose field 3 is "P". The client retries with growing pauses, so at least 600 ms pass in
// real time. It logs four "Retrying" events and opens five "RPC request" spans, one per attempt.
// All of them sit under the single `get_query_plans` span, whose `phys` field is true.
TEST(SchedulerCalls, PlanRetriesAreEventsAndRpcSpansAreChildren) {
  core::fill_version_record(
      {core::VersionNumber::parse("0.3.1").value(), core::VersionNumber::parse("1.20.0").value(), {3, 11, 7}});
  FakeCluster fake;
  std::string plans = field(1, std::string("\x08\x02", 2) + field(3, "P"));
  fake.command(
      {{"op", "script"},
       {"method", "GetQueryPlans"},
       {"answers",
        json::array({{{"code", 14}}, {{"code", 14}}, {{"code", 14}}, {{"code", 14}}, {{"bytes_hex", hex(plans)}}})}});
  auto client = connect_to(fake.port);
  ASSERT_TRUE(client.has_value()) << client.error().display();

  // The capture starts after connecting, so only events from the plan call are counted.
  trace::Capture capture(trace::Level::Info);
  auto started = std::chrono::steady_clock::now();
  auto r = core::block_on_plain((*client)->get_query_plans(models::Uuid{}, "t", true, false));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_EQ(r->phys_plan, "P");
  EXPECT_EQ(r->format, PlanFormat::Explain);

  auto events = capture.events(kSchedulerTarget);
  ASSERT_EQ(events.size(), 4u);
  uint64_t previous = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.message, "Retrying");
    auto elapsed = std::get<uint64_t>(**trace::find_field(e, "elapsed_ms"));
    EXPECT_GE(elapsed, previous);
    previous = elapsed;
  }
  EXPECT_GE(previous, 350u);  // 50 + 100 + 200 ms of pauses before the fourth retry
  auto outer = capture.closed_spans("get_query_plans");
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(std::get<bool>(**trace::find_field(outer[0], "phys")), true);
  auto rpcs = capture.closed_spans("RPC request");
  ASSERT_EQ(rpcs.size(), 5u);
  for (const auto& s : rpcs) EXPECT_EQ(s.parent, outer[0].id);
}

// The call's outcome, or nothing when it has not ended within `limit`.
template <class T>
std::optional<core::Result<T>> ended_within(core::Task<T> task, std::chrono::seconds limit) {
  // Races the task against a timer with asio's `||`, which cancels whichever operation loses.
  // Index 1 means the timer finished first.
  auto raced = [](core::Task<T> t, std::chrono::seconds limit) -> asio::awaitable<std::optional<core::Result<T>>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (std::move(t) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
  };
  // Runs the race on the core executor and blocks the test thread on the future.
  return asio::co_spawn(core::executor(), raced(std::move(task), limit), asio::use_future).get();
}

// Once the scheduler has gone, every call waits for the channel, which cannot connect, and ends with UNKNOWN
// "Service was not ready: ..."; the plan and result calls, which retry UNAVAILABLE, end too.
TEST(SchedulerCalls, AfterTheSchedulerHasGoneEveryCallEndsNotReady) {
  // The fake lives only inside the braces, so every call after them targets a scheduler that is
  // gone. Each call must end within 20 s with gRPC code 2 (UNKNOWN) and the "Service was not
  // ready" prefix.
  core::fill_version_record(
      {core::VersionNumber::parse("0.3.1").value(), core::VersionNumber::parse("1.20.0").value(), {3, 11, 7}});
  std::shared_ptr<SchedulerClient> client;
  {
    FakeCluster fake;
    auto connected = connect_to(fake.port);
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    client = std::move(*connected);
  }
  // The outer optional says whether the call ended at all, and the inner result must be an error.
  auto expect_not_ready = [](const char* name, const auto& outcome) {
    ASSERT_TRUE(outcome.has_value()) << name << " did not end";
    ASSERT_FALSE(outcome->has_value()) << name;
    const auto& error = outcome->error();
    ASSERT_EQ(error.kind(), core::ApiError::Kind::GRPCError) << name << ": " << error.display();
    const auto& status = *error.template get<core::ApiError::Kind::GRPCError>();
    EXPECT_EQ(status.code, 2) << name;
    EXPECT_TRUE(status.message.starts_with("Service was not ready: ")) << name << ": " << status.message;
  };
  models::Uuid id{};
  expect_not_ready("GetQueryPlans", ended_within(client->get_query_plans(id, "t", true, false), 20s));
  expect_not_ready(
      "GetQueryResult",
      ended_within(
          client->get_query_result(id, [] { return core::Result<std::optional<std::string>>("t"); }, 60000), 20s));
  expect_not_ready("GetQueryStatus", ended_within(client->get_query_status(id, "t"), 20s));
  expect_not_ready("GetComputeVersions", ended_within(client->get_compute_versions("t"), 20s));
  SubmitArgs submit;
  submit.plan = "P";
  expect_not_ready("SubmitQuery", ended_within(client->do_query(std::move(submit)), 20s));
}

}  // namespace
}  // namespace kavelo::scheduler

namespace kavelo::scheduler {
namespace {

// gRPC's own log lines (a failed handshake, here) are tracing events of target "grpc": written where a sink asks
// for them, never straight to standard error.
TEST(GrpcLogs, AreTracingEventsUnderTargetGrpc) {
  core::fill_version_record(
      {core::VersionNumber::parse("0.3.1").value(), core::VersionNumber::parse("1.20.0").value(), {3, 11, 7}});
  // `mkdtemp` needs the trailing XXXXXX. It creates a fresh directory, which is passed to the fake
  // with `--self-signed`.
  char dir[] = "/tmp/kavelo-self-signed-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  FakeProcess fake(
      {KAVELO_TEST_PYTHON, std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/scheduler.py", "--self-signed", dir});
  auto hello = json::parse(fake.line().value());
  ClientOptions options;
  options.uri = parse_uri("https://127.0.0.1:" + std::to_string(int(hello["port"]))).value();
  auto endpoint = prepare_endpoint(options);
  ASSERT_TRUE(endpoint.has_value());

  // The capture runs at Trace level so every gRPC line is kept. Standard error is captured too, to
  // show that nothing is printed there.
  trace::Capture capture(trace::Level::Trace);
  ::testing::internal::CaptureStderr();
  auto refused = core::block_on_plain(create_channel(*endpoint));
  // Some lines arrive after the attempt has returned, and the pause lets them reach both captures.
  std::this_thread::sleep_for(200ms);  // lines written after the attempt has failed
  auto printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(printed, "");
  auto events = capture.events(net::kGrpcLogTarget);
  auto handshake = std::find_if(events.begin(), events.end(), [](const trace::Record& r) {
    return r.message.find("Handshake failed") != std::string::npos;
  });
  ASSERT_NE(handshake, events.end());
  EXPECT_EQ(handshake->level, trace::Level::Error);
  // `log.file` carries gRPC's own source location for the line.
  EXPECT_NE(trace::find_field(*handshake, "log.file"), nullptr);
}

// Without TLS options, the self-signed certificate fails the handshake with a transport error. The
// same endpoint connects once the second `TlsOptions` member is true.
TEST(SchedulerConnect, SelfSignedCertificateNeedsInsecure) {
  core::fill_version_record(
      {core::VersionNumber::parse("0.3.1").value(), core::VersionNumber::parse("1.20.0").value(), {3, 11, 7}});
  char dir[] = "/tmp/kavelo-self-signed-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  FakeProcess fake(
      {KAVELO_TEST_PYTHON, std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/scheduler.py", "--self-signed", dir});
  auto hello = json::parse(fake.line().value());
  ClientOptions options;
  options.uri = parse_uri("https://127.0.0.1:" + std::to_string(int(hello["port"]))).value();
  auto attempt = [&] {
    auto endpoint = prepare_endpoint(options);
    EXPECT_TRUE(endpoint.has_value());
    return core::block_on_plain(create_channel(*endpoint));
  };
  auto refused = attempt();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::ApiError::Kind::GRPCTransportError);
  options.tls_options = TlsOptions{std::nullopt, true};
  EXPECT_TRUE(attempt().has_value());
}

}  // namespace
}  // namespace kavelo::scheduler

namespace kavelo::scheduler {
namespace {

// Default ports are dropped (443 for https, 80 for http), a trailing slash is removed, and the
// query is kept. With `domain_name` set, an IP host, including IPv6 with a zone, is replaced by
// the domain and the port is kept. Any other host is refused, and `1.2.3.4.5` does not count as an
// IP.
TEST(ObservatoryClient, BaseUrls) {
  struct Case {
    const char* uri;
    std::optional<std::string> domain;
    std::string base;  // empty: refused
  } cases[] = {
      {"https://10.0.0.5:8443", std::nullopt, "https://10.0.0.5:8443"},
      {"https://10.0.0.5:8443/obs/", std::nullopt, "https://10.0.0.5:8443/obs"},
      {"https://10.0.0.5:443", std::nullopt, "https://10.0.0.5"},
      {"http://10.0.0.5:80/a?b=c", std::nullopt, "http://10.0.0.5/a?b=c"},
      {"https://10.0.0.5:8443", "obs-7", "https://obs-7:8443"},
      {"https://[::1]:8443", "obs-7", "https://obs-7:8443"},
      {"https://[fe80::1%2]:8443", "obs-7", "https://obs-7:8443"},
      {"https://obs-7:8443", std::nullopt, "https://obs-7:8443"},
      {"https://obs-7:8443", "obs-7", ""},
      {"https://1.2.3.4.5:8443", "obs-7", ""},
      {"https://[zz::1]:8443", "obs-7", ""},  // refused by the URL parser first
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.uri = parse_uri(c.uri).value();
    options.domain_name = c.domain;
    auto client = ObservatoryRestClient::build(options);
    if (c.base.empty()) {
      ASSERT_FALSE(client.has_value()) << c.uri;
      EXPECT_TRUE(client.error().display().starts_with("ValueError: ")) << client.error().display();
      if (std::string_view(c.uri).find("zz") == std::string_view::npos) {
        EXPECT_EQ(
            client.error().display(),
            std::string("ValueError: URI host must be an IP address when `domain_name` is set, got: ") + (c.uri + 8));
      }
    } else {
      ASSERT_TRUE(client.has_value()) << c.uri << ": " << client.error().display();
      EXPECT_EQ((*client)->base_url(), c.base) << c.uri;
    }
  }
}

}  // namespace
}  // namespace kavelo::scheduler
