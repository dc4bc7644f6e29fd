/*
 * Formats the text of each DescriptionDecodeError kind. It also builds phrases for counts and
 * found values, which callers combine into the found and expected parts of those texts.
 */
#include "kavelo/plans/error.h"

#include <fmt/format.h>

#include <span>

#include "kavelo/core/quote.h"
#include "kavelo/plans/msgpack.h"

namespace kavelo::plans {

DescriptionDecodeError invalid_type(std::string_view found, std::string_view expected) {
  return DescriptionDecodeError(fmt::format("invalid type: {}, expected {}", found, expected));
}

DescriptionDecodeError invalid_value(std::string_view found, std::string_view expected) {
  return DescriptionDecodeError(fmt::format("invalid value: {}, expected {}", found, expected));
}

// Here n comes straight after "length" with no colon, unlike invalid_type and invalid_value.
DescriptionDecodeError invalid_length(uint64_t n, std::string_view expected) {
  return DescriptionDecodeError(fmt::format("invalid length {}, expected {}", n, expected));
}

DescriptionDecodeError missing_field(std::string_view name) {
  return DescriptionDecodeError(fmt::format("missing field `{}`", name));
}

DescriptionDecodeError duplicate_field(std::string_view name) {
  return DescriptionDecodeError(fmt::format("duplicate field `{}`", name));
}

// The expected part reads by count: a fixed text for none, one quoted name, two names joined by
// "or", or else "one of" followed by a comma list. Example: {A, B, C} gives "one of `A`, `B`,
// `C`".
DescriptionDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string expected;
  switch (variants.size()) {
    case 0:
      expected = "there are no variants";
      break;
    case 1:
      expected = fmt::format("`{}`", variants[0]);
      break;
    case 2:
      expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
      break;
    default:
      expected = "one of ";
      for (size_t i = 0; i < variants.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", variants[i]);
      }
  }
  return DescriptionDecodeError(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// Fixed texts for input that ends early; the caller chooses which one applies.
DescriptionDecodeError eof_marker() {
  return DescriptionDecodeError("IO error while reading marker: failed to fill whole buffer");
}
DescriptionDecodeError eof_data_fill() {
  return DescriptionDecodeError("IO error while reading data: failed to fill whole buffer");
}
DescriptionDecodeError eof_data_end() {
  return DescriptionDecodeError("IO error while reading data: unexpected end of file");
}
// The marker is shown by its marker_name, not as a number.
DescriptionDecodeError wrong_marker(uint8_t marker) {
  return DescriptionDecodeError(fmt::format("wrong msgpack marker {}", marker_name(marker)));
}
DescriptionDecodeError array_length(uint64_t k) {
  return DescriptionDecodeError(fmt::format("array had incorrect length, expected {}", k));
}
// The detail after the colon comes from utf8_error_text for the same bytes.
DescriptionDecodeError invalid_utf8(std::string_view bytes) {
  return DescriptionDecodeError(fmt::format("string found to be invalid utf8: {}", utf8_error_text(bytes)));
}
DescriptionDecodeError depth_limit_exceeded() { return DescriptionDecodeError("depth limit exceeded"); }
DescriptionDecodeError out_of_memory() { return DescriptionDecodeError("out of memory"); }

// Only k == 1 is singular, so 0 reads "0 elements in sequence"; with_elements below follows the
// same rule.
std::string elements_in_sequence(uint64_t k) {
  return k == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", k);
}

std::string with_elements(std::string_view base, uint64_t k) {
  return k == 1 ? fmt::format("{} with 1 element", base) : fmt::format("{} with {} elements", base, k);
}

// Signed and unsigned values read the same, so the overload chosen never changes the text.
std::string found_integer(int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_unsigned(uint64_t v) { return fmt::format("integer `{}`", v); }

// The text is quoted and escaped by core::debug_quoted.
std::string found_string(std::string_view text) { return "string " + core::debug_quoted(text); }

}  // namespace kavelo::plans
