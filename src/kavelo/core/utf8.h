// UTF-8 validity, for values that count only when they are valid text.
#pragma once

#include <string_view>

namespace kavelo::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace kavelo::core
