// The control plane's REST client: base address, the HTTP client behind the retry and tracing layers, and the
// shared authorization cell. Requests are built with ApiRequestBuilder and awaited; the answer is checked and
// decoded by ApiRequestResult.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "kavelo/net/json_decode.h"
#include "kavelo/net/middleware.h"

namespace kavelo::backend {

// The transport's error; always converted (core::from_with_auth_method) before anyone shows it.
struct StatusFailure {
  std::string url;
  std::string text;
  uint16_t status = 0;
};
struct ApiError {
  // Transport: reading or decoding the body failed. Middleware: no answer (the chain's error).
  // Status: an answer outside 200..299.
  std::variant<core::HttpClientError, net::ChainError, StatusFailure> value;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The full authorization header value, shared with the gRPC calls of the same control-plane client.
class AuthCell {
 public:
  explicit AuthCell(std::string value = "PLACEHOLDER") : value_(std::move(value)) {}
  std::string get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::unique_lock lock(mutex_);
    value_.swap(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::string value_;
};

// "kavelo-cloud", or "kavelo-cloud/<client version header>".
std::string user_agent(const std::optional<std::string>& client_version_header);

struct ApiClientConfig {
  std::string base_url;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
  std::chrono::nanoseconds retry_delay{std::chrono::seconds(1)};
  uint32_t max_retries = 4;
  std::string user_agent = backend::user_agent(std::nullopt);
  net::Headers default_headers;
  std::shared_ptr<AuthCell> auth;  // a new cell holding "PLACEHOLDER" when null
  std::optional<std::string> extra_ca_file;

  // User agent and the two version headers from the version record's header values.
  ApiClientConfig& with_versions(const std::string& client_version_header, const std::string& host_version_header);
};

// An answer of any status with its body already received.
class ApiRequestResult {
 public:
  ApiRequestResult() = default;
  explicit ApiRequestResult(net::HttpResponse response) : response_(std::move(response)) {}

  uint16_t status() const { return response_.status; }
  const net::Headers& headers() const { return response_.headers; }
  const std::string& url() const { return response_.url; }

  // Success for 200..299 (the body is dropped); otherwise Status with the body as text, or Transport when
  // the body could not be read.
  ApiResult<void> empty() &&;

  // The record read from a 2xx body (only white space may follow it).
  template <class T>
  ApiResult<T> json() && {
    if (auto failed = check_success()) return std::unexpected(std::move(*failed));
    auto decoded = net::decode_json<T>(response_.body);
    if (!decoded) return std::unexpected(decode_error(std::move(decoded.error())));
    return std::move(*decoded);
  }

  // The raw 2xx body, for callers that read lists and pages themselves.
  ApiResult<std::string> bytes() &&;
  // The body whatever the status, for callers that judge the status themselves.
  std::string body() && { return std::move(response_.body); }

 private:
  std::optional<ApiError> check_success();
  ApiError decode_error(std::string message) const;
  net::HttpResponse response_;
};

template <class T>
concept QueryValue = requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string>;
};

class ApiClient;

class ApiRequestBuilder {
 public:
  // Appends "?key=value" or "&key=value"; key and value are percent-encoded as query components, keeping
  // unreserved characters and "," as they are.
  ApiRequestBuilder parameter(std::string_view key, std::string_view value) &&;
  ApiRequestBuilder parameter(std::string_view key, const char* value) && {
    return std::move(*this).parameter(key, std::string_view(value));
  }
  ApiRequestBuilder parameter(std::string_view key, int64_t value) &&;
  template <std::integral I>
  ApiRequestBuilder parameter(std::string_view key, I value) && {
    return std::move(*this).parameter(key, static_cast<int64_t>(value));
  }
  template <QueryValue T>  // UUIDs and other values with a to_string found by lookup
  ApiRequestBuilder parameter(std::string_view key, const T& value) && {
    std::string text(to_string(value));
    return std::move(*this).parameter(key, std::string_view(text));
  }
  template <class T>
  ApiRequestBuilder parameter_opt(std::string_view key, const std::optional<T>& value) && {
    if (!value) return std::move(*this);
    return std::move(*this).parameter(key, *value);
  }
  // The body as given (compact JSON text); sets content type "application/json".
  ApiRequestBuilder json_text(std::string body) &&;
  template <class T>
  ApiRequestBuilder json(const T& record) && {
    return std::move(*this).json_text(net::encode_json(record));
  }

  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }

  // Sends through the chain; any answer is a result, a failure is the chain's error (Middleware).
  // The awaitable owns the builder's content; the builder is left empty.
  asio::awaitable<ApiResult<ApiRequestResult>> send() && { return send_built(std::move(*this)); }

 private:
  static asio::awaitable<ApiResult<ApiRequestResult>> send_built(ApiRequestBuilder self);
  friend class ApiClient;
  ApiRequestBuilder(ApiClient& client, std::string method, std::string url, std::string authorization)
      : client_(&client), method_(std::move(method)), url_(std::move(url)), authorization_(std::move(authorization)) {}

  ApiClient* client_;
  std::string method_;
  std::string url_;
  std::string authorization_;
  std::optional<std::string> body_;
  bool has_query_ = false;
};

class ApiClient {
 public:
  explicit ApiClient(ApiClientConfig config);

  // base_url + path, nothing added or removed.
  ApiRequestBuilder get(std::string_view path) { return start("GET", path); }
  ApiRequestBuilder put(std::string_view path) { return start("PUT", path); }
  ApiRequestBuilder post(std::string_view path) { return start("POST", path); }
  ApiRequestBuilder delete_(std::string_view path) { return start("DELETE", path); }
  ApiRequestBuilder patch(std::string_view path) { return start("PATCH", path); }

  void set_auth_header(std::string value) { auth_->set(std::move(value)); }
  const std::shared_ptr<AuthCell>& auth_cell() const { return auth_; }
  const std::string& base_url() const { return base_url_; }
  net::Chain& chain() { return *chain_; }

 private:
  ApiRequestBuilder start(std::string method, std::string_view path);
  std::string base_url_;
  std::shared_ptr<AuthCell> auth_;
  std::unique_ptr<net::Chain> chain_;
};

// Query-component percent-encoding: unreserved characters and "," stay, everything else is %XX.
std::string encode_query_component(std::string_view text);

}  // namespace kavelo::backend
