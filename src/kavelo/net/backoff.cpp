#include "kavelo/net/backoff.h"

#include <cmath>
#include <limits>

namespace kavelo::net {

std::chrono::nanoseconds Exponential::next_duration(std::optional<std::chrono::nanoseconds> last) const {
  if (!last) return initial_delay_;
  const int64_t ns = last->count();
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  const double product = seconds * factor_;
  std::chrono::nanoseconds next;
  if (!(product >= 0))
    next = std::chrono::nanoseconds(0);
  else if (product * 1e9 >= static_cast<double>(std::numeric_limits<int64_t>::max()))
    next = std::chrono::nanoseconds::max();
  else  // nearest nanosecond, halves to even (the default rounding mode)
    next = std::chrono::nanoseconds(static_cast<int64_t>(std::nearbyint(product * 1e9)));
  if (max_delay_ && *max_delay_ < next) return *max_delay_;
  return next;
}

}  // namespace kavelo::net
