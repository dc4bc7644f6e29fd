// HTTP client on libcurl's multi interface, driven by the shared runtime: one multi handle (and so one
// connection pool) per client, sockets and timers watched by Asio, cancellation removes the transfer at once.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavelo/core/error.h"

namespace kavelo::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body produced piece by piece; such a request cannot be copied, hence not retried.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Fills `out` and returns the number of bytes written; 0 ends the body.
  virtual size_t read(char* out, size_t size) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::shared_ptr<BodyStream> stream;  // set instead of `body` for a streamed body

  bool cloneable() const { return stream == nullptr; }
};

// An HTTP-client error with what the retry test needs to know about its causes.
struct HttpError {
  core::HttpClientError error;
  bool timeout = false;    // some cause is a time-out
  bool connect = false;    // the connection was never established
  bool cancelled = false;  // the caller dropped the request
};

struct HttpResponse {
  uint16_t status = 0;
  Headers headers;  // of the final response, names as received
  std::string url;  // after the redirects that were followed
  std::string body;
  // Set when the transfer broke after the status and headers had arrived: reading the body fails with it.
  std::optional<HttpError> body_error;

  // First value of a header, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

using HttpOutcome = std::expected<HttpResponse, HttpError>;

struct HttpClientOptions {
  // Zero: no limit of our own.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
  std::string user_agent;
  Headers default_headers;  // added to requests that do not set them
  // Extra CA certificates trusted besides the system store; empty reads SSL_CERT_FILE when the client is built.
  std::optional<std::string> extra_ca_file;
  // Extra CA certificates as PEM text (as net::pem_certificates writes it), trusted besides the system store.
  std::optional<std::string> extra_ca_pem;
  // Accepts any server certificate for any name.
  bool insecure = false;
  // Name overrides in curl's form "host:port:address", used instead of asking the name service.
  std::vector<std::string> resolve;
};

inline constexpr const char* kHttpClientTarget = "kavelo_cloud::net::http";

// An absolute URL taken apart; `full` is its text as `standard_url` writes it (without a password).
struct UrlParts {
  std::string full, scheme, host, path, query;
  std::optional<uint16_t> port;  // given in the URL, else the scheme's default
};
// The parser's message on failure.
std::expected<UrlParts, std::string> parse_url(const std::string& url);
// The URL as the URL standard serializes it (host in lower case, no default port, dot segments resolved); the
// text unchanged when it does not parse. Either way without a password. Responses and errors carry their URL in
// this form.
std::string standard_url(const std::string& url);
// The URL without the password of its user information ("http://user:pw@host/" is "http://user@host/"): how
// errors, logs and spans show a URL.
std::string without_password(std::string url);
// Only whether the URL parses: the parser's message, or none.
std::optional<std::string> url_error(const std::string& url);

// Opens libcurl on first use: nothing once it is usable, else the loader's text. A failure is not kept, so a later
// call tries again. Every use of libcurl goes through here first.
std::optional<std::string> libcurl_error();

// Header values may not hold control characters other than tab.
bool valid_header_value(std::string_view value);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request; any status is a response. Cancelling the awaiting coroutine aborts the transfer
  // and closes its connection.
  asio::awaitable<HttpOutcome> send(HttpRequest request);

  const HttpClientOptions& options() const { return options_; }

  class Engine;

 private:
  // The engine of the first request that found libcurl usable.
  std::expected<std::shared_ptr<Engine>, std::string> engine();

  HttpClientOptions options_;
  std::mutex engine_mutex_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace kavelo::net
