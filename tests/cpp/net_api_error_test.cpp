/*
 * These tests check how core::from_with_auth_method turns a backend::ApiError into the core
 * ApiError shown to users. A 401 status failure has its body replaced by a sentence naming the
 * authentication method, and other statuses keep their body. display() renders status errors as an
 * indented JSON-like record with a status message. Transport errors of the status kind become
 * StatusError only for 401, while middleware chain errors keep their kind and text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kavelo/core/constants.h"
#include "kavelo/net/api_error.h"

namespace kavelo::core {
namespace {

using auth::AuthMethod;

// The URL is fixed here so that each case varies only the status and the body text.
backend::ApiError status_failure(uint16_t status, std::string text) {
  return backend::ApiError{backend::StatusFailure{"https://api.example.invalid/api/v1/x", std::move(text), status}};
}

// The expected display text has a two-space indented object with the message "Status <code and
// reason> with body: <body>" and an empty errors object. The braces are doubled for fmt.
std::string fallback(std::string_view status, std::string_view body) {
  return fmt::format("{{\n  \"message\": \"Status {} with body: {}\",\n  \"errors\": {{}}\n}}", status, body);
}

TEST(RestErrors, A401NamesTheAuthenticationMethod) {
  struct Case {
    std::optional<AuthMethod> method;
    std::string name;
  } cases[] = {
      {AuthMethod::AccessTokenOnly, "Access token without refresh token"},
      {AuthMethod::EnvironmentToken, "Environment variable (KAVELO_CLOUD_ACCESS_TOKEN)"},
      {AuthMethod::ServiceAccount, "Service Account"},
      {AuthMethod::TokenPair, "Access token"},
      {std::nullopt, "Unknown"},
  };
  for (const auto& c : cases) {
    // The server's own 401 message ("expired") is discarded, not merged into the new body.
    auto e = from_with_auth_method(status_failure(401, "{\"message\":\"expired\",\"errors\":{}}"), c.method);
    ASSERT_EQ(e.kind(), ApiError::Kind::StatusError);
    const auto& s = e.get<ApiError::Kind::StatusError>();
    EXPECT_EQ(s.status, 401);
    EXPECT_EQ(s.url, "https://api.example.invalid/api/v1/x");
    EXPECT_EQ(s.body, "Authentication method " + c.name + " failed.");
    EXPECT_EQ(e.display(), fallback("401 Unauthorized", "Authentication method " + c.name + " failed."));
  }
}

TEST(RestErrors, OtherStatusesKeepTheirBody) {
  auto e = from_with_auth_method(status_failure(500, "boom"), AuthMethod::TokenPair);
  EXPECT_EQ(e.get<ApiError::Kind::StatusError>().body, "boom");
  EXPECT_EQ(e.display(), fallback("500 Internal Server Error", "boom"));
  EXPECT_EQ(from_with_auth_method(status_failure(404, ""), std::nullopt).display(), fallback("404 Not Found", ""));
}

TEST(RestErrors, TransportErrorsOfTheStatusKind) {
  // When the transport error carries a URL, that URL is kept, and the body joins the method
  // sentence to the transport's own message.
  HttpClientError with_url{HttpClientError::Kind::Status, 401, "https://h.invalid/a", std::nullopt};
  auto e = from_with_auth_method(backend::ApiError{with_url}, AuthMethod::ServiceAccount);
  ASSERT_EQ(e.kind(), ApiError::Kind::StatusError);
  EXPECT_EQ(e.get<ApiError::Kind::StatusError>().url, "https://h.invalid/a");
  EXPECT_EQ(e.get<ApiError::Kind::StatusError>().body,
            "Authentication method Service Account failed: HTTP status client error (401 Unauthorized) for url "
            "(https://h.invalid/a)");

  HttpClientError no_url{HttpClientError::Kind::Status, 401, std::nullopt, std::nullopt};
  auto bare = from_with_auth_method(backend::ApiError{no_url}, std::nullopt);
  // Without a URL, the error falls back to kServiceHomeUrl.
  EXPECT_EQ(bare.get<ApiError::Kind::StatusError>().url, std::string(kServiceHomeUrl));

  HttpClientError forbidden{HttpClientError::Kind::Status, 403, std::nullopt, std::nullopt};
  // A 403 of the status kind is not rewritten and stays an HttpError.
  EXPECT_EQ(from_with_auth_method(backend::ApiError{forbidden}, std::nullopt).kind(), ApiError::Kind::HttpError);
}

TEST(RestErrors, MiddlewareErrorsAreNeverRewritten) {
  net::HttpError http;
  http.error = HttpClientError{HttpClientError::Kind::Status, 401, "https://h.invalid/a", std::nullopt};
  // Even a 401 inside a middleware chain keeps its kind. Its display is the chain's message
  // followed by the URL on its own line.
  auto e = from_with_auth_method(backend::ApiError{net::ChainError(http)}, AuthMethod::TokenPair);
  EXPECT_EQ(e.kind(), ApiError::Kind::MiddlewareError);
  EXPECT_EQ(e.display(),
            "Error calling REST endpoint: HTTP status client error (401 Unauthorized) for url (https://h.invalid/a)\n"
            "https://h.invalid/a");
}

}  // namespace
}  // namespace kavelo::core
