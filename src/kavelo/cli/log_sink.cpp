/*
 * Parses the filter text into a default threshold and per-target thresholds, and installs one
 * standard-output sink that applies that filter to every event before formatting it. The sink is
 * installed with the lowest level any target may pass; its own filter then decides each event by
 * its target, the logger name. Each line is built whole and written to descriptor 1 in a single
 * call.
 */
#include "kavelo/cli/log_sink.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kavelo/cli/terminal.h"

namespace kavelo::cli {
namespace {

// Level names are matched case-insensitively; critical counts as off, so it passes nothing, and an
// unknown name gives none, which rejects the whole filter text.
std::optional<int> level_number(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return static_cast<int>(trace::Level::Trace);
  if (lower == "debug") return static_cast<int>(trace::Level::Debug);
  if (lower == "info") return static_cast<int>(trace::Level::Info);
  if (lower == "warn" || lower == "warning") return static_cast<int>(trace::Level::Warn);
  if (lower == "error" || lower == "err") return static_cast<int>(trace::Level::Error);
  if (lower == "critical" || lower == "off") return 100;  // kOff: no event of ours is above error
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Spdlog levels above warn, such as err, critical and off, all become Error.
trace::Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return trace::Level::Trace;
    case spdlog::level::debug:
      return trace::Level::Debug;
    case spdlog::level::info:
      return trace::Level::Info;
    case spdlog::level::warn:
      return trace::Level::Warn;
    default:
      return trace::Level::Error;
  }
}

// INFO and WARN carry a leading space so every label is five characters wide and the columns line
// up.
std::string_view level_label(trace::Level l) {
  switch (l) {
    case trace::Level::Trace:
      return "TRACE";
    case trace::Level::Debug:
      return "DEBUG";
    case trace::Level::Info:
      return " INFO";
    case trace::Level::Warn:
      return " WARN";
    case trace::Level::Error:
      return "ERROR";
  }
  return "";
}

// "<UTC time> <LEVEL> <target>: <message and fields>", written to file descriptor 1 in one piece.
class StdoutSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(LogFilter filter)
      : filter_(std::move(filter)),
        clock_(
            std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ", spdlog::pattern_time_type::utc, "")) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto level = from_spdlog(msg.level);
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // Events below their target's threshold are dropped here, before any formatting work is done.
    if (!filter_.allows(target, level)) return;
    spdlog::memory_buf_t time;
    clock_->format(msg, time);
    // The whole line, newline included, is formatted first so one write carries it; the write's
    // result is discarded, so a logging failure never fails the command.
    std::string line = fmt::format("{} {} {}: {}\n", std::string_view(time.data(), time.size()), level_label(level),
                                   target, std::string_view(msg.payload.data(), msg.payload.size()));
    (void)write_all(1, line);
  }
  // Nothing to flush: each event has already been written straight to the descriptor.
  void flush_() override {}

 private:
  LogFilter filter_;
  std::unique_ptr<spdlog::formatter> clock_;
};

}  // namespace

// Splits on commas and trims each piece; empty pieces are skipped, but any bad level or empty
// target rejects the whole text, as does text with no directive at all. Later directives overwrite
// earlier ones: "warn,net=trace,debug" gives default debug and net at trace.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    auto directive = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!directive.empty()) {
      auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        auto level = level_number(directive);
        if (!level) return std::nullopt;
        filter.default_ = *level;
      } else {
        auto target = trim(directive.substr(0, eq));
        auto level = level_number(trim(directive.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.targets_.insert_or_assign(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_environment() {
  const char* value = std::getenv(kLogFilterVariable);
  if (value)
    if (auto filter = parse(value)) return std::move(*filter);
  // parse accepts this literal, so the dereference holds.
  return *parse("debug");
}

LogFilter::Threshold LogFilter::threshold(std::string_view target) const {
  Threshold found = default_;
  size_t best = 0;
  for (const auto& [name, level] : targets_) {
    // The name must be followed by "::" and at least one more character: "net" covers "net::http"
    // but not "network" or "net:".
    bool covers = target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                                     target.substr(name.size(), 2) == "::");
    if (covers && name.size() >= best) {
      best = name.size();
      found = level;
    }
  }
  return found;
}

bool LogFilter::allows(std::string_view target, trace::Level level) const {
  return static_cast<Threshold>(level) >= threshold(target);
}

// The smallest threshold across the default and all targets; when even that one is off, no event
// can pass.
std::optional<trace::Level> LogFilter::lowest() const {
  Threshold low = default_;
  for (const auto& [_, level] : targets_) low = std::min(low, level);
  if (low == kOff) return std::nullopt;
  return static_cast<trace::Level>(low);
}

// The atomic exchange lets only the first call install a sink; later calls leave the existing sink
// and its filter untouched. When everything is off, Error is still passed as the sink's level, and
// the sink's filter then drops every event.
SinkInstall install_verbose_log_sink() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return SinkInstall::AlreadyInstalled;
  auto filter = LogFilter::from_environment();
  auto lowest = filter.lowest().value_or(trace::Level::Error);
  trace::install_sink(std::make_shared<StdoutSink>(std::move(filter)), lowest);
  return SinkInstall::Installed;
}

}  // namespace kavelo::cli
