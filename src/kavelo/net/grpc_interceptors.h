// grpc++ client interceptors: the version headers and the "RPC request" trace span.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavelo/net/grpc_metadata.h"
#include "kavelo/net/trace.h"

namespace grpc::experimental {
class ClientInterceptorFactoryInterface;
}

namespace kavelo::net {

// Sets "x-client-version" then "x-kavelo-version" on every call, replacing earlier values; never rejects.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> version_interceptor(
    std::string client_version_header, std::string host_version_header);

// Wraps every call in an INFO span "RPC request" (target "grpc_otel") recording service, method and, for an
// answer that carried its status without a message (a trailers-only answer), the status code and the
// "grpc-message" text as the error description; hands the outgoing headers to the process-wide propagator.
// A status the client made itself (no server answered) leaves the code and the span status unset.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> trace_interceptor(std::string service_name);

// The span "RPC request" (target "grpc_otel") of a call on `path`, with service and method recorded.
trace::Span rpc_request_span(const std::string& service_name, std::string_view path);
// Hands the request headers to the process-wide propagator, unless they already carry a trace context.
void propagate_trace_context(HeaderMap& headers);
// Records a status that came with the response headers: its code, and for an error its message as description.
void record_rpc_status(trace::Span& span, int code, std::string_view message);

// The "grpc-message" header value that carried a status message: grpc++ hands the message over
// percent-decoded, and gRPC encodes every byte outside visible ASCII, and "%", as "%XX".
std::string grpc_message_header(std::string_view message);

// Path "/pkg.Service/Method" split from the end: service and method, when both pieces exist.
std::optional<std::pair<std::string, std::string>> split_rpc_path(std::string_view path);

}  // namespace kavelo::net
