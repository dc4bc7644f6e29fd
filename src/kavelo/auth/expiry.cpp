/*
 * Decides locally whether a token's expiry claim has passed, counting an early-renewal margin.
 * is_token_expired reads exp through the JWT reader and takes the current time from an injectable
 * clock. The wrapper logs any error at debug level and turns it into an authentication failure.
 */
#include "kavelo/auth/expiry.h"

#include <fmt/format.h>

#include "kavelo/auth/jwt.h"
#include "kavelo/net/trace.h"

namespace kavelo::auth {

namespace {
constexpr const char* kAuthTarget = "client_core::utils";
}  // namespace

std::optional<uint64_t> system_wall_clock() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count means the clock reads before the Unix epoch, which the unsigned seconds
  // cannot hold.
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<bool, std::string> is_token_expired(std::string_view token,
                                                  std::optional<std::chrono::nanoseconds> buffer, WallClock clock) {
  auto claims = read_jwt_expiry(token);
  if (claims.error != JwtError::kNone) return std::unexpected(std::string(jwt_error_text(claims.error)));
  auto now = clock();
  if (!now) return std::unexpected(std::string("Could not get current system time."));
  uint64_t margin = 0;
  if (buffer && buffer->count() > 0)
    margin = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*buffer).count());
  uint64_t deadline = *now + margin;
  // Unsigned addition wraps on overflow, so a sum smaller than now means the deadline lies past
  // every representable exp.
  if (deadline < *now) return true;  // beyond any representable expiry
  // Example: now 1000 with the 10 s margin gives 1010. An exp of 1010 is not expired; 1009 is.
  return deadline > claims.exp;
}

AuthResult<bool> is_token_expired_with_buffer(std::string_view token, WallClock clock) {
  auto expired = is_token_expired(token, kTokenExpiryBuffer, clock);
  if (!expired) {
    trace::event(kAuthTarget, trace::Level::Debug, fmt::format("Error parsing token: {}", expired.error()));
    return auth_fail(fmt::format("The access token is invalid: {}", expired.error()));
  }
  return *expired;
}

}  // namespace kavelo::auth
