// Server-streaming gRPC calls on our own HTTP/2 client (libnghttp2), for result streams that must arrive at
// memory speed: h2c for http, TLS with ALPN "h2" for https. Each connection runs on an event loop of its own, and
// each call's messages are copied once, as they arrive, into pooled blocks (a chosen offset of each message 64-byte
// aligned) that the consumer takes from directly; how much a call may hold is bounded by its read-ahead (see
// h2_stream.h), through HTTP/2 flow control, while pings, resets and other streams keep flowing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kavelo/net/grpc_metadata.h"
#include "kavelo/net/h2_stream.h"
#include "kavelo/net/http_connect.h"

namespace kavelo::net {

struct H2Endpoint {
  std::string host;  // to connect to; an IPv6 literal without brackets
  uint16_t port = 0;
  std::optional<ProxyRoute> proxy;  // a tunnel to host and port, opened before TLS
  bool tls = false;
  std::string scheme;                  // ":scheme"
  std::string authority;               // ":authority"
  std::string tls_name;                // the name sent in the handshake and checked in the certificate
  std::optional<std::string> ca_cert;  // pem_certificates text, trusted besides the system's roots
  bool insecure = false;               // accept any certificate
  std::string user_agent;
  Metadata set_headers;      // on every call, replacing the call's own value
  Metadata default_headers;  // on every call that lacks the name
  // One limit for the whole set-up of a connection (TCP, the proxy's answer to CONNECT, TLS, the server's first
  // SETTINGS), as gRPC's connect time-out bounds a channel's connection attempt.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(20);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(20);
  uint32_t read_ahead = 16 * 1024 * 1024;  // bytes of received messages a call may hold for its consumer
};

class H2Connection;
struct H2Connecting;

// One endpoint's calls; connects on first use and again when the connection broke or was told to go away. Calls
// started together share the one connection being made, which is ready once the server's SETTINGS arrived.
class H2Client {
 public:
  explicit H2Client(H2Endpoint endpoint);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Starts a call with one request message and a stream of answers. The endpoint's headers are applied to
  // `metadata` (set headers replacing, default headers where absent; names the transport sets itself are not taken
  // from either). A connection that cannot be made, or not within the endpoint's connect_timeout, shows as a
  // Refused head with UNAVAILABLE.
  asio::awaitable<std::shared_ptr<H2Stream>> start(const std::string& path, const std::string& request,
                                                   Metadata metadata, AlignAt align_at);

  const H2Endpoint& endpoint() const { return endpoint_; }

 private:
  asio::awaitable<std::shared_ptr<H2Connection>> connection(std::string& error);

  struct State;
  H2Endpoint endpoint_;
  std::shared_ptr<State> state_;
};

}  // namespace kavelo::net
