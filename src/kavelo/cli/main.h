// The program `kc`: the entry that turns an argument list into one run, and the run's body.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavelo/cli/command_line.h"
#include "kavelo/cli/session.h"
#include "kavelo/control/client.h"

namespace kavelo::cli {

struct EntryOptions {
  Terminal terminal;
  Waits waits;
  // The run's own control-plane client; called inside the runtime.
  std::function<std::shared_ptr<control::AutoRefreshApiControlPlaneClient>()> make_client;
  // Installs the interrupt listener for the run: a handle that removes it when released, or why it failed.
  std::function<std::expected<std::shared_ptr<void>, std::string>()> listen_for_interrupt;

  // The process's own streams, client settings and SIGINT.
  static EntryOptions process();
};

// How a run ended.
struct RunOutcome {
  enum class Kind {
    Success,  // the command succeeded
    Failure,  // `message` is the text to end the process with, status 1
    Exit,     // the parser's texts are written: end the process now with `status`
  };
  Kind kind = Kind::Success;
  std::string message;
  int status = 0;
};

// One run: listens for interrupts, parses, and runs the command to completion on the shared runtime, blocking the
// calling thread (which must not be one of the runtime's). Parser texts are written before it returns.
RunOutcome entrypoint(const std::vector<std::string>& args, const EntryOptions& options);

// The body after a successful parse: the no-command line, the log sink, the run's client, one handler.
core::Task<void> async_main(Cli cli, const EntryOptions& options);

// "warning: `kc workspace verify` is deprecated since 0.11.0, use `kc workspace aws verify` instead" on standard
// error.
void warn_deprecated(const Terminal& terminal);

}  // namespace kavelo::cli
