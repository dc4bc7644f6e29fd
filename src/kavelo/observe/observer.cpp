#include "kavelo/observe/observer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kavelo/core/runtime.h"
#include "kavelo/net/trace.h"

namespace kavelo::observe {

// Results are named and arguments are plain values throughout: g++ 12 mishandles temporaries and conditions around
// co_await.
core::Task<void> handle_message(CloudApiClient& client, QueryStateMessage& message) {
  using M = QueryStateMessage;
  core::Result<void> r;
  if (std::holds_alternative<M::Started>(message.kind)) {
    r = co_await client.submit_started(message.query_id, message.timestamp);
  } else if (auto* planned = std::get_if<M::Planned>(&message.kind)) {
    std::optional<std::string_view> physical;
    if (planned->physical_plan) physical = *planned->physical_plan;
    const std::string_view ir = planned->ir_plan;
    r = co_await client.submit_plan(message.query_id, ir, physical, message.timestamp);
  } else if (auto* failed = std::get_if<M::Failed>(&message.kind)) {
    r = co_await client.submit_failed(message.query_id, std::move(failed->error), message.timestamp);
  } else {
    auto& metrics = std::get<M::Metrics>(message.kind);
    r = co_await client.submit_metrics(message.query_id, std::move(metrics.metrics), message.timestamp,
                                       metrics.is_final);
  }
  co_return r;
}

namespace {

// Takes and submits the next message; false once the channel is closed and empty.
asio::awaitable<bool> handle_next(QueryCloudObserverHandler& handler) {
  std::optional<QueryStateMessage> message = co_await handler.receiver.recv();
  if (!message) co_return false;
  const std::string_view name = message->name();
  std::optional<AckSender> ack;
  if (auto* metrics = std::get_if<QueryStateMessage::Metrics>(&message->kind)) ack = std::move(metrics->ack);
  std::optional<std::string> error;
  // Nothing may end the handler but a closed channel: an exception is one more failed message.
  try {
    core::Result<void> r = co_await handle_message(handler.client, *message);
    if (!r) error = r.error().display();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  if (ack) ack->signal();
  if (error) {
    trace::event(kObserverTarget, trace::Level::Warn, "failed to handle message",
                 {{"message_type", std::string(name)}, {"error", std::move(*error)}});
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> run_handler(std::shared_ptr<QueryCloudObserverHandler> handler) {
  for (;;) {
    const bool more = co_await handle_next(*handler);
    if (!more) co_return;
  }
}

ExportChannel::Sender start_observer(std::shared_ptr<control::ControlPlaneClient> client, models::Uuid workspace_id) {
  auto ends = ExportChannel::make(kExportChannelCapacity);
  // Arguments of a coroutine call are kept to plain copies of named values: g++ 12 mishandles others.
  auto handler = std::make_shared<QueryCloudObserverHandler>(
      QueryCloudObserverHandler{std::move(ends.second), CloudApiClient(std::move(client), workspace_id)});
  asio::co_spawn(core::executor(), run_handler(handler), asio::detached);
  return std::move(ends.first);
}

}  // namespace kavelo::observe
