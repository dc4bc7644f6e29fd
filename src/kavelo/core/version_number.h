// Version numbers of the host library and the client: major.minor.patch with an optional "b" or "rc" pre-release.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo::core {

// A parse failure; `message` is one of the fixed texts of the parser.
struct ParseVersionError {
  std::string_view message;
  // "Failed to parse version: <message>"
  std::string to_string() const;
  bool operator==(const ParseVersionError&) const = default;
};

struct PreRelease {
  enum class Kind { Beta, ReleaseCandidate };
  uint32_t number = 0;
  Kind kind = Kind::Beta;

  // "b<number>" or "rc<number>"; the number may carry a leading "+".
  static std::expected<PreRelease, ParseVersionError> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const PreRelease&) const = default;
};

struct VersionNumber {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::optional<PreRelease> pre;

  static std::expected<VersionNumber, ParseVersionError> parse(std::string_view text);
  // "1.2.3", "1.2.3b1", "1.2.3rc2".
  std::string to_string() const;
  bool operator==(const VersionNumber&) const = default;
};

}  // namespace kavelo::core
