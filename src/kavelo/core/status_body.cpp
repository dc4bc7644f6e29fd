/*
 * Renders a failed HTTP response's status and body as a small JSON document holding a message and
 * an empty errors object. The message is escaped with a local JSON string encoder.
 */
#include "kavelo/core/status_body.h"

#include <fmt/format.h>

#include "kavelo/core/error.h"

namespace kavelo::core {
namespace {

// A JSON string literal: quotes, backslashes and control characters escaped, other bytes as they are.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string render_status_body(uint16_t status, std::string_view body) {
  // The body goes into the message unescaped; the whole message is escaped once when it is placed
  // in the JSON.
  std::string message = fmt::format("Status {} with body: {}", http_status_text(status), body);
  return fmt::format("{{\n  \"message\": {},\n  \"errors\": {{}}\n}}", json_string(message));
}

}  // namespace kavelo::core
