#include "kavelo/scheduler/flight_endpoint.h"

#include <fmt/format.h>

#include "kavelo/core/versions.h"
#include "kavelo/net/api_client.h"
#include "kavelo/net/pem.h"

namespace kavelo::scheduler {

core::Result<net::H2Endpoint> flight_endpoint(const ClientOptions& options, const net::Getenv& getenv) {
  const auto* record = core::try_version_record();
  if (!record)
    return std::unexpected(core::ApiError::py_err({"RuntimeError: the version record has not been filled", nullptr}));
  net::H2Endpoint ep;
  const auto& host = options.uri.host;
  ep.host = host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
  ep.port = options.uri.port;
  // As the scheduler channel: options that ask for TLS get TLS, whatever the scheme.
  ep.tls = options.tls_options || options.uri.scheme == "https";
  ep.scheme = ep.tls ? "https" : "http";
  ep.authority = options.domain_name ? fmt::format("{}:{}", *options.domain_name, options.uri.port)
                                     : fmt::format("{}:{}", host, options.uri.port);
  ep.tls_name = options.domain_name ? *options.domain_name : ep.host;
  if (options.tls_options) {
    ep.insecure = options.tls_options->insecure;
    // Read as the channel reads it: only the certificates count, a text without any adds none, and without
    // verification it is not read at all.
    if (options.tls_options->ca_cert && !ep.insecure) {
      auto certificates = net::pem_certificates(*options.tls_options->ca_cert);
      if (!certificates)
        return std::unexpected(
            core::ApiError::grpc_transport({core::GrpcTransportError::Kind::Transport, certificates.error()}));
      ep.ca_cert = std::move(*certificates);
    }
  }
  // The proxy the channel takes to the same target, read from the environment now, as the channel read it when
  // it was made.
  ep.proxy = net::choose_proxy(fmt::format("{}:{}", host, options.uri.port), getenv);
  ep.user_agent = backend::user_agent(record->headers.client_version_header);
  ep.set_headers = {{"x-client-version", record->headers.client_version_header},
                    {"x-kavelo-version", record->headers.host_version_header}};
  if (options.extra_headers) ep.default_headers = *options.extra_headers;
  return ep;
}

}  // namespace kavelo::scheduler
