/*
 * Turns client options into a prepared gRPC endpoint and connects to the scheduler with retries.
 * prepare_endpoint checks once everything that can fail without the network: TLS material, header
 * names and values, and the version record. create_channel makes one connected channel from that
 * shared endpoint. retry_connect repeats attempts with growing pauses until one succeeds or the
 * time budget has passed. connect_scheduler chains the two, capturing the endpoint in the attempt
 * closure so every attempt reuses it.
 */
#include "kavelo/scheduler/channel.h"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavelo/core/versions.h"
#include "kavelo/net/api_client.h"
#include "kavelo/net/grpc_channel.h"
#include "kavelo/net/grpc_connect.h"
#include "kavelo/net/grpc_interceptors.h"
#include "kavelo/net/grpc_metadata.h"
#include "kavelo/net/pem.h"
#include "kavelo/net/trace.h"

namespace kavelo::scheduler {

using grpc::experimental::ClientInterceptorFactoryInterface;
using grpc::experimental::InterceptionHookPoints;

// Filled only by prepare_endpoint and then shared read-only by all attempts. target is the
// host:port that is dialled, and authority is set only when a domain name is given.
struct PreparedEndpoint {
  std::string target;
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::optional<std::string> authority;  // domain_name:port
  std::optional<std::string> tls_name;   // domain_name, for TLS only
  std::optional<core::client::Versions> versions;
  ParsedHeaders extra_headers;
};

namespace {

// Builds an error that surfaces as a Python ValueError, named by its class in the text.
core::ApiError value_error(std::string text) { return core::ApiError::py_err({"ValueError: " + text, nullptr}); }

core::ApiError transport_error(std::string cause) {
  return core::ApiError::grpc_transport({core::GrpcTransportError::Kind::Transport, std::move(cause)});
}

// Adds each extra header to a call's initial metadata unless the call already carries that name,
// so headers set by the call or by earlier layers win. It borrows the factory's map, so the
// factory must outlive every interceptor it creates.
class ExtraHeaders : public grpc::experimental::Interceptor {
 public:
  explicit ExtraHeaders(const ParsedHeaders& headers) : headers_(headers) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      for (const auto& [name, value] : headers_)
        if (md->find(name) == md->end()) md->emplace(name, value);
    }
    // Proceed runs at every hook point, not only at the one that adds headers, so the call always
    // moves on.
    methods->Proceed();
  }

 private:
  const ParsedHeaders& headers_;
};

class ExtraHeadersFactory : public ClientInterceptorFactoryInterface {
 public:
  explicit ExtraHeadersFactory(ParsedHeaders headers) : headers_(std::move(headers)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new ExtraHeaders(headers_);
  }

 private:
  ParsedHeaders headers_;
};

// Builds channel credentials. With insecure set, neither the server certificate nor the call host
// is checked. Otherwise the checked system roots are used, with any CA PEM from the options
// appended, and a given CA that yields no certificate is an error rather than adding nothing.
core::Result<std::shared_ptr<grpc::ChannelCredentials>> tls_credentials(const TlsOptions& tls) {
  if (tls.insecure) {
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    auto creds = grpc::experimental::TlsCredentials(options);
    if (!creds) return std::unexpected(transport_error("cannot build the TLS connector"));
    return creds;
  }
  // CA certificates that cannot be used fail here, at once, rather than in every connection attempt.
  auto roots = net::checked_root_certificates();
  if (!roots) return std::unexpected(transport_error(std::move(roots.error())));
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(*roots);
  if (tls.ca_cert) {
    auto extra = net::pem_certificates(*tls.ca_cert);
    if (!extra) return std::unexpected(transport_error(extra.error()));
    if (extra->empty())
      return std::unexpected(
          transport_error("cannot read the CA certificates given in TLSOptions: no certificate found"));
    options.pem_root_certs += "\n" + *extra;
  }
  auto creds = grpc::SslCredentials(options);
  if (!creds) return std::unexpected(transport_error("cannot build the TLS connector"));
  return creds;
}

}  // namespace

// Example: host h, port 443 and domain_name d give the target "h:443" and the authority "d:443".
// Any failure here returns before a channel exists.
core::Result<std::shared_ptr<const PreparedEndpoint>> prepare_endpoint(const ClientOptions& options) {
  auto endpoint = std::make_shared<PreparedEndpoint>();
  endpoint->host = options.uri.host;
  endpoint->port = options.uri.port;
  endpoint->target = fmt::format("{}:{}", options.uri.host, options.uri.port);
  if (options.domain_name) endpoint->authority = fmt::format("{}:{}", *options.domain_name, options.uri.port);
  // Options that ask for TLS get TLS, whatever the scheme: a token is never sent in the clear by mistake.
  if (options.tls_options || options.uri.scheme == "https") {
    // An https URI without TLS options gets the defaults of TlsOptions.
    auto creds = tls_credentials(options.tls_options.value_or(TlsOptions{}));
    if (!creds) return std::unexpected(std::move(creds.error()));
    endpoint->credentials = std::move(*creds);
  } else {
    endpoint->credentials = grpc::InsecureChannelCredentials();
  }
  if (options.extra_headers) {
    // gRPC carries only lower-case names of [a-z0-9-_.] and values of visible ASCII; anything else would abort
    // the process inside grpc++, so it is refused here, before any call.
    for (const auto& [name, value] : *options.extra_headers) {
      // The first offending header ends preparation, and the error names it. No header is kept
      // unless all of them pass.
      if (!net::valid_metadata_key(name) || !net::valid_metadata_value(name, value))
        return std::unexpected(
            value_error(fmt::format("extra header \"{}\" cannot be sent to the scheduler as gRPC metadata", name)));
    }
    endpoint->extra_headers = *options.extra_headers;
  }
  // The module fills the record on import; without it there are no version headers to send.
  const auto* record = core::try_version_record();
  if (!record)
    return std::unexpected(core::ApiError::py_err({"RuntimeError: the version record has not been filled", nullptr}));
  // The record's headers are copied into the endpoint, so every attempt sends the same version
  // values.
  endpoint->versions = record->headers;
  return endpoint;
}

// Builds one channel with its arguments and interceptor layers, then waits until it is connected
// or the wait ends.
core::Task<std::shared_ptr<grpc::Channel>> create_channel(std::shared_ptr<const PreparedEndpoint> endpoint) {
  net::hold_grpc_library();
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(backend::user_agent(
      endpoint->versions ? std::optional<std::string>(endpoint->versions->client_version_header) : std::nullopt));
  // -1 lifts gRPC's size limits on messages in both directions. Keepalive pings go out every 20
  // seconds.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
  // Every attempt (and every client) gets a connection of its own, free of an earlier attempt's backoff.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The authority names the domain on requests and, under TLS, is the name the certificate is checked for.
  if (endpoint->authority) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, *endpoint->authority);

  std::vector<std::unique_ptr<ClientInterceptorFactoryInterface>> layers;
  layers.push_back(net::trace_interceptor("kavelo-cloud-client"));
  if (endpoint->versions)
    layers.push_back(
        net::version_interceptor(endpoint->versions->client_version_header, endpoint->versions->host_version_header));
  if (!endpoint->extra_headers.empty())
    layers.push_back(std::make_unique<ExtraHeadersFactory>(endpoint->extra_headers));
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(endpoint->target, endpoint->credentials, args,
                                                                         std::move(layers));

  trace::Span span(kSchedulerTarget, trace::Level::Info, "grpc connect",
                   {{"server.address", trace::Value(endpoint->host)},
                    {"server.port", trace::Value(static_cast<uint64_t>(endpoint->port))}});
  // grpc_connect reports a failed wait as an error and a wait that ended unconnected as false.
  // Both end this attempt with an error.
  auto connected = co_await net::grpc_connect(channel);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (!*connected) co_return std::unexpected(transport_error(fmt::format("could not connect to {}", endpoint->target)));
  co_return channel;
}

// A now that is earlier than start gives 0 rather than a wrapped huge value.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Any error from the wait, such as the timer being cancelled, is reported as "cancelled".
core::Task<void> sleep_for(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return core::fail(core::ApiError::other("cancelled"));
  co_return core::ok();
}

// The deadline starts at the first failure, not at the first attempt. Example with the default 60
// s budget: a failure 58 s into the budget gets a 2 s pause instead of 5 s, and the next failure,
// past the deadline, returns its error. A failure landing exactly on the deadline gets a zero
// pause and one more attempt.
core::Task<std::shared_ptr<grpc::Channel>> retry_connect(ConnectLoop loop) {
  auto start = loop.now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::chrono::nanoseconds> previous;
  for (;;) {
    auto attempt = co_await loop.attempt();
    if (attempt) co_return std::move(*attempt);
    auto now = loop.now();
    trace::event(
        kSchedulerTarget, trace::Level::Warn, "Retrying",
        {{"error", trace::Value(attempt.error().debug())}, {"elapsed_ms", trace::Value(elapsed_ms(start, now))}});
    if (!deadline) deadline = now + loop.budget;
    // The next pause is computed from the previous pause, after any cut, and before the deadline
    // check.
    auto next = loop.backoff.next_duration(previous);
    if (now > *deadline) co_return std::unexpected(std::move(attempt.error()));
    auto delay = std::min<std::chrono::nanoseconds>(next, *deadline - now);
    previous = delay;
    core::Result<void> slept;
    // A sleep set on the loop replaces the timer, so the loop can run without real waiting.
    if (loop.sleep)
      slept = co_await loop.sleep(delay);
    else
      slept = co_await sleep_for(delay);
    if (!slept) co_return std::unexpected(std::move(slept.error()));
  }
}

// A failure in prepare_endpoint is returned at once, and no attempt is made.
core::Task<std::shared_ptr<grpc::Channel>> connect_scheduler(const ClientOptions& options) {
  auto endpoint = prepare_endpoint(options);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  ConnectLoop loop;
  loop.attempt = [endpoint = *endpoint] { return create_channel(endpoint); };
  co_return co_await retry_connect(std::move(loop));
}

}  // namespace kavelo::scheduler
