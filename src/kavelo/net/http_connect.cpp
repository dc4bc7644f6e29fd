/*
 * Picks an HTTP CONNECT proxy for a target from environment variables, builds the CONNECT request
 * and opens the tunnel over a TCP socket. choose_proxy reads the variables through the given
 * Getenv, parses the value with parse_uri, splits off any credentials, and drops the route when
 * the target's host (via split_host_port) matches the exception list in excepted. open_tunnel
 * resolves and connects to the proxy, writes connect_request's text, then repeatedly peeks at the
 * socket and runs parse_connect_answer on every byte seen so far. It consumes only bytes of the
 * answer head and reports failure as text, with an empty string for an open tunnel.
 */
#include "kavelo/net/http_connect.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <vector>

#include "kavelo/core/quote.h"
#include "kavelo/net/grpc_metadata.h"
#include "kavelo/net/tcp_connect.h"

namespace kavelo::net {
namespace {

using asio::ip::tcp;
// Each awaited operation hands back its error code in a tuple instead of throwing, so every step
// can turn a failure into a message.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ASCII-only tests that ignore the C locale, so bytes above 127 are never letters or digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters gRPC's URI parser takes in a query or fragment.
bool query_or_fragment(std::string_view s) {
  static constexpr std::string_view kOther = "-._~!$&'()*+,;=:@/?%";
  // One bad character rejects the whole text: "a=1&b" passes, while a space or '[' fails.
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && kOther.find(c) == std::string_view::npos) return false;
  return true;
}

struct Uri {
  std::string scheme, authority;
};

// gRPC's URI parser as far as the proxy choice sees it: a scheme, then "//" and an authority up to "/", "?" or "#"
// (percent-decoded), a path that is not checked, a query that must not be empty, a fragment; query and fragment
// of the characters above.
std::optional<Uri> parse_uri(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  Uri uri{std::string(text.substr(0, colon)), {}};
  for (char c : uri.scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  // Without "//" the authority stays empty.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // When none of '/', '?' or '#' follows, find_first_of gives npos and min turns it into the
    // text's end.
    size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    // Decoding happens before choose_proxy looks for '@', so an encoded '@' counts as a separator
    // there.
    uri.authority = percent_decode(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The path is skipped unchecked, up to a query or fragment.
  rest.remove_prefix(std::min(rest.find_first_of("?#"), rest.size()));
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    size_t end = std::min(rest.find('#'), rest.size());
    if (end == 0 || !query_or_fragment(rest.substr(0, end))) return std::nullopt;
    rest.remove_prefix(end);
  }
  // An empty fragment is accepted.
  if (rest.starts_with('#') && !query_or_fragment(rest.substr(1))) return std::nullopt;
  return uri;
}

// Compares the last suffix.size() bytes only, with no dot boundary: "example.com" ends both
// "api.Example.COM" and "myexample.com".
bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  if (suffix.size() > s.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lower(suffix[i])) return false;
  return true;
}

// Whether an entry of the exception list (comma-separated, empty entries skipped, no trimming) ends the host.
bool excepted(std::string_view host, std::string_view list) {
  // With ",foo.local, bar" the entries checked are "foo.local" and " bar", its space kept; the
  // empty first entry is skipped.
  while (!list.empty()) {
    size_t comma = std::min(list.find(','), list.size());
    std::string_view entry = list.substr(0, comma);
    if (!entry.empty() && ends_with_ignoring_case(host, entry)) return true;
    // After the last entry the comma index equals the size, and min keeps remove_prefix in range
    // so the list empties.
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 bytes per 3 input bytes rounded up and then a NUL, hence the +1;
  // "user:pw" (7 bytes) needs 4*3+1 = 13 bytes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count excludes the NUL, so the 7-byte example ends as 12 characters.
  out.resize(static_cast<size_t>(n));
  return out;
}

// "HTTP/1.0" or "HTTP/1.1", one space, a status of three digits not starting with 0, one space, any reason.
std::optional<int> status_of(std::string_view line) {
  // "HTTP/1.1 200 " is exactly 13 bytes, so the space after the status is required even with an
  // empty reason.
  if (line.size() < 13 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' ')
    return std::nullopt;
  if (line[9] < '1' || line[9] > '9' || !is_digit(line[10]) || !is_digit(line[11]) || line[12] != ' ')
    return std::nullopt;
  // "HTTP/1.1 407 Proxy Authentication Required" gives 4*100 + 0*10 + 7 = 407.
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// The first line of a text, without its line end.
std::string_view first_line(std::string_view text) {
  // Without '\n' find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// A line of the proxy's answer in a message: quoted, and cut short when long.
std::string shown(std::string_view line) {
  constexpr size_t kShown = 200;
  // A longer line is cut to 200 bytes before quoting, with "..." added outside the quotes.
  if (line.size() <= kShown) return core::debug_quoted(line);
  return core::debug_quoted(line.substr(0, kShown)) + "...";
}

// The status line is left empty when the fault shows before the first line is complete.
ConnectAnswer malformed(std::string fault, std::string status_line = {}) {
  ConnectAnswer a;
  a.state = ConnectAnswer::State::Malformed;
  a.fault = std::move(fault);
  a.status_line = std::move(status_line);
  return a;
}

}  // namespace

// An unset variable gives nothing, while one set to an empty string gives an empty string.
std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool split_host_port(std::string_view name, std::string& host, std::string& port) {
  // Cleared first, so every false return leaves both outputs empty.
  host.clear();
  port.clear();
  // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" and "[::1]:" give an empty port;
  // "[::1]x" fails.
  if (name.starts_with('[')) {
    size_t close = name.find(']', 1);
    if (close == std::string_view::npos) return false;
    if (close + 1 < name.size()) {
      if (name[close + 1] != ':') return false;
      port = name.substr(close + 2);
    }
    host = name.substr(1, close - 1);
    // A bracketed host is an IPv6 address: a name or an IPv4 address never takes brackets.
    if (host.find(':') == std::string::npos) {
      host.clear();
      port.clear();
      return false;
    }
    return true;
  }
  size_t colon = name.find(':');
  // Exactly one ':' splits: "host:443" gives "host" and "443", "host:" gives an empty port, and
  // "fe80::1" stays whole as the host.
  if (colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos) {
    host = name.substr(0, colon);
    port = name.substr(colon + 1);
  } else {
    host = name;  // no port, or a bare IPv6 address
  }
  return true;
}

std::optional<ProxyRoute> choose_proxy(std::string_view target, const Getenv& getenv) {
  std::optional<std::string> value;
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy"})
    if ((value = getenv(name))) break;
  if (!value || value->empty()) return std::nullopt;
  auto uri = parse_uri(*value);
  if (!uri || uri->authority.empty() || uri->scheme != "http") return std::nullopt;
  // gRPC splits the authority as a C string: a decoded NUL ends it.
  std::string_view authority(uri->authority.c_str());
  ProxyRoute route;
  route.target = std::string(target);
  // "user:pw@p:3128" gives credentials "user:pw" and proxy "p:3128".
  size_t at = authority.find('@');
  if (at == std::string_view::npos) {
    route.proxy = std::string(authority);
  } else {
    // A second '@' makes the whole value unusable rather than picking one split.
    if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    route.credentials = std::string(authority.substr(0, at));
    route.proxy = std::string(authority.substr(at + 1));
  }
  // A set but empty no_grpc_proxy still shadows no_proxy, and an empty list excepts nothing.
  std::optional<std::string> exceptions = getenv("no_grpc_proxy");
  if (!exceptions) exceptions = getenv("no_proxy");
  // Only the host is compared, never the port: no_proxy=".internal" excepts
  // "scheduler.internal:443".
  std::string host, port;
  // A target that does not split is not checked against the list.
  if (exceptions && split_host_port(target, host, port) && excepted(host, *exceptions)) return std::nullopt;
  return route;
}

std::string connect_request(const ProxyRoute& route) {
  // The target serves as both request target and Host value; the User-Agent is fixed.
  std::string request =
      fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: grpc-httpcli/0.0\r\n", route.target);
  // The credentials are encoded exactly as taken from the URL; no ':' is required or added.
  if (route.credentials) request += "Proxy-Authorization: Basic " + base64(*route.credentials) + "\r\n";
  request += "\r\n";
  return request;
}

ConnectAnswer parse_connect_answer(std::string_view bytes) {
  ConnectAnswer answer;
  // A status line that cannot become HTTP/1.0 or 1.1 is refused as soon as it shows.
  static constexpr std::string_view kVersion = "HTTP/1.";
  // Only bytes already present on the first line are checked, at most the 8 of "HTTP/1.x": "HTTP/2
  // 200" fails at its sixth byte even before its line ends, while a partial "HTT" waits for more.
  size_t known = std::min(bytes.size(), std::min(bytes.find('\n'), kVersion.size() + 1));
  for (size_t i = 0; i < known; ++i)
    if (i < kVersion.size() ? bytes[i] != kVersion[i] : bytes[i] != '0' && bytes[i] != '1')
      return malformed("not an HTTP/1.0 or HTTP/1.1 status line", std::string(first_line(bytes)));
  size_t pos = 0;
  // The first pass takes the status line; later passes take header lines until an empty one.
  for (bool first = true;; first = false) {
    size_t end = bytes.find('\n', pos);
    // The size includes the LF when the line is complete.
    size_t line_size = (end == std::string_view::npos ? bytes.size() : end + 1) - pos;
    // A complete line may be 4096 bytes with its LF; a partial one that already holds 4096 can
    // only grow past the bound, so it fails at once.
    if (line_size > kMaxAnswerLine || (end == std::string_view::npos && line_size == kMaxAnswerLine))
      return malformed(fmt::format("a line longer than {} bytes", kMaxAnswerLine), answer.status_line);
    // A complete head may end at exactly 16384 bytes; a partial one already that long could never
    // complete within the bound.
    if (end != std::string_view::npos ? end + 1 > kMaxAnswerHead : bytes.size() >= kMaxAnswerHead)
      return malformed(fmt::format("a head longer than {} bytes", kMaxAnswerHead), answer.status_line);
    // Incomplete: status and status_line hold what the complete lines gave, and the caller peeks
    // again.
    if (end == std::string_view::npos) return answer;
    std::string_view line = bytes.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    if (first) {
      answer.status_line = std::string(line);
      auto status = status_of(line);
      if (!status) return malformed("not an HTTP/1.0 or HTTP/1.1 status line", answer.status_line);
      answer.status = *status;
      continue;
    }
    if (line.empty()) {
      answer.state = ConnectAnswer::State::Complete;
      // pos is one past the blank line's LF: "HTTP/1.1 200 OK\r\n\r\n" gives head_size 19.
      answer.head_size = pos;
      return answer;
    }
    if (line[0] == ' ' || line[0] == '\t') return malformed("a continued header line", answer.status_line);
    // Beyond the ':' requirement, header names and values are not checked.
    if (line.find(':') == std::string_view::npos) return malformed("a header line without ':'", answer.status_line);
  }
}

asio::awaitable<std::string> open_tunnel(tcp::socket& socket, const ProxyRoute& route, TunnelStep* step) {
  TunnelStep ignored_step;
  // With no step given, the updates go to a local that nobody reads.
  if (!step) step = &ignored_step;
  *step = TunnelStep::Resolve;
  std::string host, port;
  // ":3128" splits into an empty host and fails here without resolving.
  if (!split_host_port(route.proxy, host, port) || host.empty())
    co_return fmt::format("cannot resolve HTTP proxy {}: not a host and port", core::debug_quoted(route.proxy));
  // As gRPC's resolver: a proxy named without a port is asked on the https port.
  if (port.empty()) port = "443";
  tcp::resolver resolver(socket.get_executor());
  auto [rerr, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rerr) co_return fmt::format("cannot resolve HTTP proxy {}: {}", route.proxy, rerr.message());
  *step = TunnelStep::Connect;
  std::error_code cerr = co_await connect_cloexec(socket, results);
  if (cerr) co_return fmt::format("failed to connect to HTTP proxy {}: {}", route.proxy, cerr.message());
  std::error_code ignored;
  // Nagle is turned off for the tunnel; a failure to do so is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  *step = TunnelStep::Answer;
  const std::string request = connect_request(route);
  auto [werr, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (werr) co_return fmt::format("cannot send CONNECT to HTTP proxy {}: {}", route.proxy, werr.message());

  // The answer is peeked at and only its head is taken from the socket.
  std::string head;
  // Each peek asks only for the room left, kMaxAnswerHead minus what is consumed, so `seen` never
  // exceeds 16384 bytes and an oversized head shows as Malformed.
  std::vector<char> window(kMaxAnswerHead);
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(window.data(), kMaxAnswerHead - head.size()),
                                                 tcp::socket::message_peek, kTuple);
    // A zero-byte receive without error counts as the proxy closing, like eof.
    if (ec || n == 0) {
      std::string why = !ec || ec == asio::error::eof ? std::string("closed the connection")
                                                      : fmt::format("broke the connection ({})", ec.message());
      if (head.empty())
        co_return fmt::format("HTTP proxy {} {} before answering CONNECT {}", route.proxy, why, route.target);
      co_return fmt::format("HTTP proxy {} {} in the middle of its answer to CONNECT {}: {}", route.proxy, why,
                            route.target, shown(first_line(head)));
    }
    // A peek starts after the consumed bytes, so head plus the window is the whole answer so far,
    // parsed again from its start on each pass.
    std::string seen = head;
    seen.append(window.data(), n);
    ConnectAnswer answer = parse_connect_answer(seen);
    if (answer.state == ConnectAnswer::State::Malformed)
      co_return fmt::format("HTTP proxy {} answered CONNECT {} with {}: {}", route.proxy, route.target, answer.fault,
                            shown(answer.status_line.empty() ? seen : answer.status_line));
    // Complete: take only up to the blank line, so with 10 bytes consumed and head_size 19 it
    // reads 9; otherwise every peeked byte is head and is taken.
    size_t take = answer.state == ConnectAnswer::State::Complete ? answer.head_size - head.size() : n;
    size_t have = head.size();
    head.resize(have + take);
    // Reads exactly the bytes just peeked, removing them from the socket.
    auto [rerr2, got] = co_await asio::async_read(socket, asio::buffer(head.data() + have, take), kTuple);
    if (rerr2) co_return fmt::format("cannot read the answer of HTTP proxy {}: {}", route.proxy, rerr2.message());
    if (answer.state != ConnectAnswer::State::Complete) continue;
    // Only 2xx opens the tunnel; a 407, for one, ends here with its status line in the message.
    if (answer.status < 200 || answer.status > 299)
      co_return fmt::format("HTTP proxy {} refused CONNECT {}: {}", route.proxy, route.target,
                            shown(answer.status_line));
    co_return std::string();
  }
}

}  // namespace kavelo::net
