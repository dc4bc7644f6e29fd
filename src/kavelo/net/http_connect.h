// Reaching a server through an HTTP CONNECT proxy chosen from the environment the way grpc core (1.51) chooses one
// for a channel, so that our own HTTP/2 connections take the route the scheduler channel's calls take: the same
// variables and exceptions, the same CONNECT request, the same answers taken as a tunnel.
//
//   auto route = net::choose_proxy("scheduler.internal:443", net::process_getenv);   // nothing: connect directly
//   std::string failure = co_await net::open_tunnel(socket, *route);                   // then TLS or h2c on it
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo::net {

// A variable's value; nothing when it is unset (an empty value is set).
using Getenv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_getenv(const char* name);

struct ProxyRoute {
  std::string proxy;   // the proxy as the URL names it ("host:port", the port may be missing), for connecting and
                       // for messages; never the credentials
  std::string target;  // what the tunnel is asked for: the channel target, "host:port" (an IPv6 host in brackets)
  std::optional<std::string> credentials;  // the URL's user information, sent as Proxy-Authorization: Basic
};

// The proxy for a channel target "host:port": the first of `grpc_proxy`, `https_proxy` and `http_proxy` that is
// set (an empty value means none, without looking further), when it parses as a URI with scheme "http" and an
// authority ("user@" at most once before the host), unless the target's host ends with an entry of
// `no_grpc_proxy` (or, when that is unset, `no_proxy`), compared without regard to ASCII case.
std::optional<ProxyRoute> choose_proxy(std::string_view target, const Getenv& getenv);

// "host:port", "[v6]:port", "host" or a bare IPv6 address, as gRPC splits a name: false when brackets do not
// close or hold no ':'. An empty `port` means none was given.
bool split_host_port(std::string_view name, std::string& host, std::string& port);

// The CONNECT request as grpc core sends it: request line, Host, User-Agent, Proxy-Authorization (with
// credentials), blank line. It holds the credentials: never log it.
std::string connect_request(const ProxyRoute& route);

// A proxy's answer to CONNECT as far as it has come: an HTTP/1.0 or 1.1 status line and header lines (each
// ending in LF or CRLF), up to the blank line. Bytes after the head belong to the tunnel.
struct ConnectAnswer {
  enum class State { Incomplete, Complete, Malformed };
  State state = State::Incomplete;
  size_t head_size = 0;     // Complete: the head's bytes, its blank line included
  int status = 0;           // Complete
  std::string status_line;  // once the first line is in (without its line end)
  std::string fault;        // Malformed: what is wrong
};
// gRPC's bound on one line of an HTTP head, and ours on the whole answer head.
inline constexpr size_t kMaxAnswerLine = 4096;
inline constexpr size_t kMaxAnswerHead = 16 * 1024;
ConnectAnswer parse_connect_answer(std::string_view bytes);

// How far open_tunnel has come: for a caller that gives up on it midway and says where it stopped.
enum class TunnelStep { Resolve, Connect, Answer };

// Connects `socket` to the route's proxy and opens the tunnel; an empty text on success, else why not, naming the
// proxy and its answer. A 2xx answer opens the tunnel; it is read without taking a byte beyond its head, so what
// the proxy sent after it (the target's first bytes) is left in the socket for TLS or HTTP/2. `step`, when given,
// follows the steps as they begin.
asio::awaitable<std::string> open_tunnel(asio::ip::tcp::socket& socket, const ProxyRoute& route,
                                         TunnelStep* step = nullptr);

}  // namespace kavelo::net
