/*
 * A process-wide pool of detached worker threads, built on first use, takes jobs from one queue
 * guarded by a mutex and condition variable. run_on_helper posts a single job, or returns false
 * when the pool has no threads. run_parallel shares n indices between helpers and the calling
 * thread through an atomic counter, then blocks until all have finished.
 */
#include "kavelo/arrow/helpers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "kavelo/core/cpus.h"

namespace kavelo::arrow {
namespace {

class Helpers {
 public:
  static Helpers& get() {
    static auto* helpers = new Helpers;  // never joined: they outlive every batch, including those read at exit
    return *helpers;
  }
  size_t size() const { return threads_; }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  Helpers() {
    // Beside the thread that asks: one fewer than the processors the process may use.
    threads_ = std::min<size_t>(core::available_processors() - 1, 7);
    for (size_t i = 0; i < threads_; ++i)
      std::thread([this] {
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mutex_);
            // Jobs run after the lock is released, so other helpers can take jobs meanwhile.
            ready_.wait(lock, [this] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          job();
        }
      }).detach();
  }
  size_t threads_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

size_t helper_count() { return Helpers::get().size(); }

bool run_on_helper(std::function<void()> job) {
  // With no helper threads the job would never run, so the caller must run it itself.
  if (Helpers::get().size() == 0) return false;
  Helpers::get().post(std::move(job));
  return true;
}

// A helper that comes late finds nothing to take and never touches `work`.
void run_parallel(size_t n, const std::function<void(size_t)>& work) {
  struct State {
    std::atomic<size_t> next = 0;
    size_t finished = 0;
    std::mutex mutex;
    std::condition_variable all_done;
    const std::function<void(size_t)>* work;
    size_t n;
    void drain() {
      // fetch_add hands each index to exactly one thread.
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        (*work)(i);
        std::lock_guard lock(mutex);
        if (++finished == n) all_done.notify_all();
      }
    }
  };
  // Shared ownership keeps State valid for late jobs that run after this call returns.
  auto state = std::make_shared<State>();
  state->work = &work;
  state->n = n;
  // One fewer than n because the caller drains too: n=4 with 7 helpers posts 3 jobs.
  size_t helpers = std::min(Helpers::get().size(), n - 1);
  for (size_t i = 0; i < helpers; ++i) Helpers::get().post([state] { state->drain(); });
  state->drain();
  std::unique_lock lock(state->mutex);
  // Waits on finished rather than next, since claimed indices may still be running.
  state->all_done.wait(lock, [&] { return state->finished == n; });
}

}  // namespace kavelo::arrow
