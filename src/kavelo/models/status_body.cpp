/*
 * Renders an HTTP error body as indented JSON. A body that decodes as ErrorResponse is printed
 * again as it is; any other body is wrapped in an ErrorResponse whose message gives the status
 * text and the raw body.
 */
#include "kavelo/core/status_body.h"

#include <fmt/format.h>

#include "kavelo/core/error.h"
#include "kavelo/models/decode.h"
#include "kavelo/models/page.h"

namespace kavelo::core {

std::string render_status_body(uint16_t status, std::string_view body) {
  if (auto parsed = models::from_json<models::ErrorResponse>(body)) return models::to_indented_json(*parsed);
  models::ErrorResponse fallback{fmt::format("Status {} with body: {}", http_status_text(status), body), {}};
  return models::to_indented_json(fallback);
}

}  // namespace kavelo::core
