#include "kavelo/net/backoff.h"

#include <cmath>
#include <limits>

namespace kavelo::net {
namespace {

// The exact value of a finite, non-negative double in nanoseconds, rounded to the nearest one (halves to even),
// saturating at the largest duration. Scaling by 1e9 in floating point first would round twice.
std::chrono::nanoseconds exact_nanoseconds(double seconds) {
  int exp = 0;
  const double mantissa = std::frexp(seconds, &exp);  // seconds = mantissa × 2^exp, mantissa in [0.5, 1)
  using u128 = unsigned __int128;
  const auto m = static_cast<uint64_t>(std::ldexp(mantissa, 53));  // seconds = m × 2^(exp - 53), exactly
  const int shift = exp - 53;
  constexpr auto kMax = static_cast<u128>(std::numeric_limits<int64_t>::max());
  const u128 scaled = static_cast<u128>(m) * 1'000'000'000u;  // below 2^83
  u128 ns;
  if (shift >= 0) {
    if (shift > 40) return std::chrono::nanoseconds::max();
    ns = scaled << shift;
  } else {
    const int down = -shift;
    if (down > 100) return std::chrono::nanoseconds(0);  // below half a nanosecond
    ns = scaled >> down;
    const u128 rest = scaled - (ns << down);
    const u128 half = u128{1} << (down - 1);
    if (rest > half || (rest == half && (ns & 1))) ++ns;
  }
  if (ns > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

std::chrono::nanoseconds Exponential::next_duration(std::optional<std::chrono::nanoseconds> last) const {
  if (!last) return initial_delay_;
  const int64_t ns = last->count();
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  const double product = seconds * factor_;
  std::chrono::nanoseconds next;
  if (!(product >= 0))
    next = std::chrono::nanoseconds(0);
  else if (std::isinf(product))
    next = std::chrono::nanoseconds::max();
  else
    next = exact_nanoseconds(product);
  if (max_delay_ && *max_delay_ < next) return *max_delay_;
  return next;
}

}  // namespace kavelo::net
