/*
 * Exercises the async runtime. block_on_plain drives a Task to its result and Pending runs one in
 * the background where it can be cancelled. available_processors combines the CPU affinity mask
 * with the cgroup quota. A timer-based task makes timing and cancellation observable. The worker
 * count is measured in a child process because the runtime is created once per process.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "kavelo/core/runtime.h"

namespace kavelo::core {
namespace {

// Waits on a steady timer and yields value. Any wait error, such as the one cancellation delivers,
// becomes an Other error, so a cancelled task ends as a failed result.
Task<int> sleep_then(int value, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // as_tuple hands back the error code instead of throwing, which is what lets the cancelled
  // branch run.
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ApiError::other("cancelled"));
  co_return value;
}

TEST(Runtime, BlockOnPlainReturnsTheResult) {
  auto r = block_on_plain(sleep_then(7, std::chrono::milliseconds(1)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(Runtime, CancelStopsATimer) {
  // The hour-long delay means the task can only finish through cancel().
  auto pending = Pending<int>::start(sleep_then(1, std::chrono::hours(1)));
  EXPECT_FALSE(pending.wait_for(std::chrono::milliseconds(10)));
  pending.cancel();
  ASSERT_TRUE(pending.wait_for(std::chrono::seconds(5)));
  auto r = pending.take();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Other);
}

// Calling block_on_plain from inside a task that block_on_plain is running must return an error.
// The outer task forwards that error, so the overall result is a failure rather than a hang.
TEST(Runtime, NestedBlockingFailsInsteadOfDeadlocking) {
  auto outer = []() -> Task<int> {
    auto inner = block_on_plain(sleep_then(1, std::chrono::milliseconds(1)));
    if (inner) co_return 0;
    co_return fail(inner.error());
  };
  auto r = block_on_plain(outer());
  ASSERT_FALSE(r.has_value());
}

// Lowest CPU index in this thread's affinity mask, so pinning targets a processor that is actually
// allowed; 0 if none is found.
int first_allowed_cpu() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

TEST(Runtime, AvailableProcessorsFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // With the unchanged mask, the count is the mask size capped by the root cgroup quota.
  EXPECT_EQ(available_processors(), processors_within(CPU_COUNT(&saved), cgroup_cpu_quota("/")));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first_allowed_cpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // this thread only
  // Pinning only this thread to one CPU must bring the count to 1, so the mask is read for the
  // calling thread.
  EXPECT_EQ(available_processors(), 1u);
  // Restores the saved mask so later tests run on the original processors.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

// The runtime is built once per process, so it is counted in a fresh one: a process pinned to one processor
// gets one worker. Exits with the number of distinct threads that ran the posted jobs.
TEST(RuntimeDeathTest, OneWorkerPerProcessorTheProcessMayUse) {
  // The threadsafe style re-executes the test binary for the death test, so the child builds its
  // own runtime after the pinning below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first_allowed_cpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
        constexpr int kJobs = 64;
        std::mutex mutex;
        std::set<std::thread::id> workers;
        std::latch done(kJobs);
        for (int i = 0; i < kJobs; ++i) {
          // Each job sleeps briefly so that, if more than one worker existed, jobs would overlap
          // and land on several threads.
          asio::post(runtime(), [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            {
              std::lock_guard lock(mutex);
              workers.insert(std::this_thread::get_id());
            }
            done.count_down();
          });
        }
        done.wait();
        std::_Exit(static_cast<int>(workers.size()));
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kavelo::core
