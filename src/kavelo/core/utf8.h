// UTF-8 validity, for values that count only when they are valid text.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavelo::core {

// Length of the well-formed multi-byte sequence starting at `pos` (2 to 4), or 0 when the bytes there are not one
// (ASCII bytes included). Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence_length(std::string_view s, size_t pos);

// Strict UTF-8 for the whole text.
bool is_valid_utf8(std::string_view s);

}  // namespace kavelo::core
