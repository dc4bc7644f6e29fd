#include "kavelo/net/grpc_channel.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "kavelo/net/grpc_interceptors.h"
#include "kavelo/net/pem.h"
#include "kavelo/net/trace.h"

namespace kavelo::net {
namespace {

// grpc++'s own limits sit well above ours so that our texts and codes come out, yet still bound what a
// misbehaving peer can make us buffer.
constexpr int kTransportMessageLimit = 64 * 1024 * 1024;

constexpr const char* kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

// The system's trust store (or the OpenSSL-standard SSL_CERT_FILE); grpc++'s bundled roots otherwise.
std::string native_root_certificates() {
  const char* override_file = std::getenv("SSL_CERT_FILE");
  for (const char* file : {override_file, kSystemRootsFile}) {
    if (!file || !*file) continue;
    // A file that cannot be read (a directory among them) counts as absent.
    if (auto text = read_certificate_file(file); text && !text->empty()) return std::move(*text);
  }
  return {};
}

std::expected<std::string, std::string> checked_root_certificates() {
  const char* override_file = std::getenv("SSL_CERT_FILE");
  if (override_file && *override_file) return read_root_certificates(override_file);
  auto system = read_certificate_file(kSystemRootsFile);
  return system ? std::move(*system) : std::string();
}

namespace {

// grpc++ runs callback calls on a shared completion queue whose polling threads it shuts down when the last
// channel that used it goes away; that shutdown races with calls starting on a new channel (a double free inside
// gRPC). A channel kept for the process, which has made one callback call, holds the queue open for good.
void pin_callback_queue() {
  // Held by a static so that leak checkers see it as reachable.
  static auto* const channel = new std::shared_ptr<grpc::Channel>(
      grpc::CreateChannel("unix:/nonexistent/kavelo-pin", grpc::InsecureChannelCredentials()));
  grpc::GenericStub stub(*channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now());
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  stub.UnaryCall(&context, "/kavelo.Pin/Pin", grpc::StubOptions(), &request, &response, [&](grpc::Status) {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
}

// gRPC's own log lines (those its GRPC_VERBOSITY lets through, errors by default) become events of target "grpc":
// written only where a sink asks for them, never straight to standard error.
void route_grpc_log(gpr_log_func_args* args) {
  trace::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? trace::Level::Error
                       : args->severity == GPR_LOG_SEVERITY_INFO ? trace::Level::Info
                                                                 : trace::Level::Debug;
  if (!trace::enabled(kGrpcLogTarget, level)) return;
  trace::event(
      kGrpcLogTarget, level, args->message ? args->message : "",
      {{"log.file", std::string(args->file ? args->file : "")}, {"log.line", static_cast<int64_t>(args->line)}});
}

}  // namespace

void hold_grpc_library() {
  [[maybe_unused]] static const bool logs = (gpr_set_log_function(&route_grpc_log), true);
  // One library reference held for the process: dropping the last channel would otherwise shut gRPC down,
  // which waits up to 10 s for its background objects (and any later channel would start it all again).
  [[maybe_unused]] static const bool library = (grpc_init(), pin_callback_queue(), true);
}

std::expected<GrpcEndpoint, std::string> parse_grpc_endpoint(std::string_view address) {
  if (address.starts_with("unix:")) {
    if (address.size() == 5 || address == "unix://") return std::unexpected("invalid URI: empty socket path");
    return GrpcEndpoint{std::string(address), "", false};
  }
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(std::string("invalid URI: missing scheme"));
  auto scheme = address.substr(0, scheme_end);
  bool tls;
  std::string_view default_port;
  if (scheme == "https") {
    tls = true;
    default_port = "443";
  } else if (scheme == "http") {
    tls = false;
    default_port = "80";
  } else {
    return std::unexpected("invalid URI: unsupported scheme `" + std::string(scheme) + "`");
  }
  auto rest = address.substr(scheme_end + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(std::string("invalid URI: user information is not allowed"));
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid URI: unclosed IPv6 literal"));
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(std::string("invalid URI: bad authority"));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("invalid URI: empty host"));
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7F) return std::unexpected(std::string("invalid URI: invalid host"));
  }
  if (port.empty()) port = default_port;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::unexpected(std::string("invalid URI: invalid port"));
  std::string bare_host(host.starts_with('[') ? host.substr(1, host.size() - 2) : host);
  return GrpcEndpoint{std::string(host) + ":" + std::string(port), bare_host, tls};
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> make_grpc_channel(std::string_view address,
                                                                             const GrpcChannelOptions& options) {
  hold_grpc_library();
  auto endpoint = parse_grpc_endpoint(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  for (unsigned char c : options.user_agent) {
    if (c < 0x20 || c >= 0x7F) return std::unexpected(std::string("invalid user agent"));
  }
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(options.user_agent);
  args.SetMaxReceiveMessageSize(kTransportMessageLimit);
  args.SetMaxSendMessageSize(kTransportMessageLimit);
  // Each client object owns its connection, as the callers expect separate clients to be separate.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      endpoint->tls ? grpc::SslCredentials({native_root_certificates(), "", ""}) : grpc::InsecureChannelCredentials();
  if (!credentials) return std::unexpected(std::string("TLS configuration could not be built"));

  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  if (options.version_headers)
    interceptors.push_back(version_interceptor(options.version_headers->first, options.version_headers->second));
  interceptors.push_back(trace_interceptor(options.trace_service_name));
  return grpc::experimental::CreateCustomChannelWithInterceptors(endpoint->target, credentials, args,
                                                                 std::move(interceptors));
}

}  // namespace kavelo::net
