// The process-wide asynchronous runtime: an Asio thread pool with one worker per processor the process may use,
// built on first use and never destroyed, so interpreter exit never joins its threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "kavelo/core/cpus.h"
#include "kavelo/core/task.h"

namespace kavelo::core {

// One worker per processor the process may use (available_processors).
asio::thread_pool& runtime();
asio::any_io_executor executor();
// True once the runtime's workers exist.
bool runtime_started();
// True on the runtime's own worker threads, where blocking on the runtime would deadlock.
bool on_runtime_thread();

// True in a process forked after the runtime started (os.fork, multiprocessing's "fork" start method). The
// runtime's threads, and grpc++'s, stayed in the parent; the sockets, TLS sessions and event set the child inherited
// are the parent's. Nothing may run on the runtime there, and nothing that holds a connection may be torn down:
// closing or resetting it would end the parent's connection too.
bool forked_after_start();
inline constexpr const char* kForkedChildError =
    "kavelo_cloud cannot be used in a process forked after it started its threads (os.fork, or multiprocessing's "
    "\"fork\" start method): its threads and connections stay with the parent. Start such processes with "
    "multiprocessing's \"spawn\" or \"forkserver\" start method, or fork them before the process makes its first "
    "ApiClient, SchedulerClient or QueryCloudObserver or calls resolve_compute_context_specs or cli_main.";

// Error text for a blocking call made from a worker thread of the runtime.
inline constexpr const char* kNestedBlockingError =
    "Cannot block on the shared runtime from one of its own worker threads";

ApiError error_from_exception(std::exception_ptr e);

// A task started on the runtime: its result can be awaited with a timeout, or the task cancelled.
// Cancelling emits a terminal cancellation on the task's strand and returns at once; the task then
// winds down on its own (it owns everything it uses).
template <class T>
class Pending {
 public:
  static Pending start(Task<T> task) {
    auto state = std::make_shared<State>();
    if (forked_after_start()) {
      state->result.emplace(std::unexpected(ApiError::other(kForkedChildError)));
      return Pending(std::move(state));
    }
    auto strand = asio::make_strand(runtime().get_executor());
    state->strand = strand;
    asio::co_spawn(
        strand, std::move(task),
        asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, std::optional<Result<T>> r) {
          std::lock_guard lock(state->mutex);
          if (e)
            state->result.emplace(std::unexpected(error_from_exception(e)));
          else
            state->result.emplace(std::move(*r));
          state->cv.notify_all();
        }));
    return Pending(std::move(state));
  }

  // True once the task has completed.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); });
  }
  void wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
  }
  Result<T> take() {
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->result);
  }
  void cancel() {
    if (forked_after_start()) return;
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::all); });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    asio::cancellation_signal signal;
    asio::strand<asio::thread_pool::executor_type> strand{runtime().get_executor()};
  };
  explicit Pending(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs a task to completion, blocking the calling thread with no signal check (command line, poller close).
template <class T>
Result<T> block_on_plain(Task<T> task) {
  if (forked_after_start()) return std::unexpected(ApiError::other(kForkedChildError));
  if (on_runtime_thread()) return std::unexpected(ApiError::other(kNestedBlockingError));
  auto pending = Pending<T>::start(std::move(task));
  pending.wait();
  return pending.take();
}

// Starts a detached task on the runtime (dropped in a forked child).
void spawn(asio::awaitable<void> task);

}  // namespace kavelo::core
