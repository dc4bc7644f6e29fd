/*
 * Installs a SIGINT action that ends the process through _exit with the interrupted status, so no
 * destructors or stdio flushing run, and keeps the previous action so the destructor can put it
 * back.
 */
#include "kavelo/cli/interrupt.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace kavelo::cli {
namespace {

extern "C" void exit_on_interrupt(int) { ::_exit(kInterruptedStatus); }

}  // namespace

struct InterruptExit::Previous {
  struct sigaction action;
};

InterruptExit::InterruptExit(std::unique_ptr<Previous> previous) : previous_(std::move(previous)) {}

std::expected<std::unique_ptr<InterruptExit>, std::string> InterruptExit::install() {
  struct sigaction action{};
  action.sa_handler = exit_on_interrupt;
  sigemptyset(&action.sa_mask);
  auto previous = std::make_unique<Previous>();
  // On failure the saved-action block is released and the C library's error text is returned.
  if (::sigaction(SIGINT, &action, &previous->action) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return std::unique_ptr<InterruptExit>(new InterruptExit(std::move(previous)));
}

InterruptExit::~InterruptExit() { ::sigaction(SIGINT, &previous_->action, nullptr); }

}  // namespace kavelo::cli
