/*
 * Converts between RFC 3339 text and Timestamp, which holds seconds since the Unix epoch plus
 * nanoseconds. Parsing moves through the text with a Scanner that keeps the first error message,
 * then checks ranges and turns the date into days with days_from_civil. civil() and append_rfc3339
 * go the other way through civil_from_days. A leap second is stored as second 59 with 1e9 added to
 * nanos, and civil() turns it back into second 60.
 */
#include "kavelo/models/timestamp.h"

#include <cstdio>

namespace kavelo::models {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that February 29 is the last day of the year. An era is a 400-year
  // cycle of 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01. Trace for
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, so 584388+135080-719468=0.
  y -= m <= 2;
  // Rounds negative years down to the next lower era rather than toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // The inverse of days_from_civil: the day count is shifted to start at 0000-03-01 and split into
  // eras, and yoe subtracts the leap days inside the era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 map to January and February, and the year is then
  // raised by one for those months.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2000 is a leap year and 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kLong = "trailing input";
constexpr const char* kRange = "input is out of range";

// i is the read position. Each method returns false after fail() stores a message, so a chain
// joined by && stops at the first failure and sc.error holds that message.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  const char* error = nullptr;

  bool digits(size_t n, unsigned& out) {
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      if (i >= s.size()) return fail(kShort);
      char c = s[i];
      if (c < '0' || c > '9') return fail(kInvalid);
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return true;
  }
  bool literal(char want) {
    if (i >= s.size()) return fail(kShort);
    if (s[i] != want) return fail(kInvalid);
    ++i;
    return true;
  }
  bool fail(const char* e) {
    error = e;
    return false;
  }
};

}  // namespace

std::expected<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view text) {
  Scanner sc{text};
  unsigned year, month, day, hour, minute, second;
  if (!sc.digits(4, year) || !sc.literal('-') || !sc.digits(2, month) || !sc.literal('-') || !sc.digits(2, day))
    return std::unexpected(sc.error);
  // The date/time separator ('T', 't' or space) is read inline because it has three allowed
  // values.
  if (sc.i >= text.size()) return std::unexpected(kShort);
  char sep = text[sc.i];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(kInvalid);
  ++sc.i;
  if (!sc.digits(2, hour) || !sc.literal(':') || !sc.digits(2, minute) || !sc.literal(':') || !sc.digits(2, second))
    return std::unexpected(sc.error);
  uint32_t nanos = 0;
  if (sc.i < text.size() && text[sc.i] == '.') {
    ++sc.i;
    size_t n = 0;
    // The first fraction digit is worth 1e8, so ".5" gives 500000000. Digits past the ninth are
    // still consumed but add nothing, so ".1234567891" gives 123456789.
    uint32_t scale = 100000000;
    while (sc.i < text.size() && text[sc.i] >= '0' && text[sc.i] <= '9') {
      if (n < 9) {
        nanos += static_cast<uint32_t>(text[sc.i] - '0') * scale;
        scale /= 10;
      }
      ++n;
      ++sc.i;
    }
    // A '.' with no digits after it is an error.
    if (n == 0) return std::unexpected(sc.i >= text.size() ? kShort : kInvalid);
  }
  if (sc.i >= text.size()) return std::unexpected(kShort);
  int offset_minutes = 0;
  char z = text[sc.i];
  if (z == 'Z' || z == 'z') {
    ++sc.i;
  } else if (z == '+' || z == '-') {
    ++sc.i;
    unsigned oh, om;
    if (!sc.digits(2, oh) || !sc.literal(':') || !sc.digits(2, om)) return std::unexpected(sc.error);
    if (oh > 23 || om > 59) return std::unexpected(kRange);
    // The offset is subtracted below, so "12:00:00+02:00" becomes 10:00:00 UTC.
    offset_minutes = static_cast<int>(oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(kInvalid);
  }
  if (sc.i != text.size()) return std::unexpected(kLong);
  // Ranges are checked only after the whole text has been read, so syntax errors are reported
  // first. The day limit follows the leap year, and second 60 is accepted on any day.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
    return std::unexpected(kRange);
  Timestamp t;
  bool leap = second == 60;
  t.seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + (leap ? 59 : second) -
              static_cast<int64_t>(offset_minutes) * 60;
  t.nanos = nanos + (leap ? 1000000000u : 0u);
  return t;
}

CivilTime Timestamp::civil() const {
  // Floor division for negative values. For example, -1 gives days=-1 and rem=86399, which is
  // 1969-12-31T23:59:59.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rem = seconds - days * 86400;
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nanos = nanos % 1000000000u;
  // nanos of 1e9 or more marks a leap second, so second 59 is shown as 60.
  if (nanos >= 1000000000u) c.second += 1;
  return c;
}

// Does no range checking and uses the same leap-second encoding as parse_rfc3339.
Timestamp Timestamp::from_civil(const CivilTime& c) {
  Timestamp t;
  bool leap = c.second == 60;
  t.seconds = days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + (leap ? 59 : c.second);
  t.nanos = c.nanos + (leap ? 1000000000u : 0u);
  return t;
}

void Timestamp::append_rfc3339(std::string& out) const {
  CivilTime c = civil();
  char buf[64];
  int n;
  // Years outside 0..9999 get a sign and at least four digits, so -1 prints as "-0001" and 10000
  // as "+10000".
  if (c.year >= 0 && c.year <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  else
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.year));
  out.append(buf, static_cast<size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day, c.hour, c.minute, c.second);
  out.append(buf, static_cast<size_t>(n));
  if (c.nanos != 0) {
    // Uses the shortest of 3, 6 or 9 digits that is exact; for example, 120000000 prints as
    // ".120".
    if (c.nanos % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", c.nanos / 1000000);
    else if (c.nanos % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", c.nanos / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", c.nanos);
    out.append(buf, static_cast<size_t>(n));
  }
  // The stored instant is already UTC, so the suffix is always 'Z'.
  out.push_back('Z');
}

std::string Timestamp::to_rfc3339() const {
  std::string out;
  append_rfc3339(out);
  return out;
}

}  // namespace kavelo::models
