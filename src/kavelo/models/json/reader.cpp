/*
 * Strict JSON pull reader. Each read skips white space with peek_ws, checks the next byte, and
 * either consumes a value or throws a Failure holding a byte offset, which locate later turns into
 * a line and a column. A string comes back as a view into the text when it holds no escapes;
 * otherwise it is built in the shared scratch_ buffer, so a string view lasts only until the next
 * string read. Containers are walked by the begin/next/end calls, which track nesting through
 * enter and leave, while skip_value walks any value with its own stack. The error texts for
 * numbers and strings come from describe, describe_string and float_text.
 */
#include "kavelo/models/json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "kavelo/core/quote.h"
#include "kavelo/core/utf8.h"

namespace kavelo::models::json {

std::string JsonError::to_string() const {
  // A line of 0 marks an error that was never placed, so only the message is shown.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError locate(std::string_view text, const Failure& f) {
  JsonError e;
  e.message = f.message;
  // An offset past the end, including kNoPosition, is clamped, so such an error points at the end
  // of the text.
  size_t index = std::min(f.index, text.size());
  e.line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = index - line_start;
  return e;
}

std::string float_text(double v) {
  // Zero is handled first, keeping its sign, because the digit split below assumes a nonzero
  // significand.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format with no precision yields the shortest digits that round-trip, e.g. 1.5 gives
  // "1.5e+00" and 1e300 gives "1e+300".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  // `digits` holds the significant digits without the point ("15" for 1.5), and exp10 is the power
  // of ten of the first digit.
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int length = static_cast<int>(digits.size());
  // kk is the number of digits before the point. For 1.5: digits "15", kk 1, k -1, which takes the
  // second branch and gives "1.5". For 3.0: digits "3", kk 1, k 0, which takes the first branch
  // and gives "3.0".
  int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64:
      break;
  }
  return "floating point `" + float_text(n.f) + "`";
}

std::string describe_string(std::string_view s) { return "string " + core::debug_quoted(s); }

namespace {

void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for any byte that is not a hex digit, in either case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end the plain run of a string: the quote, the backslash and control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  // Bytes from 0x80 upward are not stops, so multi-byte UTF-8 stays in the plain run and is
  // validated only once the string ends.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

}  // namespace

int Reader::peek_ws() {
  // Locals, not members, in the loop: byte reads may alias the members and would force reloads.
  const char* data = text_.data();
  size_t pos = pos_, size = text_.size();
  while (pos < size) {
    char c = data[pos];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      pos_ = pos;
      // The byte is returned as unsigned, so a 0xFF byte cannot be confused with the -1 that marks
      // the end. pos_ is left on the byte, which is not consumed.
      return static_cast<unsigned char>(c);
    }
    ++pos;
  }
  pos_ = pos;
  return -1;
}

void Reader::end() {
  if (peek_ws() != -1) fail_peek("trailing characters");
}

void Reader::fail(std::string message) const { throw Failure{std::move(message), pos_}; }
void Reader::fail_at(size_t index, std::string message) const { throw Failure{std::move(message), index}; }
void Reader::fail_peek(std::string message) const {
  // At the end of the text the position is clamped to its size rather than pointing one past it.
  throw Failure{std::move(message), std::min(text_.size(), pos_ + 1)};
}

void Reader::fail_after_close(char close, std::string message) {
  int c = peek_ws();
  // When the next significant byte is the bracket, the reader steps past it so the error points
  // just after it. Before ']' a comma is also stepped over, together with the white space that
  // follows it.
  if (c == close) {
    ++pos_;
  } else if (close == ']' && c == ',') {
    ++pos_;
    peek_ws();
  }
  fail(std::move(message));
}

// Scalars are consumed, so the error points just after them; '[' and '{' are not consumed. A
// malformed literal such as "nul" fails inside parse_ident with its own message instead of the
// invalid-type message.
void Reader::invalid_type(std::string_view expected) {
  std::string what;
  switch (peek_ws()) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      what = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      what = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      what = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      what = describe(parse_number());
      break;
    case '"':
      ++pos_;
      what = describe_string(parse_string_body(true));
      break;
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      // Any other byte fails here. fail_peek does not return, so the invalid-type message below is
      // never built for it.
      fail_peek("expected value");
  }
  fail("invalid type: " + what + ", expected " + std::string(expected));
}

void Reader::parse_ident(std::string_view rest) {
  for (char ch : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    // pos_ moves before the comparison, so a mismatch is reported just past the wrong byte.
    if (text_[pos_++] != ch) fail("expected ident");
  }
}

std::string_view Reader::read_string(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c != '"') invalid_type(expected);
  ++pos_;
  return parse_string_body(true);
}

bool Reader::read_bool(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    parse_ident("alse");
    return false;
  }
  // invalid_type does not return, so no value is needed after it.
  invalid_type(expected);
}

Number Reader::read_number(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) invalid_type(expected);
  return parse_number();
}

bool Reader::take_null() {
  // Any byte other than 'n' is left unconsumed (only the white space is skipped). A word that
  // starts with 'n' but is not null fails rather than returning false.
  if (peek_ws() != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

void Reader::read_unit(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c != 'n') invalid_type(expected);
  ++pos_;
  parse_ident("ull");
}

// Precondition: the caller has checked that the next byte is '-' or a digit, since that byte is
// read without a bounds check.
Number Reader::parse_number() {
  size_t start = pos_;
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  char c = text_[pos_++];
  uint64_t significand = 0;
  if (c == '0') {
    // A leading zero may not be followed by another digit, so "01" fails as "invalid number".
    if (pos_ < text_.size() && is_digit(text_[pos_])) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<uint64_t>(c - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
      // This tests whether significand * 10 + digit would exceed UINT64_MAX: 18446744073709551615
      // still fits, and 18446744073709551616 is read as a float.
      if (significand > (UINT64_MAX - digit) / 10) {
        // Too large for 64 bits: read on as a float.
        Number n;
        n.kind = Number::Kind::F64;
        // parse_float takes the whole number again from `start`, so the sign and the digits
        // already read are included in its value.
        n.f = parse_float(start, negative);
        return n;
      }
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    fail("invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
    Number n;
    n.kind = Number::Kind::F64;
    n.f = parse_float(start, negative);
    return n;
  }
  Number n;
  if (!negative) {
    n.kind = Number::Kind::U64;
    n.u = significand;
    return n;
  }
  // The unsigned negation, cast to int64_t, is negative exactly when the magnitude is between 1
  // and 2^63. So -9223372036854775808 is I64, while -9223372036854775809 wraps to a positive value
  // and becomes a float.
  int64_t neg = static_cast<int64_t>(0 - significand);
  if (significand == 0 || neg >= 0) {
    // -0 and values below the signed range are floats.
    n.kind = Number::Kind::F64;
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = Number::Kind::I64;
    n.i = neg;
  }
  return n;
}

// Continues after the integer digits (the current offset is on the first byte not yet checked) and returns
// the value of the whole number text starting at `start`.
double Reader::parse_float(size_t start, bool negative) {
  while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  // A point needs at least one digit after it: "1." at the end of the text is an EOF error, and
  // "1.x" is an invalid number.
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    size_t digits = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_, ++digits;
    if (digits == 0) {
      if (pos_ < text_.size()) fail_peek("invalid number");
      fail_peek("EOF while parsing a value");
    }
  }
  // The exponent's sign is optional, but at least one digit must follow it, e.g. "1e" is an EOF
  // error and "1e+x" is an invalid number.
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double value = 0;
  auto res = std::from_chars(first, last, value);
  // from_chars leaves `value` unset when out of range, so strtod decides. Overflow such as 1e400
  // yields infinity and fails; underflow such as 1e-400 comes back finite and is kept.
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(first, last);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) fail("number out of range");
  }
  (void)negative;
  return value;
}

uint16_t Reader::decode_hex() {
  // With fewer than four bytes left, the offset moves to the end so that the EOF error points
  // there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail("EOF while parsing a string");
  }
  uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + k]);
    if (h < 0) {
      // A non-hex byte is reported after the whole four-byte group. The digits are read most
      // significant first, so "00e9" gives 0xE9.
      pos_ += 4;
      fail("invalid escape");
    }
    v = static_cast<uint16_t>(v * 16 + h);
  }
  pos_ += 4;
  return v;
}

// Called with the opening quote already consumed. Without escapes the result is a view into the
// text; after the first escape, `copied` is set and every piece is appended to scratch_.
std::string_view Reader::parse_string_body(bool validate_utf8) {
  size_t start = pos_;
  bool copied = false;
  scratch_.clear();
  bool high = false;
  for (;;) {
    {
      const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
      size_t pos = pos_, size = text_.size();
      unsigned char any = 0;
      while (pos < size && !kStringStop[data[pos]]) any |= data[pos++];
      pos_ = pos;
      high |= (any & 0x80) != 0;
    }
    // An unterminated string is reported at the end of the text.
    if (pos_ >= text_.size()) fail_at(text_.size(), "EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      std::string_view piece = text_.substr(start, pos_ - start);
      ++pos_;
      std::string_view result = piece;
      if (copied) {
        scratch_.append(piece);
        result = scratch_;
      }
      // Validation runs only when a raw byte had its high bit set. Escapes alone always produce
      // valid UTF-8, because lone surrogates are rejected below.
      if (validate_utf8 && high && !core::is_valid_utf8(result)) fail("invalid unicode code point");
      return result;
    }
    // A stop byte that is neither a quote nor a backslash is a control character. It is consumed
    // first, so the error points just after it.
    if (c != '\\') {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // The plain run before the backslash is saved first; `start` is moved past the escape at the
    // end of the loop.
    scratch_.append(text_.substr(start, pos_ - start));
    copied = true;
    ++pos_;
    if (pos_ >= text_.size()) fail_at(text_.size(), "EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        uint32_t n = decode_hex();
        // A low surrogate (DC00 to DFFF) without a high surrogate before it fails.
        if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) fail_at(text_.size(), "EOF while parsing a string");
            if (text_[pos_++] != want) fail("unexpected end of hex escape");
          }
          uint32_t n2 = decode_hex();
          if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        push_utf8(scratch_, n);
        break;
      }
      default:
        fail("invalid escape");
    }
    start = pos_;
  }
}

void Reader::ignore_string_body() {
  for (;;) {
    {
      const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
      size_t pos = pos_, size = text_.size();
      while (pos < size && !kStringStop[data[pos]]) ++pos;
      pos_ = pos;
    }
    if (pos_ >= text_.size()) fail_at(text_.size(), "EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= text_.size()) fail_at(text_.size(), "EOF while parsing a string");
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        decode_hex();
        break;
      default:
        fail("invalid escape");
    }
  }
}

// Iterative walk of one value. `enclosing` is the container the value just read sits in, and
// `stack` holds the containers around it as their opening bytes, so depth needs no recursion.
void Reader::skip_value() {
  std::string stack;
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    char frame = 0;
    switch (c) {
      case -1:
        fail_peek("EOF while parsing a value");
      case 'n':
        ++pos_;
        parse_ident("ull");
        break;
      case 't':
        ++pos_;
        parse_ident("rue");
        break;
      case 'f':
        ++pos_;
        parse_ident("alse");
        break;
      case '"':
        ++pos_;
        ignore_string_body();
        break;
      case '[':
      case '{':
        // The current container is saved before the new one becomes the innermost.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          // Skipped numbers are checked for form only, not for range.
          size_t start = pos_;
          // Only an out-of-range float is tolerated; every other number error is rethrown.
          try {
            parse_number();
          } catch (Failure& f) {
            if (f.message != "number out of range") throw;
          }
          (void)start;
          break;
        }
        fail_peek("expected value");
    }
    // A container that just opened accepts no comma before its first element but may close at
    // once. Once a value has been read inside a container, a comma or that container's closing
    // bracket must follow. A value read at the top level ends the walk.
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    // A comma moves on to the next element. A matching close pops to the outer container and looks
    // again for a comma or a close. In a container that just opened, any other byte is taken as
    // the start of its first element, so "[1,]" fails later with "expected value".
    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d == -1) fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      ++pos_;
      // The outermost container has closed, so the value is complete.
      if (stack.empty()) return;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Inside an object, each element begins with a string key and a colon, which are consumed here
    // before the value is read.
    if (frame == '{') {
      int d = peek_ws();
      if (d == -1) fail_peek("EOF while parsing an object");
      if (d != '"') fail_peek("key must be a string");
      ++pos_;
      ignore_string_body();
      d = peek_ws();
      if (d == -1) fail_peek("EOF while parsing an object");
      if (d != ':') fail_peek("expected `:`");
      ++pos_;
    }
    enclosing = frame;
  }
}

// White space is skipped first, so the range starts at the value's first byte and ends right after
// the value.
std::string_view Reader::capture_value() {
  peek_ws();
  size_t start = pos_;
  skip_value();
  return text_.substr(start, pos_ - start);
}

void Reader::enter() {
  // A container may open only while depth_ + 1 is below 128, so at most 127 containers can be open
  // at once.
  if (depth_ + 1 >= kMaxDepth) fail_peek("recursion limit exceeded");
  ++depth_;
  ++pos_;
}

void Reader::begin_seq(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c != '[') invalid_type(expected);
  enter();
}

bool Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  // A comma is accepted only between elements. For the first element, any byte other than ']' is
  // left for the element's reader.
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c != -1) {
    if (!first) fail_peek("expected `,` or `]`");
    first = false;
  } else {
    fail_peek("EOF while parsing a list");
  }
  // A comma followed by the closing bracket fails, e.g. "[1,]".
  if (c == ']') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing a value");
  return true;
}

// After next_element has returned false, the next byte is ']'. The other branches only word the
// error for a different byte.
void Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return;
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c == -1) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

void Reader::begin_map(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c != '{') invalid_type(expected);
  enter();
}

bool Reader::next_key(std::string_view& key, bool& first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c != -1) {
    if (!first) fail_peek("expected `,` or `}`");
    first = false;
  } else {
    fail_peek("EOF while parsing an object");
  }
  if (c == '"') {
    ++pos_;
    // The key view may live in scratch_ and is overwritten by the next string read.
    key = parse_string_body(true);
    return true;
  }
  if (c == '}') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

void Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

void Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    leave();
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

std::string_view Reader::begin_enum(EnumForm& form) {
  int c = peek_ws();
  if (content_) {
    // A kept-aside value: a string, or a map holding exactly one entry.
    if (c == '"') {
      form = EnumForm::String;
      ++pos_;
      return parse_string_body(true);
    }
    if (c != '{') invalid_type("string or map");
    // The map is scanned once to count its entries. The reader then rewinds to the '{' and enters
    // again to re-read the first key, and depth_-- undoes the first enter, which had no matching
    // leave.
    size_t save = pos_;
    enter();
    bool first = true;
    std::string_view key;
    size_t entries = 0;
    while (next_key(key, first)) {
      colon();
      skip_value();
      ++entries;
    }
    // Raised with no position, to be placed at the end of the record.
    if (entries != 1) throw Failure{"invalid value: map, expected map with a single key", kNoPosition};
    pos_ = save;
    depth_--;
    enter();
    first = true;
    next_key(key, first);
    form = EnumForm::Object;
    return key;
  }
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c == '"') {
    form = EnumForm::String;
    ++pos_;
    return parse_string_body(true);
  }
  if (c != '{') fail_peek("expected value");
  // In the object form only the key is read here. The caller reads the colon and the value, and
  // finish_enum then expects the '}'. An empty object fails with "expected value".
  enter();
  form = EnumForm::Object;
  int d = peek_ws();
  if (d == '"') {
    ++pos_;
    return parse_string_body(true);
  }
  if (d == -1) fail_peek("EOF while parsing a value");
  if (d == '}') fail_peek("expected value");
  fail_peek("key must be a string");
}

void Reader::finish_enum(EnumForm form) {
  // The string form has nothing left to read.
  if (form == EnumForm::String) return;
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    leave();
    return;
  }
  if (content_) {
    ++pos_;
    leave();
    return;
  }
  // These errors use the current offset (fail), not the next byte as most of the reader's errors
  // do.
  if (c == -1) fail("EOF while parsing an object");
  fail("expected value");
}

}  // namespace kavelo::models::json
