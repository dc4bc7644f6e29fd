/*
 * Routes log events and spans through spdlog loggers, one per target, that share a process-wide
 * set of sinks. Each logger's level is the most verbose level among the sinks, so enabled() turns
 * a record away before it is built when no sink wants it. Spans and events take their parent from
 * a thread-local current span, which Entered sets. write() exposes the Record being logged through
 * another thread-local, so that a sink such as Capture's can keep the structured record alongside
 * the formatted line. Capture installs its sink for its own lifetime and reads back what was
 * logged.
 */
#include "kavelo/net/trace.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kavelo::trace {
namespace {

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  // Reached only for a value outside the enum.
  return spdlog::level::off;
}

// Loggers and sinks change rarely (a CLI flag, a test fixture); writes take the shared side.
struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;

  // spdlog levels rise with severity, so the minimum is the most verbose. With no sinks the result
  // is off, and every logger then drops everything.
  spdlog::level::level_enum threshold() const {
    auto level = spdlog::level::off;
    for (const auto& s : sinks) level = std::min(level, s->level());
    return level;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static destructor that might still log
  return *r;
}

// Set only during the log call in write, so a sink running within that call sees the record; null
// at any other time.
thread_local const Record* tls_record = nullptr;
// 0 means there is no enclosing span.
thread_local uint64_t tls_current_span = 0;
// Ids start at 1 so that 0 stays free to mean "no parent".
std::atomic<uint64_t> next_span_id{1};

void write(const Record& r) {
  auto log = logger(r.target);
  // Checked before taking the lock and formatting, so that a dropped record costs no formatting.
  if (!log->should_log(to_spdlog(r.level))) return;
  // The shared lock keeps install_sink and remove_sink from changing a logger's sink vector while
  // log walks it.
  std::shared_lock lock(registry().mutex);
  tls_record = &r;
  log->log(to_spdlog(r.level), "{}", format_record(r));
  tls_record = nullptr;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& reg = registry();
  {
    std::shared_lock lock(reg.mutex);
    if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  }
  std::unique_lock lock(reg.mutex);
  // Looked up again under the exclusive lock, because another thread may have created the logger
  // between the two locks.
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  // A new logger starts with the sinks and threshold present right now; later changes reach it
  // through install_sink and remove_sink.
  auto log = std::make_shared<spdlog::logger>(std::string(target), reg.sinks.begin(), reg.sinks.end());
  log->set_level(reg.threshold());
  reg.loggers.emplace(std::string(target), log);
  return log;
}

bool enabled(std::string_view target, Level level) { return logger(target)->should_log(to_spdlog(level)); }

void install_sink(std::shared_ptr<spdlog::sinks::sink> sink, Level level) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  // Each sink filters on its own level, while the logger's level only lets through what the most
  // verbose sink wants. Example: with sinks at Info and Debug, loggers sit at debug, and the Info
  // sink drops debug lines itself.
  sink->set_level(to_spdlog(level));
  reg.sinks.push_back(sink);
  for (auto& [_, log] : reg.loggers) {
    log->sinks().push_back(sink);
    log->set_level(reg.threshold());
  }
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  std::erase(reg.sinks, sink);
  for (auto& [_, log] : reg.loggers) {
    std::erase(log->sinks(), sink);
    // The threshold may rise after a removal; removing the last sink sets every logger to off.
    log->set_level(reg.threshold());
  }
}

const Record* current_record() { return tls_record; }

std::string format_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          return fmt::format("\"{}\"", x);
        else
          return fmt::format("{}", x);
      },
      v);
}

// Example: event "sent" with a=1 and an unset b gives `sent a=1`; span "http_request" with
// method="GET" gives `http_request{method="GET"}: new` when it opens.
std::string format_record(const Record& r) {
  std::string out;
  if (r.kind == Record::Kind::Event) {
    out = r.message;
    for (const auto& f : r.fields)
      if (f.value) fmt::format_to(std::back_inserter(out), " {}={}", f.name, format_value(*f.value));
    return out;
  }
  out = r.name + "{";
  bool first = true;
  for (const auto& f : r.fields) {
    if (!f.value) continue;
    fmt::format_to(std::back_inserter(out), "{}{}={}", first ? "" : " ", f.name, format_value(*f.value));
    first = false;
  }
  out += r.kind == Record::Kind::SpanOpen ? "}: new" : "}: close";
  if (r.error_status)
    fmt::format_to(std::back_inserter(out), " otel.status_code=\"error\" otel.status_description=\"{}\"",
                   *r.error_status);
  return out;
}

// A disabled span has no state, and every member then does nothing. Its parent is the current span
// of the constructing thread, but the span does not become current itself; Entered does that.
Span::Span(std::string_view target, Level level, std::string_view name, std::vector<Field> fields) {
  if (!trace::enabled(target, level)) return;
  state_ = std::make_unique<Record>();
  state_->kind = Record::Kind::SpanOpen;
  state_->target = std::string(target);
  state_->level = level;
  state_->name = std::string(name);
  state_->fields = std::move(fields);
  state_->id = next_span_id.fetch_add(1, std::memory_order_relaxed);
  state_->parent = tls_current_span;
  write(*state_);
}

Span::Span(Span&&) noexcept = default;
Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // Closes this span first, so its close record is written before it takes over the other span's
    // state.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Span::~Span() { close(); }

// Only fields given at construction can be recorded; an unknown name is ignored.
void Span::record(std::string_view field, Value value) {
  if (!state_) return;
  for (auto& f : state_->fields)
    if (f.name == field) {
      f.value = std::move(value);
      return;
    }
}

void Span::set_error(std::string description) {
  if (state_) state_->error_status = std::move(description);
}

void Span::close() {
  if (!state_) return;
  // The same record is written again as a close, carrying the values recorded since it opened and
  // any error status.
  state_->kind = Record::Kind::SpanClose;
  write(*state_);
  state_.reset();
}

void event(std::string_view target, Level level, std::string message, std::vector<Field> fields) {
  if (!enabled(target, level)) return;
  Record r;
  r.kind = Record::Kind::Event;
  r.target = std::string(target);
  r.level = level;
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.parent = tls_current_span;
  write(r);
}

uint64_t current_span() { return tls_current_span; }

// The destructor restores the previous span, so nested Entered objects must end in reverse order.
Entered::Entered(uint64_t span) : previous_(std::exchange(tls_current_span, span)) {}
Entered::~Entered() { tls_current_span = previous_; }

// Null when no field has the name. A non-null pointer to an empty optional means the field was
// declared but never recorded.
const std::optional<Value>* find_field(const Record& r, std::string_view name) {
  for (const auto& f : r.fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  std::vector<std::string> lines;
  std::mutex& lock() { return mutex_; }

 protected:
  // Runs under base_sink's mutex. A record is kept only when the call comes through write, so a
  // line logged straight to an spdlog logger appears in lines but not in records.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
    if (const Record* r = current_record()) records.push_back(*r);
  }
  void flush_() override {}
};

Capture::Capture(Level level) : sink_(std::make_shared<Sink>()) { install_sink(sink_, level); }
Capture::~Capture() { remove_sink(sink_); }

std::vector<Record> Capture::records() const {
  // The same mutex sink_it_ runs under, so the copy is never taken in the middle of a write.
  std::lock_guard lock(sink_->lock());
  return sink_->records;
}

std::string Capture::text() const {
  std::lock_guard lock(sink_->lock());
  std::string out;
  for (const auto& l : sink_->lines) out += l + "\n";
  return out;
}

std::vector<Record> Capture::closed_spans(std::string_view name) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.kind == Record::Kind::SpanClose && r.name == name) out.push_back(r);
  return out;
}

std::vector<Record> Capture::events(std::string_view target) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.kind == Record::Kind::Event && r.target == target) out.push_back(r);
  return out;
}

}  // namespace kavelo::trace
