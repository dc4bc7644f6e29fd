#include "kavelo/core/runtime.h"

#include <sched.h>

#include <asio/detached.hpp>
#include <cerrno>
#include <thread>

namespace kavelo::core {

unsigned available_processors() {
  // A mask too small for the kernel's fails with EINVAL: try larger ones.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = sched_getaffinity(0, size, set);
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0 && n > 0) return static_cast<unsigned>(n);
    if (rc == 0 || errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::thread_pool& runtime() {
  // Leaked on purpose: worker threads must outlive interpreter shutdown without being joined.
  static asio::thread_pool* pool = new asio::thread_pool(available_processors());
  return *pool;
}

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

void spawn(asio::awaitable<void> task) { asio::co_spawn(executor(), std::move(task), asio::detached); }

}  // namespace kavelo::core
