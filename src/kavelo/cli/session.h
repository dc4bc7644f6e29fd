// What every command handler works with: the run's control-plane client, the terminal and the waits' timings.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "kavelo/cli/terminal.h"
#include "kavelo/control/control_plane_client.h"

namespace kavelo::cli {

// The pauses of the two waits; tests shorten them.
struct Waits {
  std::chrono::nanoseconds aws_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds aws_limit = std::chrono::seconds(300);
  std::chrono::nanoseconds compute_initial_delay = std::chrono::seconds(30);
  std::chrono::nanoseconds compute_interval = std::chrono::seconds(3);
  std::chrono::nanoseconds compute_limit = std::chrono::seconds(300);
};

struct Session {
  std::shared_ptr<control::ControlPlaneClient> client;
  const Terminal& terminal;
  Waits waits;

  control::ControlPlaneClient& api() const { return *client; }
  // Writes one message to standard output. Output that nobody reads any more (a closed pipe) is dropped quietly;
  // any other failed write fails the command, whose report would otherwise be lost.
  [[nodiscard]] core::Result<void> print(std::string_view text) const { return print_to_stdout(terminal, text); }
};

}  // namespace kavelo::cli
