// The error of all authentication code: a message, shown as it is.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace kavelo::auth {

inline constexpr const char* kTokenNotFound = "Authentication token was not found.";

struct AuthError {
  std::string message;
  std::string cause;  // the system's reason of a file-system failure; not part of the display text

  const std::string& display() const { return message; }
  // Any file-system failure while reading or writing the token files; the cause is not shown.
  static AuthError not_found() { return AuthError{kTokenNotFound, {}}; }
  static AuthError not_found(int error) { return AuthError{kTokenNotFound, std::generic_category().message(error)}; }
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

inline std::unexpected<AuthError> auth_fail(std::string message) {
  return std::unexpected<AuthError>(AuthError{std::move(message), {}});
}

}  // namespace kavelo::auth
