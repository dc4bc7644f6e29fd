// The export channel, the acknowledgement and the metric poller on the shared runtime, with a scripted host.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "kavelo/core/runtime.h"
#include "kavelo/net/trace.h"
#include "kavelo/observe/metrics.h"
#include "kavelo/plans/physical_plan.h"
#include "plans_msgpack_builder.h"

namespace kavelo::observe {
namespace {

using namespace std::chrono_literals;
using plans::testing::Mp;

// Spawns the awaitable on the shared runtime's executor and blocks the calling thread on the
// future. get rethrows any exception the coroutine ended with.
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::executor(), std::move(task), asio::use_future).get();
}

// A Started message with a default Uuid, used as filler to occupy channel slots or to mark the
// queue head.
QueryStateMessage started() { return QueryStateMessage{models::Uuid{}, now_utc(), QueryStateMessage::Started{}}; }

// A host whose snapshot is fixed, counting its calls with their times.
class ScriptedHost : public MetricsSource {
 public:
  explicit ScriptedHost(std::expected<std::string, std::string> answer) : answer_(std::move(answer)) {}
  // Records the call time under the lock before returning the fixed answer. The poller calls this
  // from the runtime while the test reads calls() from its own thread.
  std::expected<std::string, std::string> snapshot() override {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::chrono::steady_clock::now());
    return answer_;
  }
  std::vector<std::chrono::steady_clock::time_point> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::expected<std::string, std::string> answer_;
  std::vector<std::chrono::steady_clock::time_point> calls_;
};

// Builds a snapshot of one metrics row: an array holding one map with phys_node_key set to key and
// done set to true.
std::string one_row(uint64_t key) {
  Mp m;
  m.arr(1).map(2).str("phys_node_key").uint(key).str("done").boolean(true);
  return m.str();
}

NodeKindMap kinds_of(std::initializer_list<std::pair<const uint64_t, models::QueryPhysNodeKind>> l) { return l; }

// Collects Warn events on kMetricsTarget. When an error field is present and set, it appends ": "
// and its formatted value, giving messages such as failed to submit query metrics: "the export
// channel is full".
std::vector<std::string> warnings(const trace::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.events(kMetricsTarget)) {
    if (r.level != trace::Level::Warn) continue;
    const auto* error = trace::find_field(r, "error");
    out.push_back(r.message + (error && *error ? ": " + trace::format_value(**error) : ""));
  }
  return out;
}

// With capacity 2, two try_send calls fill the channel and the third reports Full. send then
// returns a pending operation whose status stays Full until a slot frees. Once recv takes one
// item, the waiting item moves straight into the freed slot (status Sent), so the channel is full
// again and the later try_send still sees Full.
TEST(ExportChannel, QueuesUpToCapacityThenWaitsInOrder) {
  auto ends = ExportChannel::make(2);
  EXPECT_EQ(ends.first.try_send(started()), SendStatus::Sent);
  EXPECT_EQ(ends.first.try_send(started()), SendStatus::Sent);
  EXPECT_EQ(ends.first.try_send(started()), SendStatus::Full);
  auto waiting = ends.first.send(started());
  EXPECT_EQ(waiting.status(), SendStatus::Full);
  // A waiting sender keeps its place: a later try does not overtake it.
  auto first = run(ends.second.recv());
  ASSERT_TRUE(first);
  // The pending send was completed by the recv itself, before wait was ever awaited; wait only
  // reports the status already reached.
  EXPECT_EQ(waiting.status(), SendStatus::Sent);
  EXPECT_EQ(ends.first.try_send(started()), SendStatus::Full);
  EXPECT_EQ(run(waiting.wait()), SendStatus::Sent);
}

// withdraw succeeds once, on the still-pending send, and returns false on any later call. wait
// then resolves to Withdrawn, so only the earlier Started item is ever received.
TEST(ExportChannel, WithdrawnItemNeverArrives) {
  auto ends = ExportChannel::make(1);
  ASSERT_EQ(ends.first.try_send(started()), SendStatus::Sent);
  QueryStateMessage failed{models::Uuid{}, now_utc(), QueryStateMessage::Failed{"dropped"}};
  auto op = ends.first.send(std::move(failed));
  EXPECT_TRUE(op.withdraw());
  EXPECT_FALSE(op.withdraw());
  EXPECT_EQ(run(op.wait()), SendStatus::Withdrawn);
  ASSERT_TRUE(run(ends.second.recv()));
  {
    // Moving the only sender into this block's local destroys it at the closing brace. After that,
    // recv yields an empty optional rather than waiting.
    auto sender = std::move(ends.first);  // the last sender goes: the channel closes for the receiver
  }
  EXPECT_FALSE(run(ends.second.recv()));
}

// A send still waiting for a slot resolves to Closed when the receiver is destroyed, and later
// try_send calls report Closed at once.
TEST(ExportChannel, ClosesForSendersWhenTheReceiverIsGone) {
  auto ends = ExportChannel::make(1);
  ASSERT_EQ(ends.first.try_send(started()), SendStatus::Sent);
  auto op = ends.first.send(started());
  {
    auto receiver = std::move(ends.second);
  }
  EXPECT_EQ(run(op.wait()), SendStatus::Closed);
  EXPECT_EQ(ends.first.try_send(started()), SendStatus::Closed);
}

// with_ack on a non-Metrics message gives an acknowledgement whose wait resolves to false
// immediately. Wrapping a Metrics message again replaces its acknowledgement: the first one
// resolves false. Signalling the ack stored in the kind resolves the second one true.
TEST(ExportChannel, AcknowledgementOfOtherKindsIsLostAtOnce) {
  auto acked = with_ack(started());
  EXPECT_EQ(run(acked.second->wait()), std::optional<bool>(false));
  auto metrics = with_ack(QueryStateMessage{models::Uuid{}, now_utc(), QueryStateMessage::Metrics{}});
  auto again = with_ack(std::move(metrics.first));  // the earlier acknowledgement is dropped
  EXPECT_EQ(run(metrics.second->wait()), std::optional<bool>(false));
  std::get<QueryStateMessage::Metrics>(again.first.kind).ack->signal();
  EXPECT_EQ(run(again.second->wait()), std::optional<bool>(true));
}

// The plan lists three nodes, and id 1 appears twice, first as Rle and last as InMemorySink. The
// expected map holds only Sink for id 1, so the Rle entry does not survive. InMemorySource maps to
// Scan.
TEST(NodeKinds, MapFromPlan) {
  Mp plan;
  plan.arr(3)
      .map(3)
      .str("id")
      .uint(1)
      .str("input_ids")
      .arr(0)
      .str("properties")
      .map(1)
      .str("type")
      .str("Rle")
      .map(3)
      .str("id")
      .uint(2)
      .str("input_ids")
      .arr(0)
      .str("properties")
      .map(3)
      .str("type")
      .str("InMemorySource")
      .str("n_rows")
      .uint(1)
      .str("schema_names")
      .arr(0)
      .map(3)
      .str("id")
      .uint(1)
      .str("input_ids")
      .arr(0)
      .str("properties")
      .map(1)
      .str("type")
      .str("InMemorySink");
  auto map = node_kind_map(plan.str());
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, kinds_of({{1, models::QueryPhysNodeKind::Sink}, {2, models::QueryPhysNodeKind::Scan}}));
  // A missing plan and two malformed single-byte inputs all yield no map, while the last one-byte
  // input decodes to an empty map rather than failing.
  EXPECT_FALSE(node_kind_map(std::nullopt));
  EXPECT_FALSE(node_kind_map(std::string("\xc0", 1)));
  EXPECT_FALSE(node_kind_map(std::string("\x91", 1)));
  EXPECT_EQ(node_kind_map(std::string("\x90", 1)), NodeKindMap{});
}

// With a 300ms interval, the first snapshot must come at least 290ms after start, allowing 10ms
// for clock granularity. Periodic samples have is_final false and carry no acknowledgement. After
// cancel, the receiver drains until the final sample appears.
TEST(MetricPoller, FirstSampleAfterOneIntervalAndFinalSampleAcknowledged) {
  auto ends = ExportChannel::make(8);
  auto host = std::make_shared<ScriptedHost>(one_row(4));
  const auto start = std::chrono::steady_clock::now();
  auto poller = MetricPoller::start(ExportChannel::Sender(ends.first), host,
                                    kinds_of({{4, models::QueryPhysNodeKind::Scan}}), models::Uuid{}, 300ms);
  auto periodic = run(ends.second.recv());
  ASSERT_TRUE(periodic);
  // calls() returns a copy under the lock, so each call here takes a fresh snapshot of the
  // recorded times.
  ASSERT_FALSE(host->calls().empty());
  EXPECT_GE(host->calls().front() - start, 290ms);
  auto& m = std::get<QueryStateMessage::Metrics>(periodic->kind);
  EXPECT_FALSE(m.is_final);
  EXPECT_FALSE(m.ack);
  ASSERT_EQ(m.metrics.size(), 1u);
  EXPECT_EQ(m.metrics[0].query_phys_node_kind, models::QueryPhysNodeKind::Scan);
  EXPECT_TRUE(m.metrics[0].done);

  poller->cancel();
  std::optional<QueryStateMessage> last;
  do {
    last = run(ends.second.recv());
    ASSERT_TRUE(last);
  } while (!std::get<QueryStateMessage::Metrics>(last->kind).is_final);
  // ended() stays unresolved while the final sample's acknowledgement is outstanding. It resolves
  // true only after the receiver signals that acknowledgement.
  EXPECT_FALSE(poller->ended()->value());  // waits for the acknowledgement
  std::get<QueryStateMessage::Metrics>(last->kind).ack->signal();
  EXPECT_EQ(run(poller->ended()->wait()), std::optional<bool>(true));
}

// Each case uses a 1h interval, so no periodic sample fires and only the final sample taken at
// cancel is exercised. Sampling or decoding failures are logged, not sent, and ended still
// resolves true. "not a snapshot" is checked by message prefix. "no plan" must log exactly one
// Debug event and no warning.
TEST(MetricPoller, SampleFailuresAreLogged) {
  struct Case {
    const char* what;
    std::expected<std::string, std::string> answer;
    std::optional<NodeKindMap> kinds;
    std::vector<std::string> warns;
  };
  const Case cases[] = {
      {"callback raised",
       std::unexpected(std::string("ValueError: no")),
       NodeKindMap{},
       {"failed to sample query metrics: \"ValueError: no\""}},
      {"not a snapshot", std::string("\xc1", 1), NodeKindMap{}, {}},  // the decoder's message, checked by prefix below
      {"unknown node",
       one_row(9),
       kinds_of({{4, models::QueryPhysNodeKind::Scan}}),
       {"metrics contained phys_node_key which was not in the plan"}},
      {"empty snapshot", std::string("\x90", 1), NodeKindMap{}, {}},
      {"no plan", one_row(4), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trace::Capture capture;
    auto ends = ExportChannel::make(8);
    auto poller = MetricPoller::start(ExportChannel::Sender(ends.first), std::make_shared<ScriptedHost>(c.answer),
                                      c.kinds, models::Uuid{}, 1h);
    poller->cancel();
    EXPECT_EQ(run(poller->ended()->wait()), std::optional<bool>(true));
    auto got = warnings(capture);
    if (std::string_view(c.what) == "not a snapshot") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with("failed to deserialize query metrics: ")) << got[0];
    } else {
      EXPECT_EQ(got, c.warns);
    }
    if (std::string_view(c.what) == "no plan") {
      auto debug = capture.events(kMetricsTarget);
      ASSERT_EQ(debug.size(), 1u);
      EXPECT_EQ(debug[0].level, trace::Level::Debug);
      EXPECT_EQ(debug[0].message, "cannot deserialize metrics correctly without phys plan");
    }
    // The try_send result is not checked; capacity 8 leaves room. Receiving Started first proves
    // the poller queued nothing in any case.
    ends.first.try_send(started());
    auto first = run(ends.second.recv());  // nothing but our own message was queued
    EXPECT_EQ(first->name(), "Started");
  }
}

// The single slot is filled before the poller starts, so each 50ms periodic sample finds the
// channel full and is dropped with a warning. The loop polls up to 200 times 10ms, about 2s, until
// two snapshots have been taken.
TEST(MetricPoller, PeriodicSampleFindingTheChannelFullIsDropped) {
  trace::Capture capture;
  auto ends = ExportChannel::make(1);
  ASSERT_EQ(ends.first.try_send(started()), SendStatus::Sent);
  auto host = std::make_shared<ScriptedHost>(one_row(4));
  auto poller = MetricPoller::start(ExportChannel::Sender(ends.first), host,
                                    kinds_of({{4, models::QueryPhysNodeKind::Sink}}), models::Uuid{}, 50ms);
  for (int i = 0; i < 200 && host->calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(host->calls().size(), 2u);
  auto got = warnings(capture);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0], "failed to submit query metrics: \"the export channel is full\"");
  // The final sample waits for the slot; giving up before it is queued drops it with a WARN.
  poller->cancel();
  // The third call is the final snapshot taken on cancel. The extra 50ms lets its send start
  // waiting for the slot, so abandon interrupts a pending final send. ended still resolves true,
  // and only Started remains queued.
  for (int i = 0; i < 200 && host->calls().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  poller->abandon();
  EXPECT_EQ(run(poller->ended()->wait()), std::optional<bool>(true));
  got = warnings(capture);
  EXPECT_EQ(got.back(), "failed to submit query metrics: \"interrupted before the final sample was queued\"");
  auto only = run(ends.second.recv());
  EXPECT_EQ(only->name(), "Started");
}

// In the first block the final sample is received but dropped without signalling its
// acknowledgement. The poller logs one warning and ended still resolves true. In the second block
// the receiver is gone before start, so the final send reports a closed channel.
TEST(MetricPoller, LostAcknowledgementAndClosedChannel) {
  {
    trace::Capture capture;
    auto ends = ExportChannel::make(8);
    auto poller = MetricPoller::start(ExportChannel::Sender(ends.first), std::make_shared<ScriptedHost>(one_row(4)),
                                      kinds_of({{4, models::QueryPhysNodeKind::Sink}}), models::Uuid{}, 1h);
    poller->cancel();
    auto final = run(ends.second.recv());
    ASSERT_TRUE(final);
    final.reset();  // dropped unacknowledged
    EXPECT_EQ(run(poller->ended()->wait()), std::optional<bool>(true));
    EXPECT_EQ(
        warnings(capture),
        std::vector<std::string>{
            "failed to submit query metrics: \"the acknowledgement was dropped before the submission was tried\""});
  }
  {
    trace::Capture capture;
    auto ends = ExportChannel::make(8);
    {
      auto receiver = std::move(ends.second);
    }
    auto poller = MetricPoller::start(ExportChannel::Sender(ends.first), std::make_shared<ScriptedHost>(one_row(4)),
                                      kinds_of({{4, models::QueryPhysNodeKind::Sink}}), models::Uuid{}, 1h);
    poller->cancel();
    EXPECT_EQ(run(poller->ended()->wait()), std::optional<bool>(true));
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{"failed to submit query metrics: \"the export channel is closed\""});
  }
}

}  // namespace
}  // namespace kavelo::observe
