#include "kavelo/core/error.h"

#include <fmt/format.h>

namespace kavelo::core {

// Placeholder texts; the full display rules are built with the error mapping.
std::string ApiError::display() const { return debug(); }
std::string ApiError::debug() const { return fmt::format("ApiError({})", payload_.index()); }

}  // namespace kavelo::core
