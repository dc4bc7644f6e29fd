/*
 * Parses UUID text into 16 bytes and writes the bytes back as lowercase hyphenated text.
 * Uuid::parse picks a form by the text's length alone, strips any braces or "urn:uuid:" prefix,
 * and reads hex pairs through kHexValue. Only when that fails does explain scan the input again
 * and name the first fault it finds.
 */
#include "kavelo/models/uuid.h"

#include <array>
#include <cstdint>

namespace kavelo::models {

namespace {

// Every byte maps to its hex digit value, or -1 for any other byte, so one lookup both checks and
// converts a digit in either case.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
  return t;
}();

int hex(unsigned char c) { return kHexValue[c]; }

// Needs at least 32 characters. Byte i comes from characters 2i and 2i+1, high digit first, so
// "a5" gives 10*16+5 = 165.
bool parse_simple(std::string_view s, Uuid& out) {
  for (size_t i = 0; i < 16; ++i) {
    int h = hex(s[2 * i]), l = hex(s[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(h * 16 + l);
  }
  return true;
}

// Needs at least 36 characters. The hex pairs between hyphens 8, 13, 18 and 23 fill 4, 2, 2, 2 and
// 6 bytes.
bool parse_hyphenated(std::string_view s, Uuid& out) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    int h = hex(s[i]), l = hex(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.bytes[b++] = static_cast<uint8_t>(h * 16 + l);
    i += 2;
  }
  return true;
}

// Decodes one UTF-8 character at s[i]; returns its length (1 for a stray byte).
size_t char_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

// Works out why a text that failed to parse is not a UUID.
std::string explain(std::string_view input) {
  std::string_view body = input;
  size_t offset = 0;
  bool simple = true;
  // offset maps body positions back to the input. A braced or urn body without hyphens is reported
  // as one group, not as a length.
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  size_t hyphens = 0;
  size_t bounds[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body.size();) {
    size_t n = char_len(body, i);
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (n > 1 || c >= 0x80) {
      // Positions are 1-based byte positions in the whole input, so "{x..." reports `x` at 2.
      return "invalid character: found `" + std::string(body.substr(i, n)) + "` at " + std::to_string(i + offset + 1);
    }
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex(c) < 0) {
      return "invalid character: found `" + std::string(1, static_cast<char>(c)) + "` at " +
             std::to_string(i + offset + 1);
    }
    i += n;
  }
  if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(input.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < 4; ++g) {
    // Groups are checked in order, so the hyphens before group g are already in place and
    // bounds[g] - kStarts[g] is its real length. "123-..." gives group 0, expected 8, found 3.
    if (bounds[g] != kStarts[g + 1] - 1) {
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(kLengths[g]) +
             ", found " + std::to_string(bounds[g] - kStarts[g]);
    }
  }
  // All four hyphens are in place here, so only the last group's length is wrong. Eleven digits
  // after the fourth hyphen give found 11.
  size_t last = body.size() >= kStarts[4] ? body.size() - kStarts[4] : 0;
  return "invalid group length in group 4: expected 12, found " + std::to_string(last);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view s) {
  Uuid u;
  bool ok = false;
  if (s.size() == 32) {
    ok = parse_simple(s, u);
  } else if (s.size() == 36) {
    ok = parse_hyphenated(s, u);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    ok = parse_hyphenated(s.substr(1, 36), u);
  } else if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    ok = parse_hyphenated(s.substr(9), u);
  }
  if (ok) return u;
  return std::unexpected(explain(s));
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

}  // namespace kavelo::models
