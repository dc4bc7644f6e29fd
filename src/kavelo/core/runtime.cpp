#include "kavelo/core/runtime.h"

#include <pthread.h>

#include <asio/detached.hpp>
#include <atomic>

namespace kavelo::core {

namespace {
std::atomic<bool> g_started{false};
std::atomic<bool> g_forked{false};

void note_fork_child() { g_forked.store(true); }
}  // namespace

asio::thread_pool& runtime() {
  // Leaked on purpose: worker threads must outlive interpreter shutdown without being joined.
  static asio::thread_pool* pool = [] {
    // Before the first thread: a child forked from here on knows it has none.
    ::pthread_atfork(nullptr, nullptr, note_fork_child);
    auto* p = new asio::thread_pool(available_processors());
    g_started.store(true);
    return p;
  }();
  return *pool;
}

bool runtime_started() { return g_started.load(); }

bool forked_after_start() { return g_forked.load(std::memory_order_relaxed); }

asio::any_io_executor executor() { return runtime().get_executor(); }

bool on_runtime_thread() { return runtime().get_executor().running_in_this_thread(); }

ApiError error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ApiError::other(ex.what());
  } catch (...) {
    return ApiError::other("unknown internal error");
  }
}

void spawn(asio::awaitable<void> task) {
  if (forked_after_start()) return;
  asio::co_spawn(executor(), std::move(task), asio::detached);
}

}  // namespace kavelo::core
