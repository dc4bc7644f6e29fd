// Unsigned test tokens with a chosen payload.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavelo::testing {

inline std::string base64url(std::string_view bytes) {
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

inline std::string jwt_with_payload(std::string_view payload_json) {
  return "eyJhbGciOiJub25lIn0." + base64url(payload_json) + ".c2ln";
}

inline int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token expiring `seconds` from now (negative: in the past); tokens made in the same second differ only by
// their subject.
inline std::string jwt_expiring_in(int64_t seconds, std::string_view subject = "u") {
  return jwt_with_payload("{\"exp\":" + std::to_string(unix_now() + seconds) + ",\"sub\":\"" + std::string(subject) +
                          "\"}");
}

// A new private directory under the system's temporary directory.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

}  // namespace kavelo::testing
