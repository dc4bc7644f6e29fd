/*
 * Escapes text into a quoted literal in two styles, JSON and a debug form, through one shared loop
 * behind both public functions. The styles differ only in which control characters get
 * two-character escapes, whether DEL is escaped, and how hex escapes are written.
 */
#include "kavelo/core/quote.h"

namespace kavelo::core {
namespace {

enum class Style { Json, Debug };

constexpr char kHex[] = "0123456789abcdef";

// The two-character escape of `c` in `style`, or empty where it has none.
std::string_view short_escape(unsigned char c, Style style) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return style == Style::Json ? "\\b" : "";
    case '\f':
      return style == Style::Json ? "\\f" : "";
    case '\0':
      return style == Style::Debug ? "\\0" : "";
    default:
      return {};
  }
}

// One escaping loop for both styles; runs that need no escape are copied whole.
void append_quoted(std::string& out, std::string_view s, Style style, char quote) {
  out.push_back(quote);
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // DEL (0x7f) counts as a control character only in Debug style. Bytes 0x80 and above are never
    // escaped, so UTF-8 passes through byte for byte.
    bool control = c < 0x20 || (style == Style::Debug && c == 0x7f);
    if (!control && s[i] != quote && c != '\\') continue;
    // Flushes the pending unescaped run, then moves start past the escaped byte. The append after
    // the loop copies the final run.
    out.append(s, start, i - start);
    start = i + 1;
    if (s[i] == quote) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (auto e = short_escape(c, style); !e.empty()) {
      out += e;
    } else if (style == Style::Json) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      out.push_back('}');
    }
  }
  out.append(s, start);
  out.push_back(quote);
}

}  // namespace

void append_json_quoted(std::string& out, std::string_view s) { append_quoted(out, s, Style::Json, '"'); }

std::string debug_quoted(std::string_view s, char quote) {
  std::string out;
  append_quoted(out, s, Style::Debug, quote);
  return out;
}

}  // namespace kavelo::core
