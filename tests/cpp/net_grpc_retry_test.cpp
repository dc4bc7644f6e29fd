/*
 * Checks the gRPC retry helpers: the backoff delay for each attempt, the `send_with_retries` loop
 * run against a scripted series of outcomes, the readiness poll made before each retry, and how
 * the Flight retry policy classifies statuses. `Script` and `play` act as the attempt: each call
 * returns the next scripted `Outcome`, repeating the last one, tagged with its zero-based attempt
 * index. The loop's result therefore shows which attempt it returned. `run` blocks on a coroutine
 * wrapping the loop. `trace::Capture` records the loop's events under `kTarget` so their messages
 * can be compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kavelo/arrow/flight_client.h"
#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_retry.h"
#include "kavelo/net/trace.h"

namespace kavelo::net::grpc_retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A 1 s minimum, a 60 s cap and 0.05 jitter, with a random source fixed to `random` so every delay
// is deterministic.
Backoff flight_backoff(double random) {
  return Backoff{1s, 60s, 0.05, [random] { return random; }};
}

TEST(GrpcRetryBackoff, DoublesFromTheMinimumUpToTheCap) {
  auto b = flight_backoff(0.0);
  std::vector<nanoseconds> got;
  // Indices far past the doubling range, such as 31, 32 and 40, must still give the cap.
  for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 31u, 32u, 40u}) got.push_back(backoff_delay(b, i));
  std::vector<nanoseconds> want{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
  EXPECT_EQ(got, want);
}

// The jitter scales whole seconds and the nanosecond part apart, each truncated: under the Flight settings it
// only shows once a pause reaches 20 s.
TEST(GrpcRetryBackoff, JitterScalesSecondsAndNanosecondsApartAndNeverPassesTheCap) {
  // A random value just under 1 gives nearly the largest jitter.
  auto b = flight_backoff(0.999999);
  EXPECT_EQ(backoff_delay(b, 0), 1s);
  EXPECT_EQ(backoff_delay(b, 4), 16s);
  // 32 s × 0.05 × 0.999999 ≈ 1.6, truncated to 1 whole second, gives 33 s; at attempt 4, 16 s ×
  // 0.05 × 0.999999 ≈ 0.8 truncates to 0, so 16 s stays.
  EXPECT_EQ(backoff_delay(b, 5), 33s);
  EXPECT_EQ(backoff_delay(b, 6), 60s);  // at the cap, no room for jitter
  Backoff fine{1500ms, 60s, 0.25, [] { return 1.0; }};
  // The whole second gives 1 × 0.25 = 0.25, truncated to 0 s; the 500 000 000 ns part gives × 0.25
  // = 125 ms; together 1625 ms.
  EXPECT_EQ(backoff_delay(fine, 0), 1500ms + 125ms);
}

// `outcomes` are answered in order; `calls` counts the attempts made so far.
struct Script {
  std::vector<Outcome> outcomes;
  int calls = 0;
};

asio::awaitable<Attempt<int>> play(Script* s) {
  // The index clamps to the last entry, so a one-entry script repeats forever; `outcomes` must
  // hold at least one entry.
  auto o = s->outcomes[std::min<size_t>(s->calls, s->outcomes.size() - 1)];
  // The post-increment makes the value the zero-based index of this attempt.
  co_return Attempt<int>{o, s->calls++};
}

int run(const Policy* policy, uint64_t bytes, Script& s) {
  // The lambda captures nothing and takes its inputs as parameters, so they live in the coroutine
  // frame.
  auto task = [](const Policy* p, uint64_t n, Script* sc) -> core::Task<int> {
    co_return co_await send_with_retries<int>(p, n, [sc] { return play(sc); });
  };
  return core::block_on_plain(task(policy, bytes, &s)).value();
}

// The third argument says whether the status arrived in trailers.
Outcome status(int code, std::string message = "", bool trailers = false) { return Outcome{code, message, trailers}; }

// Only events with a non-empty message are kept, in recorded order, so `back()` is the last logged
// message.
std::vector<std::string> messages(const trace::Capture& c) {
  std::vector<std::string> out;
  for (const auto& r : c.events(kTarget))
    if (!r.message.empty()) out.push_back(r.message);
  return out;
}

// `bytes` is the request body size checked against the policy's byte budget, `attempts` the
// expected number of `play` calls, and `last_event` the final message logged.
struct Case {
  const char* name;
  std::vector<Outcome> outcomes;
  uint64_t bytes;
  int attempts;
  const char* last_event;
};

TEST(GrpcRetryLoop, AttemptsAndEvents) {
  // Five retries after the first attempt (six calls at most) and a 100-byte body budget, with no
  // backoff given.
  Params params{5, 100, std::nullopt};
  RetryUnavailable policy(params);
  // Code 14 is retried. A 5 after a 14 still ends as "Retry success", because only the last
  // outcome decides. A 100-byte body is retried but a 101-byte one is sent once. An outcome with
  // no status counts as success.
  const Case cases[] = {
      {"ok at once", {status(0, "", true)}, 10, 1, "Success on first attempt"},
      {"always unavailable", {status(14)}, 10, 6, "Retry limit exceeded"},
      {"unavailable then ok", {status(14), status(0)}, 10, 2, "Retry success"},
      {"unavailable then not found", {status(14), status(5)}, 10, 2, "Retry success"},
      {"no status", {Outcome{}}, 10, 1, "Success on first attempt"},
      {"body of exactly the budget", {status(14)}, 100, 6, "Retry limit exceeded"},
      {"body over the budget", {status(14)}, 101, 1, "Request body is too large to be retried"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps each case's last message separate.
    trace::Capture capture(trace::Level::Trace);
    Script s{c.outcomes};
    int last = run(&policy, c.bytes, s);
    EXPECT_EQ(s.calls, c.attempts) << c.name;
    EXPECT_EQ(last, c.attempts - 1) << c.name;  // the latest attempt's value comes back
    auto m = messages(capture);
    ASSERT_FALSE(m.empty()) << c.name;
    EXPECT_EQ(m.back(), c.last_event) << c.name;
  }
}

TEST(GrpcRetryLoop, RetryNumbersAreRecorded) {
  trace::Capture capture(trace::Level::Debug);
  RetryUnavailable policy(Params{5, 100, std::nullopt});
  Script s{{status(14)}};
  run(&policy, 0, s);
  std::vector<uint64_t> numbers;
  for (const auto& r : capture.events(kTarget))
    if (const auto* v = trace::find_field(r, "retry.attempt"); v && *v) numbers.push_back(std::get<uint64_t>(**v));
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(GrpcRetryLoop, WithoutAPolicyTheCallGoesOnce) {
  trace::Capture capture(trace::Level::Trace);
  Script s{{status(14)}};
  // With no policy the single UNAVAILABLE outcome stands.
  run(nullptr, 0, s);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(messages(capture), std::vector<std::string>{"Request lacks a retry policy"});
}

// Before each retry the channel is asked once whether it takes a call; when it does not, the latest outcome stands.
TEST(GrpcRetryLoop, ReadinessIsPolledBeforeEachRetry) {
  RetryUnavailable policy(Params{5, 100, std::nullopt});
  const struct {
    const char* name;
    std::vector<bool> ready;  // the poll's answers, in order; the last one repeats
    int attempts;
    int polls;
  } cases[] = {
      {"always ready", {true}, 6, 5},
      {"failed at the first retry", {false}, 1, 1},
      {"failed at the third retry", {true, true, false}, 3, 3},
  };
  for (const auto& c : cases) {
    Script s{{status(14)}};
    int polls = 0;
    // Each poll increments `polls`; the clamp repeats the last answer.
    auto ready = [&] { return c.ready[std::min<size_t>(polls++, c.ready.size() - 1)]; };
    auto task = [&]() -> core::Task<int> {
      co_return co_await send_with_retries<int>(&policy, 0, [&s] { return play(&s); }, ready);
    };
    // For {true, true, false}: retries 1 and 2 go ahead, the third poll refuses, so three attempts
    // and the value of index 2.
    EXPECT_EQ(core::block_on_plain(task()).value(), c.attempts - 1) << c.name;
    EXPECT_EQ(s.calls, c.attempts) << c.name;
    EXPECT_EQ(polls, c.polls) << c.name;
  }
}

TEST(GrpcRetryLoop, PausesFollowTheBackoff) {
  RetryUnavailable policy(Params{3, 100, Backoff{20ms, 1s, 0.0, {}}});
  Script s{{status(14)}};
  auto start = std::chrono::steady_clock::now();
  run(&policy, 0, s);
  auto took = std::chrono::steady_clock::now() - start;
  // The first attempt plus three retries.
  EXPECT_EQ(s.calls, 4);
  EXPECT_GE(took, 140ms);  // 20 + 40 + 80 ms
}

TEST(FlightRetryPolicy, MigratingPartitionIsFinalOnlyFromTrailers) {
  arrow::FlightOptions options;
  // The `DoGet` policy is given the migrating-partition message; the `poll` policy gets none.
  arrow::FlightRetryPolicy do_get(std::string(arrow::kMigratingPartition), options);
  arrow::FlightRetryPolicy poll(std::nullopt, options);
  // Only the exact message with code 14, read from trailers, makes the `DoGet` status final. A
  // differing message, a missing trailer, or the `poll` policy keeps it retryable. Code 13 is
  // never retried.
  EXPECT_FALSE(do_get.is_retryable(status(14, "Migrating Partition", true)));
  EXPECT_TRUE(do_get.is_retryable(status(14, "Migrating Partition", false)));  // trailers-only or refused
  EXPECT_TRUE(do_get.is_retryable(status(14, "Migrating Partition!", true)));
  EXPECT_TRUE(poll.is_retryable(status(14, "Migrating Partition", true)));
  EXPECT_FALSE(do_get.is_retryable(status(13, "Migrating Partition", true)));
  // Default `FlightOptions` give five retries and a 4 MiB body budget.
  EXPECT_EQ(do_get.params().max_retries, 5u);
  EXPECT_EQ(do_get.params().max_request_bytes, 4u * 1024 * 1024);
}

}  // namespace
}  // namespace kavelo::net::grpc_retry
