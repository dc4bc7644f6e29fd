/*
 * Formats retry parameters for debug traces and computes the pause before each retry. The pause
 * grows exponentially from min_delay, is capped at max_delay, and gets a random jitter share that
 * cannot push it past max_delay.
 */
#include "kavelo/net/grpc_retry.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace kavelo::net::grpc_retry {
namespace {

std::string duration_debug(std::chrono::nanoseconds d) {
  // Prints as fractional seconds, e.g. 1500 ms gives "1.5s".
  auto s = std::chrono::duration<double>(d).count();
  return fmt::format("{}s", s);
}

}  // namespace

std::string Params::debug() const {
  std::string b = "None";
  if (backoff)
    b = fmt::format("Some(Backoff {{ min_delay: {}, max_delay: {}, jitter: {} }})", duration_debug(backoff->min_delay),
                    duration_debug(backoff->max_delay), backoff->jitter);
  return fmt::format("Params {{ max_retries: {}, max_request_bytes: {}, backoff: {} }}", max_retries, max_request_bytes,
                     b);
}

std::string RetryUnavailable::debug() const {
  return fmt::format("RetryUnavailable {{ params: {} }}", params_.debug());
}

std::chrono::nanoseconds backoff_delay(const Backoff& backoff, uint32_t iteration) {
  using std::chrono::nanoseconds;
  // From iteration 32 on, the factor stays at 2^32-1 instead of shifting further.
  uint64_t factor = iteration >= 32 ? 0xFFFFFFFFull : (1ull << iteration);
  nanoseconds base;
  uint64_t min_ns = static_cast<uint64_t>(backoff.min_delay.count());
  // When min_ns * factor would pass the int64 maximum, base is max_delay outright. With min 100 ms
  // and iteration 3, base is min(800 ms, max_delay).
  if (min_ns != 0 && factor > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / min_ns)
    base = backoff.max_delay;
  else
    base = std::min(nanoseconds(static_cast<int64_t>(min_ns * factor)), backoff.max_delay);
  nanoseconds jitter{0};
  if (backoff.jitter != 0 && backoff.random) {
    double f = backoff.random() * backoff.jitter;
    // Whole seconds and the sub-second rest are scaled and truncated separately. For base 1.5 s
    // and f = 0.25, the seconds part gives trunc(0.25) = 0 and the rest gives 125,000,000 ns, so
    // the jitter is 125 ms.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(base);
    auto sub = base - secs;
    double whole = std::trunc(static_cast<double>(secs.count()) * f);
    double nanos = std::trunc(static_cast<double>(sub.count()) * f);
    jitter = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(whole)) +
             nanoseconds(static_cast<int64_t>(nanos));
    // This cap keeps base + jitter within max_delay.
    jitter = std::min(jitter, backoff.max_delay - base);
  }
  return base + jitter;
}

}  // namespace kavelo::net::grpc_retry
