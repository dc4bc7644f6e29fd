/*
 * Names message kinds, attaches acknowledgements to final samples, and reads the wall clock into a
 * Timestamp.
 */
#include "kavelo/observe/messages.h"

#include <chrono>

namespace kavelo::observe {

std::string_view QueryStateMessage::name() const {
  static constexpr std::string_view kNames[] = {"Started", "Planned", "Failed", "Metrics"};
  return kNames[kind.index()];
}

std::pair<QueryStateMessage, std::shared_ptr<Latch>> with_ack(QueryStateMessage message) {
  auto latch = Latch::make();
  // An unsignalled sender sets its latch false when destroyed. For a non-Metrics message it dies
  // at return, so the receiver sees a lost acknowledgement at once.
  AckSender sender(latch);
  if (auto* metrics = std::get_if<QueryStateMessage::Metrics>(&message.kind)) metrics->ack = std::move(sender);
  return {std::move(message), std::move(latch)};
}

models::Timestamp now_utc() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch are normalised: ns = -1 gives
  // seconds -1 and nanos 999999999.
  if (rest < 0) {
    rest += 1'000'000'000;
    seconds -= 1;
  }
  models::Timestamp t;
  t.seconds = seconds;
  t.nanos = static_cast<uint32_t>(rest);
  return t;
}

}  // namespace kavelo::observe
