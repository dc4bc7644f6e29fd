// The endpoint options of a scheduler client: a URI, a domain name and extra headers, each validated once when
// the user gives it, and the certificate settings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavelo::scheduler {

// An http or https URI with an explicit port.
struct ParsedUri {
  std::string scheme;     // "http" or "https", lower case
  std::string authority;  // as written: optional user information, host, ":" and port
  std::string host;       // an IPv6 literal keeps its brackets
  uint16_t port = 0;
  std::string path;  // empty or starting with "/"
  std::optional<std::string> query;

  // Scheme, "://", authority, the path ("/" when empty), then "?" and the query when there is one.
  std::string to_string() const;
};

// A trailing "/" removed once; errors "missing scheme", "scheme must be `http` or `https`", "port must be
// defined", or the parser's fault text ("invalid uri character", "invalid authority", "invalid port", ...).
std::expected<ParsedUri, std::string> parse_uri(std::string_view text);

// A bare host name: errors "domain name must not contain a port", "expected a domain name, not an IP address",
// or the parser's fault text. User information is dropped.
std::expected<std::string, std::string> parse_domain_name(std::string_view text);

// One value per lower-case name, in the order names were first given.
using ParsedHeaders = std::vector<std::pair<std::string, std::string>>;
// Errors "invalid header name: {}", "setting header {} is forbidden", "invalid header value for {}", the key
// quoted as given.
std::expected<ParsedHeaders, std::string> parse_headers(const std::vector<std::pair<std::string, std::string>>& pairs);

struct TlsOptions {
  std::optional<std::string> ca_cert;  // PEM text
  bool insecure = false;
};

struct ClientOptions {
  ParsedUri uri;
  std::optional<std::string> domain_name;
  std::optional<ParsedHeaders> extra_headers;
  std::optional<TlsOptions> tls_options;
};

// True for a dotted IPv4 address of four numbers 0-255.
bool is_ipv4(std::string_view host);

}  // namespace kavelo::scheduler
