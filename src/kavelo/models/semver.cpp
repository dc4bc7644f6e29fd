/*
 * Parses text of the form MAJOR.MINOR.PATCH, optionally followed by -pre and then +build, into a
 * SemVer, and prints one back. Each helper takes the remaining input as a string_view by reference
 * and consumes its own part from the front. When a helper finds a problem it throws Fail; parse
 * catches it and returns the text as the error. The Pos passed along selects which part the
 * message names.
 */
#include "kavelo/models/semver.h"

#include <algorithm>

#include "kavelo/core/quote.h"

namespace kavelo::models {

namespace {

enum class Pos { Major, Minor, Patch, Pre, Build };

// Build has no return inside the switch and reaches the final return instead.
std::string pos_text(Pos p) {
  switch (p) {
    case Pos::Major:
      return "major version number";
    case Pos::Minor:
      return "minor version number";
    case Pos::Patch:
      return "patch version number";
    case Pos::Pre:
      return "pre-release identifier";
    case Pos::Build:
      break;
  }
  return "build metadata";
}

// The first character of `s` quoted as a character literal ('x', '\'', '\0').
std::string quoted_char(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The byte count comes from the UTF-8 lead byte, so a multibyte character is quoted whole; for
  // example, 0xC3 gives 2. The min keeps a sequence cut short at the end of the input within
  // bounds.
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return core::debug_quoted(s.substr(0, std::min(n, s.size())), '\'');
}

struct Fail {
  std::string text;
};

uint64_t numeric(std::string_view& s, Pos pos) {
  size_t len = 0;
  uint64_t value = 0;
  while (len < s.size() && s[len] >= '0' && s[len] <= '9') {
    // A digit that arrives while the value is still 0 and at least one digit was read means a
    // leading zero: "0" is accepted, but "01" and "00" fail.
    if (value == 0 && len > 0) throw Fail{"invalid leading zero in " + pos_text(pos)};
    uint64_t digit = static_cast<uint64_t>(s[len] - '0');
    // The check runs before multiplying so the value never wraps. With value 1844674407370955161,
    // digit 5 passes and gives UINT64_MAX, while digit 6 fails because the bound is
    // 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) throw Fail{"value of " + pos_text(pos) + " exceeds u64::MAX"};
    value = value * 10 + digit;
    ++len;
  }
  if (len == 0) {
    if (!s.empty()) throw Fail{"unexpected character " + quoted_char(s) + " while parsing " + pos_text(pos)};
    throw Fail{"unexpected end of input while parsing " + pos_text(pos)};
  }
  s.remove_prefix(len);
  return value;
}

void dot(std::string_view& s, Pos pos) {
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    return;
  }
  if (!s.empty()) throw Fail{"unexpected character " + quoted_char(s) + " after " + pos_text(pos)};
  throw Fail{"unexpected end of input while parsing " + pos_text(pos)};
}

// Scans dot-separated segments of letters, digits and '-'. acc counts the finished segments plus
// their dots, and seg is the length of the current segment. It returns "" only when the very first
// character cannot start a segment. It stops before the first other character and leaves that
// character for the caller.
std::string identifier(std::string_view& s, Pos pos) {
  size_t acc = 0, seg = 0;
  bool nondigit = false;
  for (;;) {
    char c = acc + seg < s.size() ? s[acc + seg] : '\0';
    bool at_end = acc + seg >= s.size();
    if (!at_end && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) {
      ++seg;
      nondigit = true;
    } else if (!at_end && c >= '0' && c <= '9') {
      ++seg;
    } else {
      bool boundary_dot = !at_end && c == '.';
      if (seg == 0) {
        if (acc == 0 && !boundary_dot) return "";
        // An empty segment after a dot ("a." or "a..b"), or a leading dot (".a"), is an error.
        throw Fail{"empty identifier segment in " + pos_text(pos)};
      }
      // s[acc] is the first character of the current segment. In pre-release only, an all-digit
      // segment such as "01" is rejected, while "0" and "0a" pass; build metadata accepts "001".
      if (pos == Pos::Pre && seg > 1 && !nondigit && s[acc] == '0')
        throw Fail{"invalid leading zero in " + pos_text(pos)};
      acc += seg;
      if (boundary_dot) {
        ++acc;
        seg = 0;
        nondigit = false;
      } else {
        std::string out(s.substr(0, acc));
        s.remove_prefix(acc);
        return out;
      }
    }
  }
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view s) {
  if (s.empty()) return std::unexpected("empty string, expected a semver version");
  try {
    SemVer v;
    Pos pos = Pos::Major;
    v.major = numeric(s, pos);
    dot(s, pos);
    pos = Pos::Minor;
    v.minor = numeric(s, pos);
    dot(s, pos);
    pos = Pos::Patch;
    v.patch = numeric(s, pos);
    // The order is fixed: '-' is checked before '+', so "1.2.3+b" skips pre-release and
    // "1.2.3+b-x" keeps "b-x" as build.
    if (s.empty()) return v;
    if (s[0] == '-') {
      s.remove_prefix(1);
      pos = Pos::Pre;
      v.pre = identifier(s, pos);
      // An empty result means nothing valid followed the '-', as in "1.2.3-" or "1.2.3-+b".
      if (v.pre.empty()) throw Fail{"empty identifier segment in " + pos_text(pos)};
    }
    if (!s.empty() && s[0] == '+') {
      s.remove_prefix(1);
      pos = Pos::Build;
      v.build = identifier(s, pos);
      if (v.build.empty()) throw Fail{"empty identifier segment in " + pos_text(pos)};
    }
    // pos still names the last part read, so "1.2.3-a$" reports the character after the
    // pre-release identifier.
    if (!s.empty()) throw Fail{"unexpected character " + quoted_char(s) + " after " + pos_text(pos)};
    return v;
  } catch (Fail& f) {
    return std::unexpected(std::move(f.text));
  }
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace kavelo::models
