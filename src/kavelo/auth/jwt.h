// Reading the expiry claim of a JSON Web Token without verifying it. Needs nothing of the project but
// the UTF-8 check, so the parser can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavelo::auth {

enum class JwtError {
  kNone,
  kNoPayload,          // no "." in the token
  kInvalidPayload,     // payload is not unpadded base64url
  kExpirationMissing,  // payload is not JSON with an unsigned integer `exp`
};

struct JwtExpiry {
  JwtError error = JwtError::kNone;
  uint64_t exp = 0;  // seconds since the Unix epoch; valid when error is kNone
};

// Strict unpadded base64url (RFC 4648 section 5): no "=", nothing outside the alphabet, no length 4n+1 and no
// stray bits in the last character. False on any of these.
bool decode_base64url(std::string_view text, std::string& out);

// The `exp` member of the token's payload (the second "."-separated segment).
JwtExpiry read_jwt_expiry(std::string_view token);

// The message of each error ("No payload in token." and so on); empty for kNone.
std::string_view jwt_error_text(JwtError error);

}  // namespace kavelo::auth
