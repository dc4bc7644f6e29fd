// The display text of an HTTP status error: its body rendered as indented JSON. Reading the body takes the
// records' reader, so the definition lives with the models (models/status_body.cpp); core only declares it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavelo::core {

// The body as an error response written as indented JSON; a body that is not one is shown as
// {"message": "Status <code> <reason> with body: <body>", "errors": {}}.
std::string render_status_body(uint16_t status, std::string_view body);

}  // namespace kavelo::core
