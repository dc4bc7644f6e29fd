/*
 * Exercises the gRPC call bridge against a scripted fake server in Python and a raw socket that
 * never answers. It covers metadata and bytes carried exactly, message limits both ways, metadata
 * validation, server and client-made statuses in tracing spans, cancellation, refused connections
 * and readiness polls. It also tests the pure helpers that parse endpoints, split RPC paths,
 * encode `grpc-message` text and carry headers. `FakeGrpc` passes the fake a JSON script answering
 * successive calls in order and learns its port from the first output line. Each `request()` then
 * reads the next JSON line the fake prints, so calls and request reads must follow script order.
 */
#include <arpa/inet.h>
#include <grpcpp/channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fake_process.h"
#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_channel.h"
#include "kavelo/net/grpc_connect.h"
#include "kavelo/net/grpc_interceptors.h"
#include "kavelo/net/trace.h"

namespace kavelo::net {
namespace {

using kavelo::testing::FakeProcess;
using namespace std::chrono_literals;
using nlohmann::json;

// The full method path; the trace layer splits it into the service and method span fields.
constexpr const char* kSubmit = "/kavelo_cloud.control_plane.client.v1.ClientService/SubmitQuery";
// 10 MiB, the 10485760 bytes named in the limit errors below.
constexpr size_t kLimit = 10 * 1024 * 1024;

struct FakeGrpc {
  // The script is passed as a single JSON argument on the fake's command line.
  explicit FakeGrpc(const json& script)
      : process({KAVELO_TEST_PYTHON, std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/control_plane_grpc.py", "--script",
                 script.dump()}) {
    // The first line must read "PORT <n>"; `substr(5)` drops "PORT ".
    auto first = process.line();
    if (!first || !first->starts_with("PORT ")) throw std::runtime_error("fake did not start");
    address = "http://127.0.0.1:" + first->substr(5);
  }
  // Gives a null JSON when the process yields no further line; tests use that to tell whether a
  // call reached the server.
  json request() {
    auto l = process.line();
    return l ? json::parse(*l) : json();
  }
  FakeProcess process;
  std::string address;
};

// The version pair is sent as `x-client-version` and `x-kavelo-version`, as
// `CarriesMetadataAndBytesExactly` checks.
std::shared_ptr<grpc::Channel> channel_to(const std::string& address) {
  GrpcChannelOptions options;
  options.user_agent = "kavelo-cloud/0.3.1";
  options.version_headers = {{"0.3.1", "1.20.0"}};
  return make_grpc_channel(address, options).value();
}

// Both directions get the same 10 MiB limit.
GrpcCallOptions limited(Metadata metadata = {}) {
  GrpcCallOptions o;
  o.metadata = std::move(metadata);
  o.max_send_bytes = kLimit;
  o.max_recv_bytes = kLimit;
  return o;
}

// Each call runs to completion on the calling thread before the next starts.
core::Result<std::string> call(std::shared_ptr<grpc::Channel> ch, std::string body, GrpcCallOptions options) {
  return core::block_on_plain(grpc_unary(std::move(ch), kSubmit, std::move(body), std::move(options)));
}

// The fake reports metadata as [key, value] pairs; every value of `key` is collected so duplicates
// would show.
std::vector<std::string> values(const json& req, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& kv : req["metadata"])
    if (kv[0] == key) out.push_back(kv[1]);
  return out;
}

TEST(GrpcBridge, CarriesMetadataAndBytesExactly) {
  FakeGrpc fake(json::array({{{"bytes_hex", "0a060a0471756572"}}}));
  auto ch = channel_to(fake.address);
  // The explicit length keeps the embedded NUL and the 0xff byte, which the C-string constructor
  // would cut at the NUL.
  std::string body("\x0a\x03\x0a\x01x\x1a\x02\x00\xff", 9);
  auto r = call(ch, body, limited({{"authorization", "Bearer t0k"}, {"x-client-version", "caller's"}}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, std::string("\x0a\x06\x0a\x04quer", 8));
  auto req = fake.request();
  EXPECT_EQ(req["method"], "SubmitQuery");
  EXPECT_EQ(req["body_hex"], "0a030a01781a0200ff");
  EXPECT_EQ(values(req, "authorization"), std::vector<std::string>{"Bearer t0k"});
  // The caller's `x-client-version` is replaced by the channel's version, leaving a single value.
  EXPECT_EQ(values(req, "x-client-version"), std::vector<std::string>{"0.3.1"});
  EXPECT_EQ(values(req, "x-kavelo-version"), std::vector<std::string>{"1.20.0"});
  auto agent = values(req, "user-agent");
  ASSERT_EQ(agent.size(), 1u);
  // gRPC appends its own `grpc-c++/` token after the configured agent.
  EXPECT_TRUE(agent[0].starts_with("kavelo-cloud/0.3.1 grpc-c++/")) << agent[0];
}

TEST(GrpcBridge, WithoutAVersionRecordTheAgentIsBareAndNoVersionsAreSent) {
  FakeGrpc fake(json::array({{{"bytes_hex", ""}}}));
  GrpcChannelOptions options;
  options.user_agent = "kavelo-cloud";
  auto ch = make_grpc_channel(fake.address, options).value();
  ASSERT_TRUE(call(ch, "", limited({{"x-client-version", "mine"}})).has_value());
  auto req = fake.request();
  EXPECT_EQ(values(req, "x-client-version"), std::vector<std::string>{"mine"});
  // Without a version record the caller's `x-client-version` is left alone and no
  // `x-kavelo-version` is added.
  EXPECT_TRUE(values(req, "x-kavelo-version").empty());
  EXPECT_TRUE(values(req, "user-agent").at(0).starts_with("kavelo-cloud grpc-c++/")) << values(req, "user-agent")[0];
}

TEST(GrpcBridge, EnforcesTheMessageLimitsInBothDirections) {
  // Only two answers for three calls: the oversized send is refused before it reaches the fake, so
  // it consumes no script entry.
  FakeGrpc fake(json::array({{{"size", kLimit}}, {{"size", kLimit + 1}}}));
  auto ch = channel_to(fake.address);

  auto at_limit = call(ch, std::string(kLimit, 'a'), limited());
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().display();
  EXPECT_EQ(at_limit->size(), kLimit);
  EXPECT_EQ(fake.request()["body_len"], kLimit);

  // One byte over the send limit fails on the client with code 11.
  auto over = call(ch, std::string(kLimit + 1, 'a'), limited());
  ASSERT_FALSE(over.has_value());
  const auto& status = *over.error().get<core::ApiError::Kind::GRPCError>();
  EXPECT_EQ(status.code, 11);
  EXPECT_EQ(status.message,
            "Error, encoded message length too large: found 10485761 bytes, the limit is: 10485760 bytes");

  // The second script entry answers with kLimit + 1 bytes, which the receive limit rejects.
  auto big_answer = call(ch, "", limited());
  ASSERT_FALSE(big_answer.has_value());
  const auto& recv = *big_answer.error().get<core::ApiError::Kind::GRPCError>();
  EXPECT_EQ(recv.code, 11);
  EXPECT_EQ(recv.message,
            "Error, decoded message length too large: found 10485761 bytes, the limit is: 10485760 bytes");
  // The oversized request never reached the server: the next request it saw is the empty one.
  EXPECT_EQ(fake.request()["body_hex"], "");
}

TEST(GrpcBridge, InvalidMetadataFailsTheCallWithoutSendingIt) {
  FakeGrpc fake(json::array({{{"bytes_hex", ""}}}));
  auto ch = channel_to(fake.address);
  // Bad metadata: a newline in a value, an uppercase key, a reserved `grpc-` key, a control byte,
  // and non-ASCII bytes.
  const Metadata bad[] = {{{"authorization", "Bearer a\nb"}},
                          {{"Authorization", "x"}},
                          {{"grpc-timeout", "1S"}},
                          {{"authorization", std::string("Bearer \x01", 8)}},
                          {{"x", "caf\xc3\xa9"}}};
  for (const auto& md : bad) {
    auto r = call(ch, "", limited(md));
    ASSERT_FALSE(r.has_value());
    const auto& status = *r.error().get<core::ApiError::Kind::GRPCError>();
    // Each fails locally with code 13, and the message neither breaks lines nor echoes the value.
    EXPECT_EQ(status.code, 13);
    EXPECT_EQ(status.message.find("\n"), std::string::npos);
    EXPECT_EQ(status.message.find("Bearer"), std::string::npos);  // the value is never quoted
  }
  // The fake's single answer is still unused, which shows none of the five bad calls was sent.
  auto ok = call(ch, "", limited({{"authorization", "Bearer ok"}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(values(fake.request(), "authorization"), std::vector<std::string>{"Bearer ok"});
}

// `find_field` yields a pointer to an optional value; an absent field and a field without a value
// both come back as `nullopt`.
std::optional<trace::Value> field(const trace::Record& r, std::string_view name) {
  const auto* f = trace::find_field(r, name);
  return f ? *f : std::nullopt;
}

TEST(GrpcBridge, ServerStatusAndSpanFields) {
  trace::Capture capture(trace::Level::Info);
  // Four calls in order: code 5 with a message, 14 with none, 3 with a newline and non-ASCII text,
  // then a success.
  FakeGrpc fake(json::array({{{"code", 5}, {"message", "missing"}},
                             {{"code", 14}},
                             {{"code", 3}, {"message", "50% off\n\u00e9"}},
                             {{"bytes_hex", ""}}}));
  auto ch = channel_to(fake.address);
  auto not_found = call(ch, "", limited());
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().get<core::ApiError::Kind::GRPCError>()->code, 5);
  EXPECT_EQ(not_found.error().get<core::ApiError::Kind::GRPCError>()->message, "missing");
  auto unavailable = call(ch, "", limited());
  ASSERT_FALSE(unavailable.has_value());
  auto encoded = call(ch, "", limited());
  ASSERT_FALSE(encoded.has_value());
  // The caller's error carries the decoded text, while the span keeps the encoded header form.
  EXPECT_EQ(encoded.error().get<core::ApiError::Kind::GRPCError>()->message, "50% off\n\xc3\xa9");
  ASSERT_TRUE(call(ch, "", limited()).has_value());

  // One closed span per call, four in all.
  auto spans = capture.closed_spans("RPC request");
  ASSERT_EQ(spans.size(), 4u);
  using V = trace::Value;
  for (const auto& s : spans) {
    EXPECT_EQ(s.target, "grpc_otel");
    EXPECT_EQ(s.level, trace::Level::Info);
    EXPECT_EQ(field(s, "service_name"), V(std::string("kavelo-cloud-client")));
    EXPECT_EQ(field(s, "otel.kind"), V(std::string("client")));
    EXPECT_EQ(field(s, "rpc.system"), V(std::string("grpc")));
    EXPECT_EQ(field(s, "rpc.service"), V(std::string("kavelo_cloud.control_plane.client.v1.ClientService")));
    EXPECT_EQ(field(s, "rpc.method"), V(std::string("SubmitQuery")));
    EXPECT_EQ(field(s, "otel.name"), V(std::string("kavelo_cloud.control_plane.client.v1.ClientService/SubmitQuery")));
    // The peer address and port are not recorded on the span.
    EXPECT_EQ(field(s, "server.address"), std::nullopt);
    EXPECT_EQ(field(s, "network.peer.port"), std::nullopt);
  }
  EXPECT_EQ(field(spans[0], "rpc.grpc.status_code"), V(int64_t{5}));
  EXPECT_EQ(spans[0].error_status, "missing");
  // The server sent an empty "grpc-message": the description stays empty.
  EXPECT_EQ(field(spans[1], "rpc.grpc.status_code"), V(int64_t{14}));
  EXPECT_EQ(spans[1].error_status, "");
  // The description is the header's text as sent, still percent-encoded.
  EXPECT_EQ(field(spans[2], "rpc.grpc.status_code"), V(int64_t{3}));
  EXPECT_EQ(spans[2].error_status, "50%25 off%0A%C3%A9");
  // The status of an answer that carried a message arrives in trailers, which this layer never reads.
  EXPECT_EQ(field(spans[3], "rpc.grpc.status_code"), std::nullopt);
  EXPECT_EQ(spans[3].error_status, std::nullopt);
}

// A loopback port whose connections the kernel accepts and nobody ever reads.
struct SilentListener {
  // Binding to port 0 lets the kernel choose one; `getsockname` reads it back. The backlog lets
  // the kernel complete handshakes that nobody accepts.
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) || listen(fd, 8) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len))
      throw std::runtime_error("listen");
    port = ntohs(addr.sin_port);
  }
  // Closing the socket drops any connections queued on it.
  ~SilentListener() { close(fd); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
  int fd = -1;
  int port = 0;
};

// A failure the client made itself is no answer of the server: the span gets neither a code nor a status.
TEST(GrpcBridge, ClientMadeFailuresLeaveTheSpanStatusUnset) {
  trace::Capture capture(trace::Level::Info);
  // The fake delays its answer, so the third call is still in flight when it is cancelled.
  FakeGrpc fake(json::array({{{"sleep", 3}}}));
  auto ch = channel_to(fake.address);

  auto refused = call(channel_to("http://127.0.0.1:1"), "", limited());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get<core::ApiError::Kind::GRPCError>()->code, kGrpcUnknown);  // not ready

  // A server that never speaks: a grpc server would end the call itself once the deadline it was sent passes.
  SilentListener silent;
  auto short_deadline = limited();
  // Against the silent port only the client's own 200 ms deadline can end the call.
  short_deadline.timeout = std::chrono::milliseconds(200);
  auto late = call(channel_to(silent.address()), "", short_deadline);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().get<core::ApiError::Kind::GRPCError>()->code, kGrpcDeadlineExceeded);

  // `request()` blocks until the fake reports the call, so `cancel` hits a call already in flight.
  auto pending = core::Pending<std::string>::start(grpc_unary(ch, kSubmit, "", limited()));
  ASSERT_FALSE(fake.request().is_null());  // the call reached the server
  pending.cancel();
  ASSERT_TRUE(pending.wait_for(std::chrono::seconds(10)));
  auto cancelled = pending.take();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().get<core::ApiError::Kind::GRPCError>()->code, kGrpcCancelled);

  // The last span closes when grpc++ lets go of the cancelled call.
  for (int i = 0; i < 200 && capture.closed_spans("RPC request").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto spans = capture.closed_spans("RPC request");
  ASSERT_EQ(spans.size(), 3u);
  for (const auto& s : spans) {
    EXPECT_EQ(field(s, "rpc.grpc.status_code"), std::nullopt);
    EXPECT_EQ(s.error_status, std::nullopt);
  }
}

TEST(GrpcTraceLayer, MessagesAreShownAsTheirHeaderText) {
  EXPECT_EQ(grpc_message_header("plain text ~!"), "plain text ~!");
  EXPECT_EQ(grpc_message_header(""), "");
  // '%' becomes %25, tab %09, 0x7f %7F, NUL %00 and 0xff %FF; the explicit length of 5 keeps the
  // NUL. The first expectation shows printable ASCII passes unchanged.
  EXPECT_EQ(grpc_message_header(std::string("%\t\x7f\x00\xff", 5)), "%25%09%7F%00%FF");
}

TEST(GrpcBridge, CancellingTheAwaiterCancelsTheCall) {
  // The answer is delayed far beyond the 5 s bound below, so only the cancellation can end the
  // call in time.
  FakeGrpc fake(json::array({{{"sleep", 30}}}));
  auto ch = channel_to(fake.address);
  auto pending = core::Pending<std::string>::start(grpc_unary(ch, kSubmit, "", limited()));
  ASSERT_FALSE(fake.request().is_null());  // the call is in flight on the server
  auto started = std::chrono::steady_clock::now();
  pending.cancel();
  ASSERT_TRUE(pending.wait_for(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto r = pending.take();
  ASSERT_FALSE(r.has_value());
  // Code 1 is gRPC's CANCELLED.
  EXPECT_EQ(r.error().get<core::ApiError::Kind::GRPCError>()->code, 1);
}

// The call's context holds its channel; a channel whose last holder is released on one of grpc++'s callback
// threads shuts that thread's queue down from inside it and aborts the process.
TEST(GrpcBridge, ChannelsDroppedRightAfterTheirCallAreReleasedSafely) {
  FakeGrpc fake(json::array({{{"bytes_hex", ""}}}));
  // A new channel each round, dropped as soon as its call returns.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(call(channel_to(fake.address), "", limited()).has_value());
}

// The call waits until the channel is ready; one that cannot connect ends the call with the channel's reason.
// A call that skips the wait (a retry's) gets the transport's own UNAVAILABLE, on a fresh channel and on one
// that has failed already.
TEST(GrpcBridge, RefusedConnectionIsAnErrorNotACrash) {
  struct Case {
    bool wait_until_ready;
    int code;
    std::string prefix;
  };
  // Both cases share this channel, so the second one meets a channel that has already failed.
  auto ch = channel_to("http://127.0.0.1:1");
  // Waiting gives code 2 with a "Service was not ready:" prefix; skipping the wait gives 14. Both
  // messages end with the OS reason.
  for (const auto& c : {Case{true, 2, "Service was not ready: failed to connect to all addresses"},
                        Case{false, 14, "failed to connect to all addresses"}}) {
    auto options = limited();
    options.wait_until_ready = c.wait_until_ready;
    auto r = call(ch, "", options);
    ASSERT_FALSE(r.has_value());
    const auto& status = *r.error().get<core::ApiError::Kind::GRPCError>();
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_TRUE(status.message.starts_with(c.prefix)) << status.message;
    EXPECT_TRUE(status.message.ends_with("Connection refused")) << status.message;
  }
  auto options = limited();
  options.wait_until_ready = false;
  // A fresh channel without the wait fails with 14 too.
  auto r = call(channel_to("http://127.0.0.1:1"), "", options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<core::ApiError::Kind::GRPCError>()->code, 14);
}

// The retry layer's poll: a channel takes a call unless it has shut down, and is not waited for.
TEST(GrpcReadiness, PolledOnceWithoutWaiting) {
  FakeGrpc fake(json::array({{{"bytes_hex", ""}}}));
  auto live = channel_to(fake.address);
  auto refused = channel_to("http://127.0.0.1:1");
  EXPECT_TRUE(grpc_ready_now(*refused));  // idle: asked to connect, takes the call meanwhile
  // A wait on the refused channel reports false.
  EXPECT_EQ(core::block_on_plain(grpc_wait_ready(refused)).value(), false);
  EXPECT_TRUE(grpc_ready_now(*refused));  // between connection attempts: the call fails fast, and is retried
  EXPECT_EQ(core::block_on_plain(grpc_wait_ready(live)).value(), true);
  EXPECT_TRUE(grpc_ready_now(*live));
  // A call's own time-out bounds the wait (here on a TLS handshake nobody answers); the call then meets its
  // deadline.
  SilentListener silent;
  auto started = std::chrono::steady_clock::now();
  auto hanging = channel_to("https://127.0.0.1:" + std::to_string(silent.port));
  // True once the 200 ms bound passes, leaving the call to meet its own deadline.
  EXPECT_EQ(core::block_on_plain(grpc_wait_ready(hanging, 200ms)).value(), true);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
}

TEST(GrpcEndpoints, ParsesAddresses) {
  // An https endpoint without a port gets 443. Brackets around IPv6 hosts are kept, a trailing
  // slash is dropped, and `unix:` targets pass through whole.
  EXPECT_EQ(parse_grpc_endpoint("https://api.kavelo.cloud:443")->target, "api.kavelo.cloud:443");
  EXPECT_TRUE(parse_grpc_endpoint("https://api.kavelo.cloud")->tls);
  EXPECT_EQ(parse_grpc_endpoint("https://api.kavelo.cloud")->target, "api.kavelo.cloud:443");
  EXPECT_EQ(parse_grpc_endpoint("http://[::1]:8080/")->target, "[::1]:8080");
  EXPECT_FALSE(parse_grpc_endpoint("http://[::1]:8080/")->tls);
  EXPECT_EQ(parse_grpc_endpoint("unix:///tmp/s")->target, "unix:///tmp/s");
  // Rejected: no scheme, an unsupported scheme, an empty host, a port over 65535, userinfo, and an
  // empty unix path.
  for (const char* bad : {"api.kavelo.cloud:443", "ftp://x", "https://", "https://h:99999", "https://u@h", "unix:"})
    EXPECT_FALSE(parse_grpc_endpoint(bad).has_value()) << bad;
}

TEST(GrpcTraceLayer, SplitsPathsFromTheEnd) {
  using P = std::pair<std::string, std::string>;
  // The last two segments are taken, so leading ones are ignored. A lone segment has an empty
  // service, and an empty string has no result.
  EXPECT_EQ(split_rpc_path("/pkg.Service/Method"), (P{"pkg.Service", "Method"}));
  EXPECT_EQ(split_rpc_path("/a/pkg.Service/Method"), (P{"pkg.Service", "Method"}));
  EXPECT_EQ(split_rpc_path("/Method"), (P{"", "Method"}));
  EXPECT_EQ(split_rpc_path("/"), (P{"", ""}));
  EXPECT_EQ(split_rpc_path(""), std::nullopt);
}

TEST(GrpcTraceLayer, HeaderCarriers) {
  // `HeaderMap` holds duplicate keys.
  HeaderMap headers{{"traceparent", "a"}, {"traceparent", "b"}, {"other", "x"}};
  HeaderInjector injector(headers);
  // `set` lowercases the key and replaces every existing value, leaving one `traceparent`; `get`
  // matches keys case-insensitively.
  injector.set("TraceParent", "new");
  EXPECT_EQ(headers.count("traceparent"), 1u);
  EXPECT_EQ(HeaderExtractor(headers).get("TRACEPARENT"), "new");
  // Keys with a space or colon, empty keys, and values with a newline are ignored. The UTF-8 value
  // is stored, and `reserve` adds no entries.
  for (const char* bad_key : {"a b", "a:b", ""}) injector.set(bad_key, "v");
  injector.set("k", "line\nfeed");
  injector.set("utf", "caf\xc3\xa9");
  injector.reserve(10);
  HeaderExtractor extractor(headers);
  EXPECT_EQ(headers.size(), 3u);
  EXPECT_EQ(extractor.get("utf"), std::nullopt);  // stored, but not readable as text
  // Keys come back once each, in key order.
  EXPECT_EQ(extractor.keys(), (std::vector<std::string>{"other", "traceparent", "utf"}));

  // If any value of a key is not text, both `get` and `get_all` give `nullopt`, even when another
  // value is plain.
  HeaderMap twice{{"k", "\xff"}, {"k", "plain"}};
  EXPECT_EQ(HeaderExtractor(twice).get("k"), std::nullopt);
  EXPECT_EQ(HeaderExtractor(twice).get_all("k"), std::nullopt);
  HeaderMap first{{"k", "one"}, {"k", "two"}};
  // With two text values, `get_all` yields only the first.
  EXPECT_EQ(HeaderExtractor(first).get_all("k"), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace kavelo::net
