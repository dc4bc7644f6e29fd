// Held credentials and the two token files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "kavelo/auth/auth_error.h"

namespace kavelo::auth {

struct AccessTokenOnly {
  std::string token;
};
struct EnvironmentToken {
  std::string token;
};
struct ServiceAccount {
  std::string client_id;
  std::string client_secret;
  std::string access_token;
};
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};
using AuthToken = std::variant<AccessTokenOnly, EnvironmentToken, ServiceAccount, TokenPair>;

inline constexpr const char* kAccessTokenFile = "cloud_access_token";
inline constexpr const char* kRefreshTokenFile = "cloud_refresh_token";
inline constexpr const char* kAccessTokenEnv = "KAVELO_CLOUD_ACCESS_TOKEN";

// The token that goes into the authorization header.
const std::string& access_token_of(const AuthToken& token);

// An override token, refused when it expires within the renewal margin.
AuthResult<AuthToken> new_with_token(std::string token);
// The access-token environment variable's value, refused only once it has expired.
AuthResult<std::string> token_from_environment(std::string token);
// The pair stored in `dir`, unchecked.
AuthResult<TokenPair> read_tokens_from_disk(const std::filesystem::path& dir);
// Stores the pair in `dir` (created 0700 when missing). Each file is written to a temporary file, synced and
// renamed into place with mode 0600; the refresh token is replaced first, so a failure never leaves a new access
// token beside an old refresh token. A failure's `cause` is the system's reason.
AuthResult<void> write_tokens(const std::filesystem::path& dir, std::string_view access_token,
                              std::string_view refresh_token);

}  // namespace kavelo::auth
