/*
 * Polls a compute cluster's status through ControlPlaneClient, with asio steady timers pausing the
 * coroutine between reads. A read that fails ends the wait with that read's error. A Failed status
 * seen during the polling loop ends it with an ApiError::Other, and so does running out of reads.
 * Both of those give-ups are also traced at Info level under the client_core::context target.
 */
#include "kavelo/control/compute_wait.h"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavelo/net/trace.h"

namespace kavelo::control {
namespace {

constexpr const char* kTarget = "client_core::context";

// Suspends only this coroutine, on a timer bound to its own executor, so other work on that
// executor keeps running; a zero or negative duration expires immediately.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Routes every give-up through one place, so the message is both traced at Info and returned as
// ApiError::Other.
core::ApiError give_up(std::string message) {
  trace::event(kTarget, trace::Level::Info, "", {{"msg", message}});
  return core::ApiError::other(std::move(message));
}

}  // namespace

core::Task<void> poll_compute_status_until(ControlPlaneClient& client, models::Uuid workspace_id,
                                           models::Uuid cluster_id, models::ComputeStatusModel desired,
                                           std::chrono::nanoseconds initial_delay, std::chrono::nanoseconds interval,
                                           std::chrono::nanoseconds limit) {
  auto first = co_await client.get_compute_cluster(workspace_id, cluster_id);
  if (!first) co_return core::fail(std::move(first.error()));
  if (first->status == desired) co_return core::ok();

  // Clamps interval to at least one nanosecond so the division below can never divide by zero or
  // by a negative count.
  interval = std::max(interval, std::chrono::nanoseconds(1));
  // Integer division truncates: limit 60s, initial_delay 5s and interval 10s give 55s / 10s = 5
  // reads; an initial_delay past the limit gives 0 reads, so the task still sleeps and then gives
  // up.
  const int64_t tries = std::max(limit - initial_delay, std::chrono::nanoseconds(0)) / interval;
  co_await sleep_for(initial_delay);
  for (int64_t attempt = 0; attempt < tries; ++attempt) {
    trace::event(kTarget, trace::Level::Debug, fmt::format("Polling compute status (try {})", attempt));
    auto cluster = co_await client.get_compute_cluster(workspace_id, cluster_id);
    if (!cluster) co_return core::fail(std::move(cluster.error()));
    trace::event(kTarget, trace::Level::Debug, fmt::format("Got compute status {}", models::to_text(cluster->status)));
    // The desired check runs before the Failed check, so waiting for Failed itself succeeds.
    if (cluster->status == desired) co_return core::ok();
    if (cluster->status == models::ComputeStatusModel::Failed)
      co_return core::fail(give_up("Compute cluster in failed state"));
    co_await sleep_for(interval);
  }
  // The message reports the configured limit, not the time actually spent, which also includes
  // request latency.
  co_return core::fail(
      give_up(fmt::format("Compute context failed to reach desired state {} after polling for {} seconds",
                          models::to_text(desired), std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
}

}  // namespace kavelo::control
