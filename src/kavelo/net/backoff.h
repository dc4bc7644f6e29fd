// Pauses between the attempts of a retry loop. The caller keeps the last delay and hands it back.
#pragma once

#include <chrono>
#include <optional>

namespace kavelo::net {

class Backoff {
 public:
  virtual ~Backoff() = default;
  virtual std::chrono::nanoseconds next_duration(std::optional<std::chrono::nanoseconds> last) const = 0;
};

// initial_delay first, then each delay `factor` times the one before, capped by max_delay when given.
class Exponential final : public Backoff {
 public:
  Exponential(std::chrono::nanoseconds initial_delay, double factor,
              std::optional<std::chrono::nanoseconds> max_delay = std::nullopt)
      : initial_delay_(initial_delay), factor_(factor), max_delay_(max_delay) {}
  // A product that is not a number, negative or too large for a duration saturates to 0 or the largest delay.
  std::chrono::nanoseconds next_duration(std::optional<std::chrono::nanoseconds> last) const override;

 private:
  std::chrono::nanoseconds initial_delay_;
  double factor_;
  std::optional<std::chrono::nanoseconds> max_delay_;
};

}  // namespace kavelo::net
