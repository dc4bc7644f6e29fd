// Quoting text for output: as a JSON string literal, or in the debug form used by error and value descriptions.
#pragma once

#include <string>
#include <string_view>

namespace kavelo::core {

// Appends `s` as a JSON string literal: the quotation mark and the backslash escaped, control characters as \b \t
// \n \f \r or \u00XX; everything else (DEL and non-ASCII included) unchanged.
void append_json_quoted(std::string& out, std::string_view s);

// `s` between `quote` characters in the debug form: `quote` and the backslash escaped, \n \r \t \0, other control
// characters and DEL as \u{X} (lower-case hex, no leading zero); everything else unchanged.
std::string debug_quoted(std::string_view s, char quote = '"');

}  // namespace kavelo::core
