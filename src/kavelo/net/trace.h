// Structured tracing: spans and events with a target, a level and typed fields, written through one spdlog
// logger per target. The module installs no sink, so every logger starts switched off and a disabled span or
// event costs one level check. Sinks see a text line; structured consumers (the test capture) see the record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace kavelo::trace {

enum class Level { Trace, Debug, Info, Warn, Error };

using Value = std::variant<std::string, int64_t, uint64_t, bool>;

struct Field {
  std::string name;
  std::optional<Value> value;  // empty: declared but not recorded
};

// What a sink is told: a span opening or closing, or an event.
struct Record {
  enum class Kind { SpanOpen, SpanClose, Event };
  Kind kind = Kind::Event;
  std::string target;
  Level level = Level::Info;
  std::string name;     // span name; empty for events
  std::string message;  // event message
  std::vector<Field> fields;
  std::optional<std::string> error_status;  // span status "error" with its description
  uint64_t id = 0;                          // spans: unique for the process; events: 0
  uint64_t parent = 0;                      // the span current when this one opened (or the event was written)
};

// The logger of a target; created on first use with the sinks installed so far.
std::shared_ptr<spdlog::logger> logger(std::string_view target);
bool enabled(std::string_view target, Level level);

// Adds a sink to every logger (present and future) and lowers their threshold to `level` at most.
void install_sink(std::shared_ptr<spdlog::sinks::sink> sink, Level level);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The structured record being written on this thread, or null; sinks that want fields read it in sink_it_.
const Record* current_record();

std::string format_value(const Value& v);
// "name{a=1 b="x"}" for spans, "message a=1" for events.
std::string format_record(const Record& r);

class Span {
 public:
  Span() = default;
  // Declares the fields; those with a value are recorded at once. Disabled when the level is off for the target.
  // Its parent is the span current on the calling task (current_span()).
  Span(std::string_view target, Level level, std::string_view name, std::vector<Field> fields);
  Span(Span&&) noexcept;
  Span& operator=(Span&&) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  bool enabled() const { return state_ != nullptr; }
  // 0 for a disabled span.
  uint64_t id() const { return state_ ? state_->id : 0; }
  // Recording a field the span did not declare, or into a disabled span, does nothing.
  void record(std::string_view field, Value value);
  void set_error(std::string description);
  // Ends the span now (the destructor otherwise does).
  void close();

 private:
  std::unique_ptr<Record> state_;
};

void event(std::string_view target, Level level, std::string message, std::vector<Field> fields = {});

// The span current on the calling task: the innermost span entered on this thread, or the span a task was
// started in (in_span). 0 when there is none.
uint64_t current_span();

// Makes a span current on this thread for a scope.
class Entered {
 public:
  explicit Entered(uint64_t span);
  explicit Entered(const Span& span) : Entered(span.id()) {}
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  uint64_t previous_;
};

// Test sink: keeps every record written while it is installed.
class Capture {
 public:
  explicit Capture(Level level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Every text line the sink received, joined by line feeds.
  std::string text() const;
  // Closed spans named `name`, in closing order.
  std::vector<Record> closed_spans(std::string_view name) const;
  std::vector<Record> events(std::string_view target) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

// Field lookup helper for records.
const std::optional<Value>* find_field(const Record& r, std::string_view name);

}  // namespace kavelo::trace
