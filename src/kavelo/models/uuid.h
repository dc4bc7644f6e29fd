// 128-bit UUIDs in their text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavelo::models {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Accepts the hyphenated 8-4-4-4-12 form (any case), the 32-digit simple form, the braced form and the
  // "urn:uuid:" form. The error text says what is wrong ("invalid group count: expected 5, found 3", ...).
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // Lowercase hyphenated, 36 characters.
  std::string to_string() const;
  void append_to(std::string& out) const;
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace kavelo::models
