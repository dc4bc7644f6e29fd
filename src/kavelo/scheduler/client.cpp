/*
 * Implements the client for a cluster's scheduler and its observatory. SchedulerClient::connect
 * builds an HTTP client for the observatory REST API, a gRPC channel to the scheduler and an
 * HTTP/2 client for the flight endpoint, in that order. Each scheduler call encodes a protobuf
 * request keyed by query id and adds the bearer token, and for submissions the user header, as
 * metadata. It then makes one gRPC call on the shared channel, decodes the answer and checks the
 * fields it needs. The plan and result calls retry while the scheduler answers UNAVAILABLE, and
 * query details go to the observatory over HTTP.
 */
#include "kavelo/scheduler/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/channel.h>

#include <algorithm>

#include "kavelo/core/utf8.h"
#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_stream.h"
#include "kavelo/net/h2_client.h"
#include "kavelo/net/pem.h"
#include "kavelo/net/protobuf.h"
#include "kavelo/net/trace.h"
#include "kavelo/net/trace_task.h"
#include "kavelo/scheduler/channel.h"
#include "kavelo/scheduler/flight_endpoint.h"

namespace kavelo::scheduler {
namespace {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Usernames are cut to this many characters before they are sent.
constexpr size_t kMaxUserChars = 64;
// Longest wait the result call accepts; longer limits count as this (about a century).
constexpr uint64_t kMaxWaitMs = 100ull * 365 * 24 * 3600 * 1000;

// A Python exception made without the interpreter, raised by its class name at the boundary.
core::ApiError py_error(std::string_view type, std::string message) {
  return core::ApiError::py_err({fmt::format("{}: {}", type, message), nullptr});
}

// gRPC carries visible ASCII only; grpc++ aborts the process on anything else.
bool grpc_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// Builds the full gRPC method path: the service path prefix followed by the method name.
std::string method(std::string_view name) { return std::string(kServicePath) + std::string(name); }

// Sets the query id field, in the id's text form, on any request message that has one.
template <class Message>
common::QueryId* query_id_of(Message& m, const models::Uuid& id) {
  auto* q = m.mutable_query_id();
  q->set_query_id(id.to_string());
  return q;
}

// A transport error passes through unchanged. Otherwise the bytes must decode as Response.
template <class Response>
core::Result<Response> decoded(const core::Result<std::string>& bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  Response response;
  if (auto ok = net::decode_message(*bytes, response); !ok) return std::unexpected(std::move(ok.error()));
  return response;
}

// Only errors of kind GRPCError carry a status. Every other kind yields null, which the retrying
// callers treat as final.
const core::GrpcStatus* status_of(const core::ApiError& e) {
  return e.kind() == core::ApiError::Kind::GRPCError ? e.get<core::ApiError::Kind::GRPCError>().get() : nullptr;
}

// Status codes outside 0 to 6 are reported as 0.
int clamp_status(int code) { return code < 0 || code > 6 ? 0 : code; }

// Accepts "[v6]:port", with an optional numeric %scope after the IPv6 address, or "v4:port". It
// returns the address alone in ip, keeping the brackets for IPv6 and dropping the scope. Host
// names, an empty or non-numeric port, and a missing ':' after ']' are refused.
bool ip_socket_address(std::string_view authority, std::string& ip) {
  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return false;
    auto inner = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
    auto scope = inner.find('%');
    auto address = std::string(inner.substr(0, scope));
    if (scope != std::string_view::npos) {
      auto digits = inner.substr(scope + 1);
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return false;
    ip = "[" + address + "]";
    host = authority.substr(0, close + 1);
  } else {
    auto colon = authority.find(':');
    if (colon == std::string_view::npos) return false;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!is_ipv4(host)) return false;
    ip = std::string(host);
  }
  return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A missing token leaves metadata as it is. An existing authorization entry is replaced, so the
// metadata never holds two of them.
core::Result<void> insert_auth_token(Metadata& metadata, const std::optional<std::string>& token) {
  if (!token) return core::ok();
  std::string value = "Bearer " + *token;
  if (!grpc_value(value))
    return core::fail(py_error("ValueError", "Invalid token: it holds characters that gRPC metadata cannot carry"));
  auto it = std::find_if(metadata.begin(), metadata.end(), [](const auto& e) { return e.first == "authorization"; });
  if (it != metadata.end())
    it->second = std::move(value);
  else
    metadata.emplace_back("authorization", std::move(value));
  return core::ok();
}

// Walks at most kMaxUserChars UTF-8 characters, using each lead byte's width of 1 to 4 bytes, and
// cuts there. The cut must then be visible ASCII, so any non-ASCII character within it fails.
// Example: 70 ASCII characters are sent as the first 64.
core::Result<std::string> username_metadata(std::string_view username) {
  size_t end = 0;
  for (size_t chars = 0; end < username.size() && chars < kMaxUserChars; ++chars) {
    auto c = static_cast<unsigned char>(username[end]);
    end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // end can pass the string's size when the last lead byte announces more bytes than remain, and
  // the min bounds it.
  auto cut = username.substr(0, std::min(end, username.size()));
  if (!grpc_value(cut)) return core::fail(py_error("ValueError", "Invalid username"));
  return std::string(cut);
}

// ---- observatory

ObservatoryRestClient::ObservatoryRestClient(std::string base_url, net::HttpClientOptions http)
    : base_url_(std::move(base_url)),
      chain_(std::make_shared<net::Chain>(
          std::move(http), std::vector<std::shared_ptr<net::Middleware>>{
                               std::make_shared<net::TracingMiddleware>(std::nullopt, std::nullopt, true)})) {}

core::Result<std::unique_ptr<ObservatoryRestClient>> ObservatoryRestClient::build(const ClientOptions& options) {
  const auto& uri = options.uri;
  // A libcurl that cannot be loaded is a client that cannot be built, not a bad URI.
  if (auto unusable = net::libcurl_error())
    return core::fail(
        core::ApiError::http({core::HttpClientError::Kind::Builder, std::nullopt, std::nullopt, std::move(*unusable)}));
  if (auto error = net::url_error(uri.to_string())) return core::fail(py_error("ValueError", *error));
  net::HttpClientOptions http;
  http.connect_timeout = std::chrono::milliseconds(0);
  http.total_timeout = std::chrono::milliseconds(0);
  // The userinfo keeps its trailing '@' so it can be put back in front of the replaced host.
  auto at = uri.authority.rfind('@');
  std::string userinfo = at == std::string::npos ? "" : uri.authority.substr(0, at + 1);
  std::string hostport = at == std::string::npos ? uri.authority : uri.authority.substr(at + 1);
  std::string host = uri.host;
  if (options.domain_name) {
    if (hostport.empty()) return core::fail(py_error("ValueError", "URI has no authority"));
    std::string ip;
    if (!ip_socket_address(hostport, ip))
      return core::fail(py_error(
          "ValueError", fmt::format("URI host must be an IP address when `domain_name` is set, got: {}", hostport)));
    http.resolve.push_back(fmt::format("{}:{}:{}", *options.domain_name, uri.port, ip));
    host = *options.domain_name;
  }
  // The port is left out of the base URL when it is the scheme's default: 443 for https, 80 for
  // http.
  bool default_port = (uri.scheme == "https" && uri.port == 443) || (uri.scheme == "http" && uri.port == 80);
  // Trailing slashes are stripped after the URL is built, so the paths appended later follow
  // exactly one slash.
  std::string base = uri.scheme + "://" + userinfo + host + (default_port ? "" : fmt::format(":{}", uri.port)) +
                     uri.path + (uri.query ? "?" + *uri.query : "");
  while (base.ends_with('/')) base.pop_back();
  // The user's extra headers go on every request as default headers.
  if (options.extra_headers) http.default_headers = *options.extra_headers;
  // Without TLS options the HTTP client's defaults apply. A ca_cert that cannot be read fails the
  // build with a builder error.
  if (options.tls_options) {
    http.insecure = options.tls_options->insecure;
    if (options.tls_options->ca_cert) {
      auto pem = net::pem_certificates(*options.tls_options->ca_cert);
      if (!pem)
        return core::fail(
            core::ApiError::http({core::HttpClientError::Kind::Builder, std::nullopt, std::nullopt, pem.error()}));
      http.extra_ca_pem = std::move(*pem);
    }
  }
  return std::unique_ptr<ObservatoryRestClient>(new ObservatoryRestClient(std::move(base), std::move(http)));
}

// GETs {base}/api/v1/query/{id} with an optional bearer token, accepts only 2xx statuses, and
// converts the parsed body with to_detail. A token that is not a valid header value fails before
// any request is sent.
core::Task<QueryDetail> ObservatoryRestClient::get_query_details(models::Uuid query_id,
                                                                 std::optional<std::string> token) const {
  net::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/api/v1/query/{}", base_url_, query_id.to_string());
  if (token) {
    std::string value = "Bearer " + *token;
    if (!net::valid_header_value(value)) co_return core::fail(py_error("RuntimeError", "builder error"));
    request.headers.emplace_back("authorization", std::move(value));
  }
  auto chain = chain_;  // the client may go while the request is in flight
  auto outcome = co_await chain->send(std::move(request));
  if (!outcome) co_return core::fail(py_error("RuntimeError", net::describe(outcome.error())));
  const auto& response = *outcome;
  // Example: a 404 answer gives a RuntimeError whose text is "Request failed with status: "
  // followed by the status text.
  if (response.status < 200 || response.status > 299)
    co_return core::fail(
        py_error("RuntimeError", "Request failed with status: " + core::http_status_text(response.status)));
  // A body that could not be read in full is an error even under a 2xx status.
  if (response.body_error) co_return core::fail(py_error("RuntimeError", response.body_error->error.description()));
  auto model = parse_query_detail(response.body);
  if (!model)
    co_return core::fail(
        py_error("RuntimeError", fmt::format("error decoding response body for url ({})", response.url)));
  co_return to_detail(std::move(*model));
}

// ---- scheduler

SchedulerClient::SchedulerClient(std::shared_ptr<grpc::Channel> channel,
                                 std::unique_ptr<ObservatoryRestClient> observatory,
                                 std::shared_ptr<net::H2Client> flight)
    : channel_(std::move(channel)), observatory_(std::move(observatory)), flight_(std::move(flight)) {}

// The observatory client is built before any connection attempt, so bad observatory options fail
// without network traffic. The retried channel connection runs inside this span, and the flight
// endpoint comes last.
core::Task<std::shared_ptr<SchedulerClient>> SchedulerClient::connect(ClientOptions scheduler,
                                                                      ClientOptions observatory) {
  trace::Span span(kSchedulerTarget, trace::Level::Info, "SchedulerClient::new", {});
  auto obs = ObservatoryRestClient::build(observatory);
  if (!obs) co_return std::unexpected(std::move(obs.error()));
  auto channel = co_await trace::in_span(span.id(), connect_scheduler(scheduler));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto flight = flight_endpoint(scheduler);
  if (!flight) co_return std::unexpected(std::move(flight.error()));
  co_return std::make_shared<SchedulerClient>(std::move(*channel), std::move(*obs),
                                              std::make_shared<net::H2Client>(std::move(*flight)));
}

// Sends SubmitQuery and returns the new query's id. The username and token are checked before the
// request is built, so an invalid value sends nothing.
core::Task<models::Uuid> SchedulerClient::do_query(SubmitArgs args) const {
  net::GrpcCallOptions options;
  if (args.username) {
    auto user = username_metadata(*args.username);
    if (!user) co_return std::unexpected(std::move(user.error()));
    options.metadata.emplace_back("x-kavelo-user", std::move(*user));
  }
  if (auto ok = insert_auth_token(options.metadata, args.token); !ok) co_return std::unexpected(std::move(ok.error()));
  auto info = make_query_info(args.labels, args.execution_id, args.lineage);
  auto request = encode(make_submit_request(args.settings, std::move(args.plan), info));
  auto response = decoded<cp::SubmitQueryResponse>(
      co_await net::grpc_unary(channel_, method("SubmitQuery"), std::move(request), std::move(options)));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A missing id field is a RuntimeError, while an id that is present but not a UUID is a generic
  // error.
  if (!response->has_query_id())
    co_return core::fail(py_error("RuntimeError", "the scheduler's answer carries no query id"));
  auto id = models::Uuid::parse(response->query_id().query_id());
  if (!id) co_return core::fail(core::ApiError::other("invalid query identifier"));
  co_return *id;
}

// Reads only the first message of the GetQueryStatus stream. A stream that ends without one is an
// error, and the status is clamped to 0..6.
core::Task<int> SchedulerClient::get_query_status(models::Uuid query_id, std::optional<std::string> token) const {
  cp::GetQueryStatusRequest request;
  query_id_of(request, query_id);
  net::GrpcCallOptions options;
  if (auto ok = insert_auth_token(options.metadata, token); !ok) co_return std::unexpected(std::move(ok.error()));
  auto first =
      co_await net::grpc_first_message(channel_, method("GetQueryStatus"), encode(request), std::move(options));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return core::fail(core::ApiError::other("Unexpected End-of-Stream"));
  auto response = decoded<cp::GetQueryStatusResponse>(std::move(**first));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return clamp_status(response->status());
}

// Asks only for the plans named in the field mask. With phys and ir both false, the mask is empty.
core::Task<QueryPlans> SchedulerClient::get_query_plans(models::Uuid query_id, std::optional<std::string> token,
                                                        bool phys, bool ir) const {
  trace::Span span(
      kSchedulerTarget, trace::Level::Info, "get_query_plans",
      {{"phys", trace::Value(phys)}, {"ir", trace::Value(ir)}, {"query_id", trace::Value(query_id.to_string())}});
  cp::GetQueryPlansRequest request;
  query_id_of(request, query_id);
  auto* mask = request.mutable_field_mask();
  if (ir) mask->add_paths("plans.ir");
  if (phys) mask->add_paths("plans.phys");
  auto bytes = encode(request);
  // Pauses between retries start at 50 ms and double up to 250 ms: 50, 100, 200, 250, 250 ms and
  // so on. There is no deadline, so UNAVAILABLE is retried until some other answer comes.
  net::Exponential backoff(std::chrono::milliseconds(50), 2.0, std::chrono::milliseconds(250));
  std::optional<std::chrono::nanoseconds> previous;
  auto start = std::chrono::steady_clock::now();
  // The channel pointer is copied so it stays alive across the awaits.
  auto channel = channel_;
  for (;;) {
    net::GrpcCallOptions options;
    // The token metadata is rebuilt for each attempt.
    if (auto ok = insert_auth_token(options.metadata, token); !ok) co_return std::unexpected(std::move(ok.error()));
    auto answer = co_await trace::in_span(span.id(), net::grpc_unary(channel, method("GetQueryPlans"), bytes, options));
    if (!answer) {
      const auto* status = status_of(answer.error());
      // Any error other than gRPC UNAVAILABLE ends the call. UNAVAILABLE emits the WARN event
      // "Retrying" and pauses before the next attempt.
      if (!status || status->code != net::kGrpcUnavailable) co_return std::unexpected(std::move(answer.error()));
      trace::event(kSchedulerTarget, trace::Level::Warn, "Retrying",
                   {{"error", trace::Value(answer.error().debug())},
                    {"elapsed_ms", trace::Value(elapsed_ms(start, std::chrono::steady_clock::now()))}});
      auto delay = backoff.next_duration(previous);
      previous = delay;
      if (auto slept = co_await sleep_for(delay); !slept) co_return std::unexpected(std::move(slept.error()));
      continue;
    }
    auto response = decoded<cp::GetQueryPlansResponse>(*answer);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (!response->has_plans())
      co_return core::fail(py_error("RuntimeError", "the scheduler's answer carries no query plans"));
    auto& plans = *response->mutable_plans();
    QueryPlans out;
    // Only the DOT and EXPLAIN formats are accepted. Any other value is a RuntimeError.
    switch (plans.format()) {
      case cp::PLAN_FORMAT_DOT:
        out.format = PlanFormat::Dot;
        break;
      case cp::PLAN_FORMAT_EXPLAIN:
        out.format = PlanFormat::Explain;
        break;
      default:
        co_return core::fail(py_error("RuntimeError", "Cluster returned unrecognized query plan format"));
    }
    // Each plan is moved out only when present, so a plan that was not asked for stays empty.
    if (plans.has_ir_plan()) out.ir_plan = std::move(*plans.mutable_ir_plan());
    if (plans.has_phys_plan()) out.phys_plan = std::move(*plans.mutable_phys_plan());
    co_return out;
  }
}

// Waits for a query's result until timeout_ms has passed. The deadline is fixed once, with the
// timeout capped at kMaxWaitMs. Each attempt asks token_factory for a fresh token and gets the
// time left as its gRPC timeout.
core::Task<cp::GetQueryResultResponse> SchedulerClient::get_query_result(models::Uuid query_id,
                                                                         TokenFactory token_factory,
                                                                         uint64_t timeout_ms) const {
  using Clock = std::chrono::steady_clock;
  trace::Span span(kSchedulerTarget, trace::Level::Info, "await_query_result",
                   {{"timeout_ms", trace::Value(timeout_ms)}, {"query_id", trace::Value(query_id.to_string())}});
  auto timed_out = [] { return core::fail(py_error("TimeoutError", "timed out waiting for the query result")); };
  auto deadline = Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMs));
  auto remaining = [&] { return std::max(Clock::duration::zero(), deadline - Clock::now()); };
  cp::GetQueryResultRequest request;
  query_id_of(request, query_id);
  auto bytes = encode(request);
  auto channel = channel_;
  for (;;) {
    auto left = remaining();
    // This check at the top of the loop is what ends the retries: once the deadline has passed,
    // the result is a TimeoutError.
    if (left == Clock::duration::zero()) co_return timed_out();
    auto token = token_factory();
    if (!token) co_return std::unexpected(std::move(token.error()));
    net::GrpcCallOptions options;
    if (auto ok = insert_auth_token(options.metadata, *token); !ok) co_return std::unexpected(std::move(ok.error()));
    options.timeout = left;
    auto answer =
        co_await trace::in_span(span.id(), net::grpc_unary(channel, method("GetQueryResult"), bytes, options));
    if (!answer) {
      const auto* status = status_of(answer.error());
      // DEADLINE_EXCEEDED means the per-call timeout, which is the time left, ran out, so it
      // becomes the same TimeoutError. UNAVAILABLE pauses for result_retry_pause, cut to the time
      // left, then tries again. Example: with 100 ms left, a longer pause is cut to 100 ms, and
      // the next loop top times out.
      if (status && status->code == net::kGrpcDeadlineExceeded) co_return timed_out();
      if (!status || status->code != net::kGrpcUnavailable) co_return std::unexpected(std::move(answer.error()));
      auto pause = std::min<std::chrono::nanoseconds>(result_retry_pause, remaining());
      if (auto slept = co_await sleep_for(pause); !slept) co_return std::unexpected(std::move(slept.error()));
      continue;
    }
    auto response = decoded<cp::GetQueryResultResponse>(*answer);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Both the result and the compute info must be present. The status inside is clamped to 0..6
    // before the answer is returned.
    if (!response->has_query_result() || !response->has_compute_info())
      co_return core::fail(py_error("RuntimeError", "the scheduler's result answer is incomplete"));
    response->set_query_status(clamp_status(response->query_status()));
    co_return std::move(*response);
  }
}

// Sends a request that carries only a query id. The answer's body is ignored, and only success or
// failure is returned.
template <class Request>
core::Task<void> SchedulerClient::unary_by_id(std::string_view name, models::Uuid query_id,
                                              std::optional<std::string> token) const {
  Request request;
  query_id_of(request, query_id);
  net::GrpcCallOptions options;
  if (auto ok = insert_auth_token(options.metadata, token); !ok) co_return std::unexpected(std::move(ok.error()));
  auto answer = co_await net::grpc_unary(channel_, method(name), encode(request), std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return core::ok();
}

core::Task<void> SchedulerClient::cancel_query(models::Uuid query_id, std::optional<std::string> token) const {
  return unary_by_id<cp::CancelQueryRequest>("CancelQuery", query_id, std::move(token));
}

core::Task<void> SchedulerClient::delete_query_result(models::Uuid query_id, std::optional<std::string> token) const {
  return unary_by_id<cp::DeleteQueryResultRequest>("DeleteQueryResult", query_id, std::move(token));
}

// Asks for the compute versions with an empty request. An answer without them is a RuntimeError.
core::Task<cp::ComputeVersions> SchedulerClient::get_compute_versions(std::optional<std::string> token) const {
  net::GrpcCallOptions options;
  if (auto ok = insert_auth_token(options.metadata, token); !ok) co_return std::unexpected(std::move(ok.error()));
  auto response = decoded<cp::GetComputeVersionsResponse>(co_await net::grpc_unary(
      channel_, method("GetComputeVersions"), encode(cp::GetComputeVersionsRequest()), std::move(options)));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->has_versions())
    co_return core::fail(py_error("RuntimeError", "the scheduler's answer carries no compute versions"));
  co_return std::move(*response->mutable_versions());
}

// Query details come from the observatory over HTTP, not from the scheduler. The pointer is copied
// so the observatory client stays alive across the await.
core::Task<QueryDetail> SchedulerClient::get_query_details(models::Uuid query_id,
                                                           std::optional<std::string> token) const {
  auto observatory = observatory_;
  co_return co_await observatory->get_query_details(query_id, std::move(token));
}

}  // namespace kavelo::scheduler
