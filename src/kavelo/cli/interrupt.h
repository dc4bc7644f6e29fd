// The interrupt listener of a run: while it is installed, SIGINT ends the process at once with status 130,
// printing nothing; removing it puts the host's handler back.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace kavelo::cli {

inline constexpr int kInterruptedStatus = 130;

class InterruptExit {
 public:
  // The installed listener, or why it could not be installed.
  static std::expected<std::unique_ptr<InterruptExit>, std::string> install();
  ~InterruptExit();
  InterruptExit(const InterruptExit&) = delete;
  InterruptExit& operator=(const InterruptExit&) = delete;

 private:
  struct Previous;
  explicit InterruptExit(std::unique_ptr<Previous> previous);
  std::unique_ptr<Previous> previous_;
};

}  // namespace kavelo::cli
