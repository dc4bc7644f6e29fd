// The identity provider: endpoints, the client id, form requests and the grants that answer with tokens.
// Requests go through the control-plane client's middleware chain (retries, tracing, user agent and version
// headers) without an authorization header. Secrets travel only in request bodies, never in spans or errors.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kavelo/auth/auth_error.h"
#include "kavelo/auth/token.h"
#include "kavelo/net/middleware.h"

namespace kavelo::auth {

inline constexpr const char* kClientId = "NtuaopNcuia";
// The mail domain of service-account user names ("<client id>@<domain>").
inline constexpr const char* kServiceAccountDomain = "serviceaccount.kavelo.cloud";

struct Idp {
  std::string base;  // "https://auth.<domain>"; tests point it at a local fake

  static Idp from_auth_domain(const std::string& auth_domain) { return Idp{"https://" + auth_domain}; }
  std::string token_url() const { return base + "/realms/Kavelo/protocol/openid-connect/token"; }
  std::string device_url() const { return base + "/realms/Kavelo/protocol/openid-connect/auth/device"; }
};

// Token-endpoint answers.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
};
struct AccessToken {
  std::string access_token;
};
// The device-authorization answer.
struct AuthResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri_complete;
  uint64_t expires_in = 0;
  uint64_t interval = 0;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded, fields in ascending byte order of their names.
std::string encode_form(FormFields fields);

// The decoders' messages on failure ("missing field `access_token` at line 1 column 2" and the like).
std::expected<Tokens, std::string> read_tokens(std::string_view body);
std::expected<AccessToken, std::string> read_access_token(std::string_view body);
std::expected<AuthResponse, std::string> read_auth_response(std::string_view body);

// POSTs the form to `url` through the chain.
asio::awaitable<net::Outcome> post_form(net::Chain& chain, std::string url, FormFields fields);

// The resource-owner password grant of a service account; the access token.
asio::awaitable<AuthResult<std::string>> get_access_token_for_service_account(net::Chain& chain, const Idp& idp,
                                                                              std::string client_id,
                                                                              std::string client_secret);

// The refresh-token grant; the new pair (not stored anywhere).
asio::awaitable<AuthResult<TokenPair>> use_refresh_token(net::Chain& chain, const Idp& idp, std::string refresh_token);

}  // namespace kavelo::auth
