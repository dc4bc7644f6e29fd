/*
 * Runs one query's metric poller: a coroutine on its own strand samples the host's metrics on a
 * fixed schedule, maps each row to its node kind from the physical plan and sends it on the export
 * channel. The MetricPoller handle and the task share one State. cancel() sets a flag and cancels
 * the timer on the strand. The task then takes one final sample, sends it waiting for a slot, and
 * waits for the handler's acknowledgement. abandon() can cut that final send short, and the ended
 * latch is set however the task finishes.
 */
#include "kavelo/observe/metrics.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <mutex>

#include "kavelo/core/runtime.h"
#include "kavelo/net/trace.h"

namespace kavelo::observe {

using models::QueryPhysNodeKind;

// Chosen by the type of the properties' alternative: the sink types give Sink, the three source
// types give Scan, and any other kind gives Other.
QueryPhysNodeKind node_kind(const plans::PhysicalPropsDescription& properties) {
  namespace p = plans::phys;
  return std::visit(
      [](const auto& k) {
        using K = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<K, p::CallbackSink> || std::is_same_v<K, p::FileSink> ||
                      std::is_same_v<K, p::InMemorySink> || std::is_same_v<K, p::PartitionSink> ||
                      std::is_same_v<K, p::SinkMultiple>) {
          return QueryPhysNodeKind::Sink;
        } else if constexpr (std::is_same_v<K, p::InMemorySource> || std::is_same_v<K, p::MultiScan> ||
                             std::is_same_v<K, p::PythonScan>) {
          return QueryPhysNodeKind::Scan;
        } else {
          return QueryPhysNodeKind::Other;
        }
      },
      properties.value);
}

std::optional<NodeKindMap> node_kind_map(std::optional<std::string_view> physical_plan) {
  if (!physical_plan) return std::nullopt;
  auto nodes = plans::decode_physical_plan(
      plans::Bytes(reinterpret_cast<const uint8_t*>(physical_plan->data()), physical_plan->size()));
  // A decode failure and a decoded nil plan both give none, which later makes every sample stop
  // with a debug line.
  if (!nodes || !*nodes) return std::nullopt;
  NodeKindMap map;
  map.reserve((*nodes)->size());
  for (const auto& n : **nodes) map.insert_or_assign(n.id, node_kind(n.properties));
  return map;
}

models::QueryPhysNodeMetricsModel to_phys_node_metrics(const plans::NodeMetricsDescription& r, QueryPhysNodeKind kind) {
  return models::QueryPhysNodeMetricsModel{
      r.phys_node_key,
      kind,
      r.total_polls,
      r.total_stolen_polls,
      r.total_poll_time_ns,
      r.max_poll_time_ns,
      r.total_state_updates,
      r.total_state_update_time_ns,
      r.max_state_update_time_ns,
      r.morsels_sent,
      r.rows_sent,
      r.largest_morsel_sent,
      r.morsels_received,
      r.rows_received,
      r.largest_morsel_received,
      r.io_total_active_ns,
      r.io_total_bytes_requested,
      r.io_total_bytes_received,
      r.io_total_bytes_sent,
      r.total_time_ns,
      r.done,
  };
}

// Shared by the handle and the task. The strand serialises the task's steps with the timer cancel
// that cancel() posts.
struct MetricPoller::State {
  State(ExportChannel::Sender s, std::shared_ptr<MetricsSource> src, std::optional<NodeKindMap> k, models::Uuid q,
        std::chrono::steady_clock::duration i)
      : strand(asio::make_strand(core::runtime().get_executor())),
        timer(strand),
        sender(std::move(s)),
        source(std::move(src)),
        kinds(std::move(k)),
        query_id(q),
        interval(i) {}

  asio::strand<asio::thread_pool::executor_type> strand;
  asio::steady_timer timer;  // used on the strand only
  // Reset when the task ends, so a handle that is still held does not keep the channel's sending
  // end alive.
  std::optional<ExportChannel::Sender> sender;
  std::shared_ptr<MetricsSource> source;
  std::optional<NodeKindMap> kinds;
  models::Uuid query_id;
  std::chrono::steady_clock::duration interval;
  // Written by cancel() on any thread and read by the task, hence atomic.
  std::atomic<bool> cancelled = false;
  std::shared_ptr<Latch> ended = Latch::make();

  std::mutex mutex;  // guards the two below
  bool abandoned = false;
  // The final sample's pending send, kept so that abandon() can withdraw it.
  std::optional<ExportChannel::SendOp> final_send;
};

namespace {

void warn_submit(std::string error) {
  trace::event(kMetricsTarget, trace::Level::Warn, "failed to submit query metrics", {{"error", std::move(error)}});
}

asio::awaitable<void> sample_and_submit(MetricPoller::State& s, bool wait_for_ack) {
  auto bytes = s.source->snapshot();
  if (!bytes) {
    trace::event(kMetricsTarget, trace::Level::Warn, "failed to sample query metrics",
                 {{"error", std::move(bytes.error())}});
    co_return;
  }
  auto rows =
      plans::decode_node_metrics_snapshot(plans::Bytes(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!rows) {
    trace::event(kMetricsTarget, trace::Level::Warn, "failed to deserialize query metrics",
                 {{"error", rows.error().message()}});
    co_return;
  }
  // An empty snapshot sends nothing, even for the final sample, so no acknowledgement is awaited
  // in that case.
  if (rows->empty()) co_return;
  if (!s.kinds) {
    trace::event(kMetricsTarget, trace::Level::Debug, "cannot deserialize metrics correctly without phys plan");
    co_return;
  }
  QueryStateMessage::Metrics metrics;
  metrics.metrics.reserve(rows->size());
  // A single row whose node key is missing from the plan drops the whole sample, not just that
  // row.
  for (const auto& row : *rows) {
    auto it = s.kinds->find(row.phys_node_key);
    if (it == s.kinds->end()) {
      trace::event(kMetricsTarget, trace::Level::Warn, "metrics contained phys_node_key which was not in the plan");
      co_return;
    }
    metrics.metrics.push_back(to_phys_node_metrics(row, it->second));
  }
  metrics.is_final = wait_for_ack;
  QueryStateMessage message{s.query_id, now_utc(), std::move(metrics)};
  if (!wait_for_ack) {
    // Periodic samples never block the poller: a full or closed channel drops the sample with a
    // warning.
    switch (s.sender->try_send(std::move(message))) {
      case SendStatus::Full:
        warn_submit("the export channel is full");
        break;
      case SendStatus::Closed:
        warn_submit("the export channel is closed");
        break;
      default:
        break;
    }
    co_return;
  }
  std::pair<QueryStateMessage, std::shared_ptr<Latch>> with = with_ack(std::move(message));
  const std::shared_ptr<Latch> ack = with.second;
  std::optional<ExportChannel::SendOp> op;
  {
    // Checked and stored under the same lock abandon() takes. Either abandon ran first and no send
    // starts, or the send is recorded where abandon() will find and withdraw it.
    std::lock_guard lock(s.mutex);
    if (s.abandoned) {
      warn_submit("interrupted before the final sample was queued");
      co_return;
    }
    op = s.sender->send(std::move(with.first));
    s.final_send = *op;
  }
  // Withdrawn means abandon() pulled the send before it was queued.
  const SendStatus status = co_await op->wait();
  switch (status) {
    case SendStatus::Closed:
      warn_submit("the export channel is closed");
      co_return;
    case SendStatus::Withdrawn:
      warn_submit("interrupted before the final sample was queued");
      co_return;
    default:
      break;
  }
  // handle_next signals after trying the submission, whatever its outcome. False means the
  // AckSender was dropped unsignalled; none means this wait itself was cancelled.
  auto acked = co_await ack->wait();
  if (!acked || !*acked) warn_submit("the acknowledgement was dropped before the submission was tried");
}

asio::awaitable<void> init_metric_poller(std::shared_ptr<MetricPoller::State> s) {
  // The end is announced however the task leaves, and only after it has let go of the channel and the host.
  struct EndGuard {
    std::shared_ptr<MetricPoller::State> s;
    // Releasing the sender and source before setting ended lets anyone awaiting ended rely on the
    // task no longer holding the channel or the host's source.
    ~EndGuard() {
      s->sender.reset();
      s->source.reset();
      s->ended->set(true);
    }
  } guard{s};
  try {
    // The first tick is due at once and consumed: the first sample comes one interval after the start, and
    // ticks missed by a slow sample follow without pause.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
      deadline += s->interval;
      s->timer.expires_at(deadline);
      // Checked after expires_at and before waiting. A cancel posted to the strand earlier found
      // no wait to cancel, so only this flag stops the loop.
      if (s->cancelled) break;
      std::tuple<std::error_code> waited =
          co_await s->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)waited;
      if (s->cancelled) break;
      co_await sample_and_submit(*s, false);
    }
    // Reached only after cancellation. An exception in the loop skips the final sample, but the
    // guard still sets ended.
    co_await sample_and_submit(*s, true);
  } catch (const std::exception& e) {
    warn_submit(std::string("the poller stopped: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<MetricPoller> MetricPoller::start(ExportChannel::Sender sender, std::shared_ptr<MetricsSource> source,
                                                  std::optional<NodeKindMap> kinds, models::Uuid query_id,
                                                  std::chrono::steady_clock::duration interval) {
  auto state = std::make_shared<State>(std::move(sender), std::move(source), std::move(kinds), query_id, interval);
  // The task holds its own State reference, so it runs to its end even if the returned handle is
  // dropped.
  asio::co_spawn(state->strand, init_metric_poller(state), asio::detached);
  return std::make_shared<MetricPoller>(std::move(state));
}

void MetricPoller::cancel() {
  // Only the first call posts the timer cancel; later calls return at once.
  if (state_->cancelled.exchange(true)) return;
  asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
}

const std::shared_ptr<Latch>& MetricPoller::ended() const { return state_->ended; }

void MetricPoller::abandon() {
  std::optional<ExportChannel::SendOp> op;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    op = state_->final_send;
  }
  // Withdrawn outside the lock, after the flag is set, so a final sample not yet recorded is
  // refused by the flag instead.
  if (op) op->withdraw();
}

}  // namespace kavelo::observe
