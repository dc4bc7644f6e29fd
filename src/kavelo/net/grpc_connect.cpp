#include "kavelo/net/grpc_connect.h"

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_call.h"

namespace kavelo::net {
namespace {

// One state-change watch; completed once, by the queue or by cancellation, whichever comes first.
struct Watch {
  std::atomic<bool> done{false};
  std::function<void(bool changed)> complete;
  void finish(bool changed) {
    if (!done.exchange(true)) complete(changed);
  }
};

// grpc++ reports state changes only through a completion queue; one queue serves every watch of the process
// and one thread (parked in the queue, never in our code) hands each completion to the runtime. Leaked with
// the runtime, so interpreter exit never joins it.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher* w = new Watcher();
    return *w;
  }
  grpc::CompletionQueue& queue() { return queue_; }

 private:
  Watcher() {
    std::thread([this] {
      void* tag;
      bool ok;
      while (queue_.Next(&tag, &ok)) {
        std::unique_ptr<std::shared_ptr<Watch>> watch(static_cast<std::shared_ptr<Watch>*>(tag));
        (*watch)->finish(ok);
      }
    }).detach();
  }
  grpc::CompletionQueue queue_;
};

// A watch's own limit: the wait is renewed after it, so it only bounds how long a dropped channel's last watch
// lingers in the queue.
constexpr auto kWatchLimit = std::chrono::seconds(30);

template <class Token>
auto async_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [channel = std::move(channel), last](auto handler) {
        auto watch = std::make_shared<Watch>();
        auto executor = asio::get_associated_executor(handler, core::executor());
        auto work = asio::make_work_guard(executor);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*shared);
        watch->complete = [shared, work = std::move(work)](bool changed) mutable {
          auto ex = work.get_executor();
          asio::dispatch(ex, [shared, changed]() mutable {
            auto slot = asio::get_associated_cancellation_slot(*shared);
            if (slot.is_connected()) slot.clear();
            (*shared)(changed);
          });
          work.reset();
        };
        if (slot.is_connected())
          slot.assign([weak = std::weak_ptr<Watch>(watch)](asio::cancellation_type) {
            if (auto w = weak.lock()) w->finish(false);
          });
        channel->NotifyOnStateChange(last, std::chrono::system_clock::now() + kWatchLimit, &Watcher::get().queue(),
                                     new std::shared_ptr<Watch>(watch));
      },
      token);
}

}  // namespace

core::Task<bool> grpc_connect(std::shared_ptr<grpc::Channel> channel) {
  auto state = channel->GetState(/*try_to_connect=*/true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return true;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        co_return false;
      default:
        break;
    }
    co_await async_state_change(channel, state, asio::use_awaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return core::fail(core::ApiError::other("cancelled"));
    // An idle channel that was asked to connect may report IDLE again; ask once more.
    state = channel->GetState(/*try_to_connect=*/true);
  }
}

core::Task<bool> grpc_wait_ready(std::shared_ptr<grpc::Channel> channel,
                                 std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) co_return co_await grpc_connect(std::move(channel));
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  auto first = co_await (grpc_connect(std::move(channel)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return true;  // the call's deadline decides
  co_return std::get<0>(std::move(first));
}

bool grpc_ready_now(grpc::Channel& channel) {
  return channel.GetState(/*try_to_connect=*/true) != GRPC_CHANNEL_SHUTDOWN;
}

core::ApiError grpc_not_ready(std::string_view channel_error) {
  return grpc_error(kGrpcUnknown, "Service was not ready: " + std::string(channel_error));
}

}  // namespace kavelo::net
