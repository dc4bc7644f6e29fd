/*
 * Checks the endpoint strings a user gives and turns them into parsed values, each function
 * returning either the result or a short error text. parse_authority does the shared work: it
 * checks the characters, splits user information from host and port, and keeps an IPv6 literal in
 * its brackets. parse_uri and parse_domain_name each run it and then add their own rules.
 * parse_headers and is_ipv4 work on their own. Nothing is kept between calls.
 */
#include "kavelo/scheduler/endpoint_options.h"

#include <algorithm>
#include <charconv>

#include "kavelo/core/quote.h"
#include "kavelo/net/grpc_metadata.h"

namespace kavelo::scheduler {
namespace {

constexpr size_t kMaxUriLength = 65534;
constexpr size_t kMaxSchemeLength = 64;

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Unreserved and sub-delimiter characters, plus what an authority adds: ":", "@", "[", "]" and "%".
bool authority_char(char c) {
  return alpha(c) || digit(c) || std::string_view("-._~!$&'()*+,;=:@[]%").find(c) != std::string_view::npos;
}

// Printable ASCII other than space and the six listed characters. "%", "?" and "#" pass, so query
// and fragment text is accepted.
bool path_char(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("<>\\^`|").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Authority {
  std::string host;
  std::optional<uint16_t> port;
};

// Only the host is checked for structure. User information only has to be free of brackets, and
// ports are decimal.
std::expected<Authority, std::string> parse_authority(std::string_view a) {
  for (char c : a)
    if (!authority_char(c)) return std::unexpected("invalid uri character");
  // The last "@" ends the user information, so an earlier "@" stays in it: "a@b@h:1" gives host
  // "h".
  auto at = a.rfind('@');
  auto userinfo = at == std::string_view::npos ? std::string_view() : a.substr(0, at);
  auto hostport = at == std::string_view::npos ? a : a.substr(at + 1);
  if (userinfo.find_first_of("[]") != std::string_view::npos) return std::unexpected("invalid authority");
  if (hostport.empty()) return std::unexpected("invalid authority");
  std::string_view host, port;
  bool has_port = false;
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || hostport.find('[', 1) != std::string_view::npos ||
        hostport.find(']', close + 1) != std::string_view::npos)
      return std::unexpected("invalid authority");
    host = hostport.substr(0, close + 1);
    auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // "%" is only allowed inside brackets. Outside them a host may have at most one ":".
    if (hostport.find_first_of("[]%") != std::string_view::npos) return std::unexpected("invalid authority");
    auto colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      if (hostport.find(':', colon + 1) != std::string_view::npos) return std::unexpected("invalid authority");
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      has_port = true;
    } else {
      host = hostport;
    }
  }
  if (host.empty()) return std::unexpected("invalid authority");
  Authority out{std::string(host), std::nullopt};
  // A ":" with nothing after it leaves the port unset, so "h:" parses like "h". Callers that care
  // check for this themselves.
  if (has_port && !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits, with no sign. "70000" fails the range check and "80a" fails
    // the end check.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::unexpected("invalid port");
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

}  // namespace

bool is_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255)
      return false;
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    host = host.substr(dot + 1);
  }
  return parts == 4;
}

std::string ParsedUri::to_string() const {
  std::string out = scheme + "://" + authority + (path.empty() ? "/" : path);
  if (query) out += "?" + *query;
  return out;
}

std::expected<ParsedUri, std::string> parse_uri(std::string_view text) {
  if (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::unexpected("empty string");
  if (text.size() > kMaxUriLength) return std::unexpected("uri too long");
  auto sep = text.find("://");
  // Text without "://" is still parsed first, so a character or authority fault is reported ahead
  // of "missing scheme".
  if (sep == std::string_view::npos) {
    // A path alone or an authority alone: well-formed, but without a scheme.
    if (text.front() == '/' || text == "*") {
      if (!std::all_of(text.begin(), text.end(), [](char c) { return path_char(static_cast<unsigned char>(c)); }))
        return std::unexpected("invalid uri character");
    } else if (auto a = parse_authority(text); !a) {
      return std::unexpected(a.error());
    }
    return std::unexpected("missing scheme");
  }
  auto scheme = text.substr(0, sep);
  if (scheme.empty()) return std::unexpected("invalid format");
  if (scheme.size() > kMaxSchemeLength) return std::unexpected("scheme too long");
  if (!alpha(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return alpha(c) || digit(c) || c == '+' || c == '-' || c == '.';
      }))
    return std::unexpected("invalid scheme");
  auto rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority_text = rest.substr(0, end);
  if (authority_text.empty()) return std::unexpected("invalid format");
  auto authority = parse_authority(authority_text);
  if (!authority) return std::unexpected(authority.error());
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));  // a fragment is not part of a request target
  if (!std::all_of(tail.begin(), tail.end(), [](char c) { return path_char(static_cast<unsigned char>(c)); }))
    return std::unexpected("invalid uri character");
  ParsedUri uri;
  uri.scheme = lower(scheme);
  if (uri.scheme != "http" && uri.scheme != "https") return std::unexpected("scheme must be `http` or `https`");
  if (!authority->port) return std::unexpected("port must be defined");
  // The authority is kept as written, with its user information and letter case, while host and
  // port are the parsed parts.
  uri.authority = std::string(authority_text);
  uri.host = authority->host;
  uri.port = *authority->port;
  // The split is at the first "?": "/p?a?b" gives path "/p" and query "a?b". A lone "?" gives an
  // empty query that is still present.
  auto q = tail.find('?');
  uri.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) uri.query = std::string(tail.substr(q + 1));
  return uri;
}

std::expected<std::string, std::string> parse_domain_name(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  auto authority = parse_authority(text);
  if (!authority) return std::unexpected(authority.error());
  // The trailing ":" check catches "h:". parse_authority accepts that as having no port.
  if (authority->port || text.ends_with(':')) return std::unexpected("domain name must not contain a port");
  // A bracketed host can only be an IPv6 literal. is_ipv4 catches the dotted form.
  if (authority->host.front() == '[' || is_ipv4(authority->host))
    return std::unexpected("expected a domain name, not an IP address");
  return authority->host;
}

std::expected<ParsedHeaders, std::string> parse_headers(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ParsedHeaders out;
  for (const auto& [key, value] : pairs) {
    if (!net::valid_header_name(key)) return std::unexpected("invalid header name: " + core::debug_quoted(key));
    auto name = lower(key);
    if (name == "content-length" || name == "host" || name == "transfer-encoding")
      return std::unexpected("setting header " + core::debug_quoted(key) + " is forbidden");
    // Tab and bytes of 0x80 and above are allowed. Other control bytes and DEL are refused.
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }))
      return std::unexpected("invalid header value for " + core::debug_quoted(key));
    // Names are compared in lower case. A repeat replaces the value but keeps the first position:
    // ("X-A","1"),("x-a","2") gives [("x-a","2")].
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (it != out.end())
      it->second = value;
    else
      out.emplace_back(std::move(name), value);
  }
  return out;
}

}  // namespace kavelo::scheduler
