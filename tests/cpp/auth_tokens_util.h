// Unsigned test tokens with a chosen payload.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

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

// Holds a token directory's lock as another process renewing the pair there would: flock on the directory.
class TokenDirHolder {
 public:
  explicit TokenDirHolder(const std::filesystem::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + dir.string());
  }
  TokenDirHolder(const TokenDirHolder&) = delete;
  TokenDirHolder& operator=(const TokenDirHolder&) = delete;
  ~TokenDirHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace kavelo::testing
