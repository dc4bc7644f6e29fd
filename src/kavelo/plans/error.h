// The one error of every plan-description reader, and the builders of its texts.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kavelo::plans {

class DescriptionDecodeError {
 public:
  explicit DescriptionDecodeError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }
  bool operator==(const DescriptionDecodeError&) const = default;

 private:
  std::string text_;
};

template <class T>
using DecodeResult = std::expected<T, DescriptionDecodeError>;
using Status = DecodeResult<void>;

inline std::unexpected<DescriptionDecodeError> fail(DescriptionDecodeError e) {
  return std::unexpected<DescriptionDecodeError>(std::move(e));
}

// "invalid type: {found}, expected {expected}"
DescriptionDecodeError invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
DescriptionDecodeError invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
DescriptionDecodeError invalid_length(uint64_t n, std::string_view expected);
DescriptionDecodeError missing_field(std::string_view name);
DescriptionDecodeError duplicate_field(std::string_view name);
// "unknown variant `{name}`, expected {one of ...}"
DescriptionDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
DescriptionDecodeError eof_marker();
DescriptionDecodeError eof_data_fill();
DescriptionDecodeError eof_data_end();
DescriptionDecodeError wrong_marker(uint8_t marker);
// "array had incorrect length, expected {k}" (stream records)
DescriptionDecodeError array_length(uint64_t k);
// "string found to be invalid utf8: ..." for bytes that are not valid UTF-8.
DescriptionDecodeError invalid_utf8(std::string_view bytes);
DescriptionDecodeError depth_limit_exceeded();

// "out of memory": an allocation failed while decoding. The text fits a string's inline buffer, so making the
// error allocates nothing.
DescriptionDecodeError out_of_memory();

// Runs a decoder entry point: an allocation failure anywhere inside comes back as the out-of-memory error
// instead of escaping as an exception (what was decoded so far is released on the way out).
template <class F>
auto guard_allocation(F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  } catch (const std::length_error&) {
    return fail(out_of_memory());
  }
}

// "{k} elements in sequence", "1 element in sequence".
std::string elements_in_sequence(uint64_t k);
// "{base} with {k} elements", "{base} with 1 element".
std::string with_elements(std::string_view base, uint64_t k);

// Found words.
std::string found_integer(int64_t v);
std::string found_unsigned(uint64_t v);
std::string found_string(std::string_view text);

}  // namespace kavelo::plans
