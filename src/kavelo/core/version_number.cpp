/*
 * Parses and prints version texts such as "1.2.3rc2". VersionNumber::parse splits off the leading
 * run of digits and dots, reads three dot-separated 32-bit numbers, then passes any remaining text
 * to PreRelease::parse. Each failure returns a ParseVersionError viewing one of the fixed messages
 * below, which live for the whole program. to_string writes the same form back, without any "+"
 * the pre-release number carried.
 */
#include "kavelo/core/version_number.h"

#include <fmt/format.h>

namespace kavelo::core {
namespace {

constexpr std::string_view kInvalidMajor = "Invalid major version number";
constexpr std::string_view kMissingMinor = "Missing minor version";
constexpr std::string_view kInvalidMinor = "Invalid minor version number";
constexpr std::string_view kMissingPatch = "Missing patch version";
constexpr std::string_view kInvalidPatch = "Invalid patch version number";
constexpr std::string_view kInvalidPre = "Invalid pre-release version";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more decimal digits (leading zeros allowed) that fit in 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v inside 64 bits: before the check it is at most
    // (2^32-1)*10+9.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string ParseVersionError::to_string() const { return fmt::format("Failed to parse version: {}", message); }

std::expected<PreRelease, ParseVersionError> PreRelease::parse(std::string_view text) {
  PreRelease pre;
  if (text.starts_with("rc")) {
    pre.kind = Kind::ReleaseCandidate;
    text.remove_prefix(2);
  } else if (text.starts_with("b")) {
    pre.kind = Kind::Beta;
    text.remove_prefix(1);
  } else {
    return std::unexpected(ParseVersionError{kInvalidPre});
  }
  // Both "b+3" and "b3" parse to Beta 3.
  if (text.starts_with("+")) text.remove_prefix(1);
  auto n = parse_u32(text);
  if (!n) return std::unexpected(ParseVersionError{kInvalidPre});
  pre.number = *n;
  return pre;
}

std::string PreRelease::to_string() const {
  return fmt::format("{}{}", kind == Kind::ReleaseCandidate ? "rc" : "b", number);
}

std::expected<VersionNumber, ParseVersionError> VersionNumber::parse(std::string_view text) {
  size_t split = 0;
  while (split < text.size() && (is_digit(text[split]) || text[split] == '.')) ++split;
  std::string_view numeric = text.substr(0, split);
  std::string_view pre_text = text.substr(split);

  size_t dot1 = numeric.find('.');
  VersionNumber v;
  auto major = parse_u32(numeric.substr(0, dot1));
  if (!major) return std::unexpected(ParseVersionError{kInvalidMajor});
  v.major = *major;
  // Major is checked first, so "" fails as an invalid major and "1" as a missing minor.
  if (dot1 == std::string_view::npos) return std::unexpected(ParseVersionError{kMissingMinor});

  std::string_view rest = numeric.substr(dot1 + 1);
  size_t dot2 = rest.find('.');
  auto minor = parse_u32(rest.substr(0, dot2));
  if (!minor) return std::unexpected(ParseVersionError{kInvalidMinor});
  v.minor = *minor;
  if (dot2 == std::string_view::npos) return std::unexpected(ParseVersionError{kMissingPatch});

  auto patch = parse_u32(rest.substr(dot2 + 1));
  if (!patch) return std::unexpected(ParseVersionError{kInvalidPatch});
  v.patch = *patch;

  if (!pre_text.empty()) {
    auto pre = PreRelease::parse(pre_text);
    if (!pre) return std::unexpected(pre.error());
    v.pre = *pre;
  }
  return v;
}

std::string VersionNumber::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (pre) s += pre->to_string();
  return s;
}

}  // namespace kavelo::core
