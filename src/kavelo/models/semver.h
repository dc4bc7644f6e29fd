// Semantic Versioning 2.0.0 versions (pre-release identifiers and build metadata kept as text).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavelo::models {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // dot-separated identifiers, empty when none

  // Errors name the part that is wrong, e.g. "unexpected end of input while parsing minor version number".
  static std::expected<SemVer, std::string> parse(std::string_view text);
  // "1.2.3-beta.1+build.5"
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

}  // namespace kavelo::models
