// gRPC channels to the service: endpoint parsing, TLS, user agent and our client interceptors.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavelo/net/grpc_metadata.h"

namespace grpc {
class Channel;
}

namespace kavelo::net {

struct GrpcEndpoint {
  std::string target;  // what grpc++ dials: "host:port" or "unix:..."
  std::string host;    // for TLS name checks; empty for local sockets
  bool tls = false;
};

// "https://host[:port]" (TLS, default port 443), "http://host[:port]" (plain, default 80), "unix:path" or
// "unix://path" (local socket). Anything else is an error naming the cause.
std::expected<GrpcEndpoint, std::string> parse_grpc_endpoint(std::string_view address);

// The tracing target of gRPC's own log lines.
inline constexpr const char* kGrpcLogTarget = "grpc";

// Takes gRPC's library reference for the process (and keeps its callback queue open) and routes gRPC's logging
// into the tracing facility; every channel maker calls it first. Idempotent.
void hold_grpc_library();

// The PEM text of the system's trust store (or of SSL_CERT_FILE); empty when neither can be read, which leaves
// grpc++ its bundled roots.
std::string native_root_certificates();

// The same roots, except that an SSL_CERT_FILE that is set must be read and hold a certificate: otherwise the
// reason, naming the file. The system's store still counts as absent when it cannot be read.
std::expected<std::string, std::string> checked_root_certificates();

struct GrpcChannelOptions {
  std::string user_agent;  // grpc++ appends its own product token after a blank
  // "x-client-version" and "x-kavelo-version" values; absent: no version entries are added.
  std::optional<std::pair<std::string, std::string>> version_headers;
  // The trace layer's service name ("RPC request" span).
  std::string trace_service_name = "kavelo-cloud-client";
};

// A lazily connecting channel whose calls pass the version interceptor, then the trace interceptor.
// grpc++'s own message limits are set far above ours so that ours decide.
std::expected<std::shared_ptr<grpc::Channel>, std::string> make_grpc_channel(std::string_view address,
                                                                             const GrpcChannelOptions& options);

}  // namespace kavelo::net
