// grpc++ client interceptors: the version headers and the "RPC request" trace span.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace grpc::experimental {
class ClientInterceptorFactoryInterface;
}

namespace kavelo::net {

// Sets "x-client-version" then "x-kavelo-version" on every call, replacing earlier values; never rejects.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> version_interceptor(
    std::string client_version_header, std::string host_version_header);

// The fields of one "RPC request" span, as recorded when the call ends.
struct RpcSpanFields {
  std::string service_name;
  std::string otel_kind = "client";
  std::string rpc_system = "grpc";
  std::string rpc_service = "grpc";
  std::string rpc_method = "grpc";
  std::optional<std::string> otel_name;
  std::optional<int32_t> status_code;
  std::optional<std::string> error_description;  // set for a status that counts as an error
};

// Wraps every call in an INFO span "RPC request" (target "grpc_otel") recording service, method and, for an
// answer that carried its status without a message (a trailers-only answer), the status code; hands the
// outgoing headers to the process-wide propagator.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> trace_interceptor(std::string service_name);

// Path "/pkg.Service/Method" split from the end: service and method, when both pieces exist.
std::optional<std::pair<std::string, std::string>> split_rpc_path(std::string_view path);

// Test seam: sees every span's fields when it closes. Not reachable from Python.
void set_rpc_span_observer(std::function<void(const RpcSpanFields&)> observer);

}  // namespace kavelo::net
