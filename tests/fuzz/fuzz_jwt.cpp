// Token expiry reading on arbitrary input: never crashes, and the strict base64url decoder only accepts text
// that it would write back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavelo/auth/jwt.h"

namespace {

std::string encode_base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = kavelo::auth::read_jwt_expiry(input);
  (void)kavelo::auth::jwt_error_text(result.error);

  std::string decoded;
  if (kavelo::auth::decode_base64url(input, decoded) && encode_base64url(decoded) != input) std::abort();

  // The payload as a claims object, wrapped into a token.
  std::string token = "h." + encode_base64url(input) + ".s";
  auto claims = kavelo::auth::read_jwt_expiry(token);
  if (claims.error == kavelo::auth::JwtError::kInvalidPayload || claims.error == kavelo::auth::JwtError::kNoPayload)
    std::abort();
  return 0;
}
