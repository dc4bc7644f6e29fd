// Instants in UTC with nanosecond precision, read from and written as RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavelo::models {

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;  // second is 60 during a leap second
  uint32_t nanos;                             // below 1e9
};

struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, leap seconds not counted
  uint32_t nanos = 0;   // 1e9 and above: the instant lies in a leap second following `seconds`

  // Any UTC offset ("Z", "+02:00", ...), converted to UTC; a fraction of any length (digits past the ninth
  // are dropped); second 60 is a leap second. Errors: "input contains invalid characters",
  // "premature end of input", "trailing input", "input is out of range".
  static std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);
  // "2024-05-01T12:00:00Z", with a fraction of 3, 6 or 9 digits only when it is not zero.
  std::string to_rfc3339() const;
  void append_rfc3339(std::string& out) const;
  CivilTime civil() const;
  static Timestamp from_civil(const CivilTime& c);

  auto operator<=>(const Timestamp&) const = default;
};

}  // namespace kavelo::models
