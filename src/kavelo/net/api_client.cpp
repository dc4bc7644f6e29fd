/*
 * Builds and sends the control plane's REST requests and turns their answers into results.
 * ApiClient::start takes a snapshot of the authorization cell into an ApiRequestBuilder, and
 * parameter and json_text add to it. send_built checks the URL and header, then passes the request
 * through the retry and tracing chain. The ApiRequestResult that comes back is judged by
 * check_success before its body is handed out or decoded.
 */
#include "kavelo/net/api_client.h"

#include <fmt/format.h>

namespace kavelo::backend {

std::string user_agent(const std::optional<std::string>& client_version_header) {
  if (!client_version_header) return "kavelo-cloud";
  return "kavelo-cloud/" + *client_version_header;
}

// Replaces default_headers as a whole, so any headers set on the config before are dropped.
ApiClientConfig& ApiClientConfig::with_versions(const std::string& client_version_header,
                                                const std::string& host_version_header) {
  user_agent = backend::user_agent(client_version_header);
  default_headers = {{"x-client-version", client_version_header}, {"x-kavelo-version", host_version_header}};
  return *this;
}

// Space becomes "%20", never "+", and each byte of a multi-byte character is encoded on its own,
// so "a é" gives "a%20%C3%A9".
std::string encode_query_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == ',';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ApiRequestBuilder ApiRequestBuilder::parameter(std::string_view key, std::string_view value) && {
  // has_query_ is set only here, so the first parameter added gets '?' and each later one gets
  // '&'.
  url_ += has_query_ ? '&' : '?';
  url_ += encode_query_component(key);
  url_ += '=';
  url_ += encode_query_component(value);
  has_query_ = true;
  return std::move(*this);
}

ApiRequestBuilder ApiRequestBuilder::parameter(std::string_view key, int64_t value) && {
  return std::move(*this).parameter(key, std::string_view(fmt::format("{}", value)));
}

ApiRequestBuilder ApiRequestBuilder::json_text(std::string body) && {
  body_ = std::move(body);
  return std::move(*this);
}

// self is taken by value, so the coroutine frame owns the builder's content. client_ must outlive
// the awaitable.
asio::awaitable<ApiResult<ApiRequestResult>> ApiRequestBuilder::send_built(ApiRequestBuilder self) {
  auto builder_failure = [](std::string cause) {
    net::HttpError e;
    e.error.kind = core::HttpClientError::Kind::Builder;
    e.error.cause = std::move(cause);
    // A refused URL or header comes back as a Builder-kind chain error, so callers see it as the
    // Middleware variant.
    return ApiError{net::ChainError(std::move(e))};
  };
  // Refused before the chain is entered: nothing is sent and nothing retried.
  if (auto bad = net::url_error(self.url_)) co_return std::unexpected(builder_failure(std::move(*bad)));
  if (!net::valid_header_value(self.authorization_))
    co_return std::unexpected(builder_failure("failed to parse header value"));

  net::HttpRequest request;
  request.method = std::move(self.method_);
  request.url = std::move(self.url_);
  request.headers.emplace_back("authorization", std::move(self.authorization_));
  if (self.body_) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(self.body_);
  }
  // Any status counts as a result here. Only a chain failure becomes an error.
  auto outcome = co_await self.client_->chain().send(std::move(request));
  if (!outcome) co_return std::unexpected(ApiError{std::move(outcome.error())});
  co_return ApiRequestResult(std::move(*outcome));
}

namespace {

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    // A length of 0 marks a continuation byte or a lead byte of 0xF8 and above. C0 and C1 could
    // only start overlong forms, and F5 and above would exceed U+10FFFF.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || c == 0xC0 || c == 0xC1 || c >= 0xF5) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    bool ok = true;
    size_t good = 1;
    if (len > 1) {
      // Second byte ranges narrowed for overlongs, surrogates and values above U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      for (size_t k = 1; k < len; ++k) {
        if (i + k >= in.size()) {
          ok = false;
          break;
        }
        unsigned char b = in[i + k];
        bool in_range = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!in_range) {
          ok = false;
          break;
        }
        good = k + 1;
      }
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // The valid prefix of a broken sequence becomes one U+FFFD, and scanning resumes at the byte
      // that broke it. E2 82 41 gives U+FFFD followed by 'A'.
      i += good;
    }
  }
  return out;
}

}  // namespace

// Returns nothing only for a 2xx answer whose body was read. Otherwise a body read error wins over
// the status.
std::optional<ApiError> ApiRequestResult::check_success() {
  if (response_.status >= 200 && response_.status <= 299) {
    if (response_.body_error) return ApiError{response_.body_error->error};
    return std::nullopt;
  }
  if (response_.body_error) return ApiError{response_.body_error->error};
  return ApiError{StatusFailure{response_.url, lossy_utf8(response_.body), response_.status}};
}

ApiResult<void> ApiRequestResult::empty() && {
  if (response_.status >= 200 && response_.status <= 299) return {};  // the body is not read
  // The dereference holds because check_success always returns an error outside 200..299.
  return std::unexpected(*check_success());
}

ApiResult<std::string> ApiRequestResult::bytes() && {
  if (auto failed = check_success()) return std::unexpected(std::move(*failed));
  return std::move(response_.body);
}

// Decode failures are tagged with the response URL and travel as the Transport variant.
ApiError ApiRequestResult::decode_error(std::string message) const {
  core::HttpClientError e;
  e.kind = core::HttpClientError::Kind::Decode;
  e.url = response_.url;
  e.cause = std::move(message);
  return ApiError{std::move(e)};
}

ApiClient::ApiClient(ApiClientConfig config)
    : base_url_(std::move(config.base_url)), auth_(config.auth ? config.auth : std::make_shared<AuthCell>()) {
  net::HttpClientOptions options;
  options.connect_timeout = config.connect_timeout;
  options.total_timeout = config.total_timeout;
  options.user_agent = std::move(config.user_agent);
  options.default_headers = std::move(config.default_headers);
  options.extra_ca_file = std::move(config.extra_ca_file);
  std::vector<std::shared_ptr<net::Middleware>> layers{
      std::make_shared<net::RetryTransientMiddleware>(config.retry_delay, config.max_retries),
      std::make_shared<net::TracingMiddleware>(),
  };
  chain_ = std::make_unique<net::Chain>(std::move(options), std::move(layers));
}

ApiRequestBuilder ApiClient::start(std::string method, std::string_view path) {
  // The authorization value is copied now, so a later set_auth_header does not change builders
  // already started.
  return ApiRequestBuilder(*this, std::move(method), base_url_ + std::string(path), auth_->get());
}

}  // namespace kavelo::backend
