/*
 * Fetches only the first response message of a gRPC call. It awaits channel readiness, applies
 * call options, writes the request, half-closes and reads once. A self-deleting callback reactor
 * drives the call and reports exactly once through an asio completion handler dispatched on the
 * awaiting side's executor. A shared handle lets asio cancellation reach the call only while the
 * reactor still exists. As soon as a message arrives, the call is cancelled and that message is
 * the result, whatever status follows.
 */
#include "kavelo/net/grpc_stream.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <mutex>

#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_connect.h"

namespace kavelo::net {
namespace {

// The status counts only when message is empty; with a message it is left default.
struct FirstMessage {
  grpc::Status status;
  std::optional<std::string> message;
};

// Writes the request, half-closes and reads one message. Deletes itself when grpc++ is done with the call.
class FirstMessageReactor : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // The handle points back at this reactor so a cancellation can reach context until OnDone clears
  // it.
  explicit FirstMessageReactor(std::string request) {
    handle->reactor = this;
    grpc::Slice slice(request);
    request_ = grpc::ByteBuffer(&slice, 1);
  }

  grpc::ClientContext context;
  std::function<void(FirstMessage)> complete;
  // Lets a cancellation from the awaiting side reach the call only while the reactor exists.
  struct Handle {
    std::mutex mutex;
    FirstMessageReactor* reactor = nullptr;
  };
  std::shared_ptr<Handle> handle = std::make_shared<Handle>();

  // The write, the half-close and the single read are all queued before StartCall, so they start
  // with the call.
  void start() {
    StartWrite(&request_);
    StartWritesDone();
    StartRead(&response_);
    StartCall();
  }

  void OnWriteDone(bool) override {}
  void OnWritesDoneDone(bool) override {}
  void OnReadDone(bool ok) override {
    if (!ok) return;  // the stream ended or failed; OnDone tells which
    FirstMessage m;
    m.message.emplace();
    std::vector<grpc::Slice> slices;
    if (response_.Dump(&slices).ok())
      for (const auto& s : slices) m.message->append(reinterpret_cast<const char*>(s.begin()), s.size());
    // The result goes out before the cancel. OnDone's later CANCELLED status is then dropped by
    // finish, which completes only once.
    finish(std::move(m));
    context.TryCancel();
  }
  void OnDone(const grpc::Status& status) override {
    // Without an earlier message this status is the result; otherwise done_ turns the call into a
    // no-op.
    finish(FirstMessage{status, std::nullopt});
    {
      // Clearing under the mutex means a cancellation arriving after this finds null and leaves
      // the freed reactor alone.
      std::lock_guard lock(handle->mutex);
      handle->reactor = nullptr;
    }
    // The context may hold the last reference to the channel, whose destruction joins grpc++'s callback
    // threads: it must not happen on one of them.
    asio::post(core::executor(), [this] { delete this; });
  }

 private:
  void finish(FirstMessage m) {
    // exchange lets exactly one of OnReadDone and OnDone run complete, even when they race.
    if (!done_.exchange(true)) complete(std::move(m));
  }
  std::atomic<bool> done_{false};
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

template <class Token>
auto async_first_message(std::shared_ptr<grpc::Channel> channel, const std::string& method,
                         FirstMessageReactor* reactor, Token&& token) {
  return asio::async_initiate<Token, void(FirstMessage)>(
      [channel = std::move(channel), &method, reactor](auto handler) {
        // The runtime's executor is used when the handler carries none of its own.
        auto executor = asio::get_associated_executor(handler, core::executor());
        // The work guard keeps the handler's executor from running out of work until the
        // completion has been dispatched.
        auto work = asio::make_work_guard(executor);
        // std::function needs a copyable callable; sharing the move-only handler makes the
        // completion lambda copyable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected())
          slot.assign([handle = reactor->handle](asio::cancellation_type) {
            std::lock_guard lock(handle->mutex);
            if (handle->reactor) handle->reactor->context.TryCancel();
          });
        reactor->complete = [shared, work = std::move(work)](FirstMessage m) mutable {
          auto ex = work.get_executor();
          // dispatch runs the handler inline when already on its executor and queues it otherwise.
          asio::dispatch(ex, [shared, m = std::move(m)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(*shared);
            // The slot is cleared before the handler runs, so no later cancellation reaches a
            // finished operation.
            if (slot.is_connected()) slot.clear();
            (*shared)(std::move(m));
          });
          work.reset();
        };
        grpc::GenericStub stub(channel);
        stub.PrepareBidiStreamingCall(&reactor->context, method, grpc::StubOptions(), reactor);
        reactor->start();
      },
      token);
}

}  // namespace

core::Task<std::optional<std::string>> grpc_first_message(std::shared_ptr<grpc::Channel> channel, std::string method,
                                                          std::string request, GrpcCallOptions options) {
  // When the readiness wait fails, its error is returned unchanged. Its value is tested again
  // after the call to tell apart a channel that was not ready.
  auto ready = co_await grpc_wait_ready(channel);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  // The reactor owns itself once started and is deleted through OnDone's post. Until the call
  // starts, a failure here must delete it directly.
  auto* reactor = new FirstMessageReactor(std::move(request));
  if (auto applied = apply_call_options(reactor->context, options); !applied) {
    delete reactor;
    co_return std::unexpected(std::move(applied.error()));
  }
  // method is captured by reference, which holds because it lives in this coroutine's frame for
  // the whole await.
  FirstMessage m = co_await async_first_message(std::move(channel), method, reactor, asio::use_awaitable);
  if (m.message) co_return std::move(m.message);
  // When readiness came back false and the call ended UNAVAILABLE, a not-ready error replaces the
  // plain gRPC status.
  if (!*ready && m.status.error_code() == grpc::StatusCode::UNAVAILABLE)
    co_return std::unexpected(grpc_not_ready(m.status.error_message()));
  if (!m.status.ok())
    co_return std::unexpected(core::ApiError::grpc(core::GrpcStatus{static_cast<int>(m.status.error_code()),
                                                                    m.status.error_message(),
                                                                    m.status.error_details(),
                                                                    {},
                                                                    std::nullopt}));
  // An OK status with no message means the stream ended empty, and the result is nullopt.
  co_return std::nullopt;
}

}  // namespace kavelo::net
