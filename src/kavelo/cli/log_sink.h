// The `--verbose` log output: one text line per event on standard output, filtered by the logging library's
// standard filter variable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kavelo/net/trace.h"

namespace kavelo::cli {

inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

// Comma-separated directives: a level ("info") sets the default, "target=level" the level of a target and of the
// targets below it ("client_cli" covers "client_cli::workspace"); the longest matching target wins. Levels: trace,
// debug, info, warn (warning), error (err), critical, off. Targets without a directive use the default, info
// unless one is given.
class LogFilter {
 public:
  static std::optional<LogFilter> parse(std::string_view text);
  // The variable's filter; "debug" when it is unset or cannot be parsed.
  static LogFilter from_environment();

  bool allows(std::string_view target, trace::Level level) const;
  // The lowest level any target may pass; none when everything is off.
  std::optional<trace::Level> lowest() const;

 private:
  using Threshold = int;  // a trace::Level as a number, or kOff
  static constexpr Threshold kOff = 100;
  Threshold threshold(std::string_view target) const;

  Threshold default_ = static_cast<Threshold>(trace::Level::Info);
  std::map<std::string, Threshold, std::less<>> targets_;
};

enum class SinkInstall { Installed, AlreadyInstalled };

// Installs the process-wide sink once; it stays for the rest of the process.
SinkInstall install_verbose_log_sink();

}  // namespace kavelo::cli
