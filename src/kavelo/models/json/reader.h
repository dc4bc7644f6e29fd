// Strict JSON pull reader for the REST records.
//
// Records are read straight from the body text, one value at a time, so the reader can tell integers from
// floats, report a duplicate key, and give every error the line and column where it arose. The error texts and
// positions follow the conventions the service's other clients report, so users see the same messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavelo::models::json {

// A decoding failure: "<message> at line L column C" (no position part when line is 0).
struct JsonError {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  std::string to_string() const;
};

// Thrown inside the decoders and caught at the decode entry points (from_json); never crosses them.
struct Failure {
  std::string message;
  size_t index = 0;  // the error's position as a byte offset into the text; kNoPosition until placed
};
inline constexpr size_t kNoPosition = static_cast<size_t>(-1);

// The error with its offset turned into a line and a column.
JsonError locate(std::string_view text, const Failure& f);

// A JSON number as read: unsigned and negative integers stay integers, everything else is a double.
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.5`", ...: how a value shows in an invalid-type or invalid-value message.
std::string describe(const Number& n);
// "string \"abc\"" with the escapes of a debug representation.
std::string describe_string(std::string_view s);
// Shortest round-trip text of a double in the exponent style of the error messages ("1e300", "3.0").
std::string float_text(double v);

class Reader {
 public:
  // Nesting deeper than this fails with "recursion limit exceeded".
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}
  // A reader over a value kept aside while its record was scanned: enumerations take the kept-value forms
  // (a string or a single-entry map) and the caller places every error at the record's end.
  Reader(std::string_view text, bool content) : text_(text), content_(content) {}
  bool content() const { return content_; }

  std::string_view text() const { return text_; }
  size_t index() const { return pos_; }

  // Skips white space and returns the next byte, or -1 at the end of the text.
  int peek_ws();
  // Fails unless only white space is left ("trailing characters").
  void end();

  // Errors. `fail` positions at the current offset, `fail_peek` at the next byte, like the parser's own errors.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at(size_t index, std::string message) const;
  [[noreturn]] void fail_peek(std::string message) const;
  // Fails with "invalid type: <what is next>, expected <expected>" (scalars are consumed first, as a parser
  // must read them to describe them).
  [[noreturn]] void invalid_type(std::string_view expected);
  // An error raised by a record after reading its contents: positioned after the closing bracket when the
  // next significant byte is that bracket.
  [[noreturn]] void fail_after_close(char close, std::string message);

  // Values. Each skips leading white space; `expected` names the wanted type in invalid-type errors.
  // The returned view stays valid until the next call that reads a string.
  std::string_view read_string(std::string_view expected);
  bool read_bool(std::string_view expected = "a boolean");
  Number read_number(std::string_view expected);
  // True (and the literal consumed) when the next value is null.
  bool take_null();
  // Reads `null` or fails with an invalid-type error expecting `expected`.
  void read_unit(std::string_view expected = "unit");
  // Parses and discards one value of any kind (no depth limit: skipping is iterative).
  void skip_value();
  // Returns the byte range of the next value after checking it (used to keep values aside for later reading).
  std::string_view capture_value();

  // Arrays: begin_seq fails with invalid-type unless an array starts; next_element returns false at the
  // closing bracket; end_seq consumes it (or fails with "trailing comma" / "trailing characters").
  void begin_seq(std::string_view expected);
  bool next_element(bool& first);
  void end_seq();
  // Objects: next_key returns false at the closing brace; the value's reader calls colon() first.
  void begin_map(std::string_view expected);
  bool next_key(std::string_view& key, bool& first);
  void colon();
  void end_map();
  // Enumerations: a string naming the member, or an object with that single key and a null value. Returns the
  // name; `finish_enum` must then be called (it reads the rest of the object form).
  enum class EnumForm { String, Object };
  std::string_view begin_enum(EnumForm& form);
  void finish_enum(EnumForm form);

  // Raw scalar pieces.
  void enter();  // depth check before '[' or '{', consuming it
  void leave() { --depth_; }

 private:
  std::string_view parse_string_body(bool validate_utf8);
  void ignore_string_body();
  Number parse_number();
  uint16_t decode_hex();
  void parse_ident(std::string_view rest);
  double parse_float(size_t start, bool negative);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool content_ = false;
  std::string scratch_;
};

}  // namespace kavelo::models::json
