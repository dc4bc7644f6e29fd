#include "kavelo/core/runtime.h"

#include <asio/detached.hpp>

namespace kavelo::core {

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
