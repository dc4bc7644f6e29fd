// From the transport's error to the client error, with the 401 rewrite that names the authentication method.
#pragma once

#include <optional>
#include <string_view>

#include "kavelo/core/error.h"
#include "kavelo/net/api_client.h"

namespace kavelo::auth {

// The kind of credentials a control-plane client holds.
enum class AuthMethod { AccessTokenOnly, EnvironmentToken, ServiceAccount, TokenPair };
std::string_view display(AuthMethod method);

}  // namespace kavelo::auth

namespace kavelo::core {

// `method` is the one in use after the failure; none reads "Unknown".
ApiError from_with_auth_method(backend::ApiError error, std::optional<auth::AuthMethod> method);

}  // namespace kavelo::core
