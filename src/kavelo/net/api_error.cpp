/*
 * Names each authentication method and converts a backend error into the client error. Any 401 is
 * rewritten into a status error whose message names the method in use.
 */
#include "kavelo/net/api_error.h"

#include <fmt/format.h>

#include "kavelo/core/constants.h"

namespace kavelo::auth {

std::string_view display(AuthMethod method) {
  switch (method) {
    case AuthMethod::AccessTokenOnly:
      return "Access token without refresh token";
    case AuthMethod::EnvironmentToken:
      return "Environment variable (KAVELO_CLOUD_ACCESS_TOKEN)";
    case AuthMethod::ServiceAccount:
      return "Service Account";
    case AuthMethod::TokenPair:
      return "Access token";
  }
  // Reached only for a value outside the four enumerators.
  return "Unknown";
}

}  // namespace kavelo::auth

namespace kavelo::core {

ApiError from_with_auth_method(backend::ApiError error, std::optional<auth::AuthMethod> method) {
  const std::string_view name = method ? auth::display(*method) : std::string_view("Unknown");
  return std::visit(
      [&](auto&& e) -> ApiError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, backend::StatusFailure>) {
          if (e.status == 401)
            return ApiError::status({401, std::move(e.url), fmt::format("Authentication method {} failed.", name)});
          return ApiError::status({e.status, std::move(e.url), std::move(e.text)});
        } else if constexpr (std::is_same_v<T, HttpClientError>) {
          if (e.kind == HttpClientError::Kind::Status && e.status == 401) {
            // When the error has no URL, the service home address is used so the status error
            // still carries one.
            std::string url = e.url ? *e.url : std::string(kServiceHomeUrl);
            return ApiError::status(
                {401, std::move(url), fmt::format("Authentication method {} failed: {}", name, e.description())});
          }
          return ApiError::http(std::move(e));
        } else {
          // The only remaining alternative is net::ChainError.
          return ApiError::middleware(net::to_core(e));
        }
      },
      std::move(error.value));
}

}  // namespace kavelo::core
