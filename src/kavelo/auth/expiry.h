// Local token expiry checks: the expiry claim is read from the payload, never verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kavelo/auth/auth_error.h"

namespace kavelo::auth {

// The margin by which the authentication code renews tokens early.
inline constexpr std::chrono::seconds kTokenExpiryBuffer{10};

// Seconds since the Unix epoch, or nothing when the wall clock lies before it.
using WallClock = std::optional<uint64_t> (*)();
std::optional<uint64_t> system_wall_clock();

// True when now + buffer > exp (whole seconds; a fraction of the buffer is dropped). The error is one of the
// messages of jwt_error_text or "Could not get current system time.".
std::expected<bool, std::string> is_token_expired(std::string_view token,
                                                  std::optional<std::chrono::nanoseconds> buffer,
                                                  WallClock clock = system_wall_clock);

// The check with kTokenExpiryBuffer; a failure reads "The access token is invalid: {}".
AuthResult<bool> is_token_expired_with_buffer(std::string_view token, WallClock clock = system_wall_clock);

}  // namespace kavelo::auth
