/*
 * Extracts the exp claim of a JWT without checking its signature. read_jwt_expiry takes the
 * segment after the first "." and decodes it with a strict base64url decoder. ClaimsReader then
 * parses the bytes as one JSON object, validating every member's value but keeping only exp. Each
 * failing stage maps to its own JwtError, and jwt_error_text gives that error's message.
 */
#include "kavelo/auth/jwt.h"

#include <array>
#include <optional>

#include "kavelo/core/utf8.h"

namespace kavelo::auth {
namespace {

// Maps each of the 256 byte values to its 6-bit value: A–Z to 0–25, a–z to 26–51, 0–9 to 52–61,
// "-" to 62 and "_" to 63. Every other byte maps to -1 so decoding rejects it, including "=" and
// the standard-alphabet "+" and "/".
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}
// Built at compile time, so decoding only does a table lookup per character.
constexpr auto kTable = make_table();

// A small strict JSON reader for the claims object: it validates the whole value and pulls out `exp`.
class ClaimsReader {
 public:
  explicit ClaimsReader(std::string_view in) : in_(in) {}

  // Accepts only a single object, with optional whitespace around it and nothing after it. exp may
  // appear at most once and must be an unsigned integer; every other member may be any valid JSON.
  // An absent exp gives nothing, so "{}" fails just like malformed input.
  std::optional<uint64_t> read() {
    skip_ws();
    if (!peek('{')) return std::nullopt;
    ++pos_;
    std::optional<uint64_t> exp;
    skip_ws();
    if (peek('}')) {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        std::string key;
        if (!string(&key)) return std::nullopt;
        skip_ws();
        if (!peek(':')) return std::nullopt;
        ++pos_;
        skip_ws();
        if (key == "exp") {
          // A repeated exp is refused rather than resolved to the first or the last value.
          if (exp) return std::nullopt;  // repeated member
          exp = unsigned_integer();
          if (!exp) return std::nullopt;
        } else if (!value(1)) {
          return std::nullopt;
        }
        skip_ws();
        if (peek(',')) {
          ++pos_;
          continue;
        }
        if (peek('}')) {
          ++pos_;
          break;
        }
        return std::nullopt;
      }
    }
    skip_ws();
    // Any trailing text after the closing brace, such as a second object, rejects the whole
    // payload.
    if (pos_ != in_.size()) return std::nullopt;
    return exp;
  }

 private:
  // Bounds the recursion of value, so deeply nested arrays or objects fail instead of growing the
  // stack.
  static constexpr int kMaxDepth = 128;

  bool peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  // substr clamps at the end of the input, so a shorter remainder such as "tru" simply fails the
  // comparison.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // An integer from 0 to 2^64-1 written without fraction or exponent ("-0" reads as 0).
  std::optional<uint64_t> unsigned_integer() {
    bool negative = peek('-');
    if (negative) ++pos_;
    if (pos_ >= in_.size() || !digit(in_[pos_])) return std::nullopt;
    uint64_t v = 0;
    // A leading "0" consumes only that digit. In "012", the caller then finds "1" where it expects
    // "," or "}" and fails.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && digit(in_[pos_])) {
        auto d = static_cast<uint64_t>(in_[pos_] - '0');
        // v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10. Example: with v =
        // 1844674407370955161, d = 5 passes and gives 18446744073709551615. d = 6 gives a bound of
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
        ++pos_;
      }
    }
    // Even "1.0" or "1e3" is refused, since exp must be written as a plain integer.
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) return std::nullopt;
    // Only "-0" survives the minus sign; any other negative value is refused.
    if (negative && v != 0) return std::nullopt;
    return v;
  }

  // Checks the JSON number grammar without computing a value. An optional minus comes first, a
  // lone "0" or digits without a leading zero follow, a fraction needs at least one digit, and an
  // exponent takes an optional sign and needs a digit. value's default case sends every
  // unrecognised character here, and it fails at the first digit check.
  bool number() {
    if (peek('-')) ++pos_;
    if (pos_ >= in_.size() || !digit(in_[pos_])) return false;
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && digit(in_[pos_])) ++pos_;
    }
    if (peek('.')) {
      ++pos_;
      if (pos_ >= in_.size() || !digit(in_[pos_])) return false;
      while (pos_ < in_.size() && digit(in_[pos_])) ++pos_;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (pos_ >= in_.size() || !digit(in_[pos_])) return false;
      while (pos_ < in_.size() && digit(in_[pos_])) ++pos_;
    }
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t* out) {
    // pos_ never exceeds the input size, so the subtraction cannot wrap. Fewer than four
    // characters left fails the escape.
    if (in_.size() - pos_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(in_[pos_ + i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  // Encodes a code point as 1 to 4 bytes, e.g. U+00E9 as C3 A9 and U+1F600 as F0 9F 98 80. The
  // surrogate arithmetic caps input at U+10FFFF.
  static void append_utf8(std::string* s, uint32_t cp) {
    if (cp < 0x80) {
      s->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the UTF-8 sequence starting at pos_; the caller treats 0 as invalid.
  size_t utf8_sequence() const { return core::utf8_sequence_length(in_, pos_); }

  // A JSON string; its decoded text goes to `out` when given.
  bool string(std::string* out) {
    if (!peek('"')) return false;
    ++pos_;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped inside JSON strings.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= in_.size()) return false;
        char e = in_[pos_++];
        uint32_t cp = 0;
        switch (e) {
          case '"':
            cp = '"';
            break;
          case '\\':
            cp = '\\';
            break;
          case '/':
            cp = '/';
            break;
          case 'b':
            cp = '\b';
            break;
          case 'f':
            cp = '\f';
            break;
          case 'n':
            cp = '\n';
            break;
          case 'r':
            cp = '\r';
            break;
          case 't':
            cp = '\t';
            break;
          case 'u': {
            if (!hex4(&cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t low;
              if (!literal("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              // A low surrogate without a preceding high one has no code point and is refused.
              return false;
            }
            break;
          }
          default:
            return false;
        }
        if (out) append_utf8(out, cp);
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t n = utf8_sequence();
      if (n == 0) return false;
      if (out) out->append(in_.substr(pos_, n));
      pos_ += n;
    }
    // Input ended before the closing quote.
    return false;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{': {
        ++pos_;
        skip_ws();
        if (peek('}')) {
          ++pos_;
          return true;
        }
        for (;;) {
          skip_ws();
          if (!string(nullptr)) return false;
          skip_ws();
          if (!peek(':')) return false;
          ++pos_;
          skip_ws();
          if (!value(depth + 1)) return false;
          skip_ws();
          if (peek(',')) {
            ++pos_;
            continue;
          }
          if (peek('}')) {
            ++pos_;
            return true;
          }
          return false;
        }
      }
      case '[': {
        ++pos_;
        skip_ws();
        if (peek(']')) {
          ++pos_;
          return true;
        }
        for (;;) {
          skip_ws();
          if (!value(depth + 1)) return false;
          skip_ws();
          if (peek(',')) {
            ++pos_;
            continue;
          }
          if (peek(']')) {
            ++pos_;
            return true;
          }
          return false;
        }
      }
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Numbers and every other character fall through to number, which rejects anything that is
        // not a digit or "-".
        return number();
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

bool decode_base64url(std::string_view text, std::string& out) {
  out.clear();
  // One character carries only 6 bits, too few for a byte, so a length of 4n+1 cannot come from
  // whole bytes.
  if (text.size() % 4 == 1) return false;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int8_t v = kTable[static_cast<unsigned char>(ch)];
    if (v < 0) return false;
    // Old high bits shifted out of the 32-bit accumulator were already emitted. bits stays below
    // 14, and each output is masked to its byte. Example: "TWFu" gives 77, 97 and 110 ("Man") with
    // no bits left over.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The leftover bits of the last character carry no data and must be zero.
  return (acc & ((1u << bits) - 1)) == 0;
}

JwtExpiry read_jwt_expiry(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return {JwtError::kNoPayload, 0};
  auto rest = token.substr(first + 1);
  // Only the second segment counts: "a.b" and "a.b.c.d" both give "b", and a missing third segment
  // is not checked.
  auto payload = rest.substr(0, rest.find('.'));
  std::string decoded;
  if (!decode_base64url(payload, decoded)) return {JwtError::kInvalidPayload, 0};
  auto exp = ClaimsReader(decoded).read();
  // Malformed JSON and an absent or non-integer exp all report kExpirationMissing.
  if (!exp) return {JwtError::kExpirationMissing, 0};
  return {JwtError::kNone, *exp};
}

std::string_view jwt_error_text(JwtError error) {
  switch (error) {
    case JwtError::kNone:
      return "";
    case JwtError::kNoPayload:
      return "No payload in token.";
    case JwtError::kInvalidPayload:
      return "Invalid token payload.";
    case JwtError::kExpirationMissing:
      return "Expiration missing from token.";
  }
  // Reached only for a value outside the named enumerators.
  return "";
}

}  // namespace kavelo::auth
