/*
 * Builds the two client interceptors that a channel installs, plus the tracing helpers they use.
 * For each call, the version factory makes an interceptor that replaces any "x-client-version" and
 * "x-kavelo-version" entries in the outgoing initial metadata with the factory's two values. For
 * each call, the trace factory makes an interceptor that opens an "RPC request" span named from
 * the call's path. That interceptor injects the global propagator's context unless the headers
 * already carry one, and records the status when the server answers without a message. Error texts
 * put on a span are percent-escaped by grpc_message_header.
 */
#include "kavelo/net/grpc_interceptors.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>

#include "kavelo/net/grpc_metadata.h"
#include "kavelo/net/trace.h"

namespace kavelo::net {
namespace {

using grpc::experimental::ClientInterceptorFactoryInterface;
using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;

class VersionInterceptor : public Interceptor {
 public:
  VersionInterceptor(const std::string& client, const std::string& host) : client_(client), host_(host) {}
  // Each key is erased before it is emplaced, so the metadata multimap ends with exactly one entry
  // per key, even when the caller's own call metadata already set one.
  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      md->erase("x-client-version");
      md->emplace("x-client-version", client_);
      md->erase("x-kavelo-version");
      md->emplace("x-kavelo-version", host_);
    }
    // Proceed is reached at every hook point, not only the one handled above; without it the call
    // would not go on.
    methods->Proceed();
  }

 private:
  // These refer to the strings held by the VersionFactory that created this interceptor.
  const std::string& client_;
  const std::string& host_;
};

class VersionFactory : public ClientInterceptorFactoryInterface {
 public:
  VersionFactory(std::string client, std::string host) : client_(std::move(client)), host_(std::move(host)) {}
  Interceptor* CreateClientInterceptor(ClientRpcInfo*) override { return new VersionInterceptor(client_, host_); }

 private:
  std::string client_;
  std::string host_;
};

constexpr const char* kTraceTarget = "grpc_otel";

// grpc core marks a status that arrived from the server this way in the call's debug error text; statuses it
// makes itself (connect failures, cancellation, deadline, a broken connection) carry their own texts.
bool status_from_peer(std::string_view debug_error) { return debug_error.contains("Error received from peer"); }

class TraceInterceptor : public Interceptor {
 public:
  // A null method becomes an empty path, which split_rpc_path cannot split, so the span keeps its
  // placeholder "grpc" service and method.
  TraceInterceptor(ClientRpcInfo* info, const std::string& service_name, const char* method)
      : info_(info), span_(rpc_request_span(service_name, method ? method : "")) {}

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA))
      propagate_trace_context(*methods->GetSendInitialMetadata());
    // This flag separates a reply that carried a message from one that was only a status; only the
    // latter is recorded below.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr)
      got_message_ = true;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS) && !got_message_) {
      // Only an answer whose status came with its headers (no message) reveals it to this layer, and only a
      // status the server sent: one the client made itself (connection failure, cancellation, deadline)
      // passes through unrecorded.
      const auto* status = methods->GetRecvStatus();
      int code = static_cast<int>(status->error_code());
      // An OK code is always recorded. A failing code is recorded only when grpc core's debug text
      // marks it as received from the peer.
      if (code == 0 || status_from_peer(info_->client_context()->debug_error_string())) {
        record_rpc_status(span_, code, status->error_message());
      }
    }
    methods->Proceed();
  }

 private:
  ClientRpcInfo* info_;
  trace::Span span_;
  bool got_message_ = false;
};

class TraceFactory : public ClientInterceptorFactoryInterface {
 public:
  explicit TraceFactory(std::string service_name) : service_name_(std::move(service_name)) {}
  // The method passed on is the call's full path, e.g. "/package.Service/Method", which the span
  // splits into service and method.
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    return new TraceInterceptor(info, service_name_, info->method());
  }

 private:
  std::string service_name_;
};

}  // namespace

std::unique_ptr<ClientInterceptorFactoryInterface> version_interceptor(std::string client_version_header,
                                                                       std::string host_version_header) {
  return std::make_unique<VersionFactory>(std::move(client_version_header), std::move(host_version_header));
}

std::unique_ptr<ClientInterceptorFactoryInterface> trace_interceptor(std::string service_name) {
  return std::make_unique<TraceFactory>(std::move(service_name));
}

trace::Span rpc_request_span(const std::string& service_name, std::string_view path) {
  // rpc.service and rpc.method start as "grpc" and are overwritten only when the path splits;
  // otel.name stays unset otherwise.
  trace::Span span(kTraceTarget, trace::Level::Info, "RPC request",
                   {{"service_name", trace::Value(service_name)},
                    {"otel.name", std::nullopt},
                    {"otel.kind", trace::Value(std::string("client"))},
                    {"rpc.system", trace::Value(std::string("grpc"))},
                    {"rpc.service", trace::Value(std::string("grpc"))},
                    {"rpc.method", trace::Value(std::string("grpc"))},
                    {"rpc.grpc.status_code", std::nullopt},
                    {"server.address", std::nullopt},
                    {"server.port", std::nullopt},
                    {"network.transport", std::nullopt},
                    {"client.address", std::nullopt},
                    {"client.port", std::nullopt},
                    {"network.peer.address", std::nullopt},
                    {"network.peer.port", std::nullopt}});
  // Calls reach this layer with the path only (the channel supplies scheme and authority), so the server and
  // connection fields stay unset.
  if (auto parts = split_rpc_path(path)) {
    span.record("rpc.method", parts->second);
    span.record("rpc.service", parts->first);
    span.record("otel.name", parts->first + "/" + parts->second);
  }
  return span;
}

void propagate_trace_context(HeaderMap& headers) {
  const auto& propagator = global_propagator();
  HeaderExtractor extractor(headers);
  bool incoming = false;
  // If any field the propagator uses is already present, for example from caller-supplied
  // metadata, nothing is injected and the existing context is kept.
  for (const auto& field : propagator.fields()) incoming = incoming || extractor.get(field).has_value();
  if (!incoming) {
    HeaderInjector injector(headers);
    propagator.inject(injector);
  }
}

void record_rpc_status(trace::Span& span, int code, std::string_view message) {
  span.record("rpc.grpc.status_code", static_cast<int64_t>(code));
  // Only a failing code marks the span as an error, and its message is escaped first.
  if (code != 0) span.set_error(grpc_message_header(message));
}

std::string grpc_message_header(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    // Printable ASCII other than '%' is kept, and every other byte becomes "%XX" in uppercase hex.
    // For example, "50% done\n" becomes "50%25 done%0A", and each byte of a multi-byte UTF-8
    // character is escaped separately.
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// For example, "/pkg.Svc/Get" splits at its last '/' into method "Get" and head "/pkg.Svc", whose
// text after its own last '/' gives service "pkg.Svc". "Svc/Get" gives ("Svc", "Get"), and a path
// with no '/' gives nullopt.
std::optional<std::pair<std::string, std::string>> split_rpc_path(std::string_view path) {
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  auto method = path.substr(last + 1);
  auto head = path.substr(0, last);
  auto prev = head.rfind('/');
  auto service = prev == std::string_view::npos ? head : head.substr(prev + 1);
  return std::pair{std::string(service), std::string(method)};
}

}  // namespace kavelo::net
