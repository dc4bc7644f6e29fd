#include "kavelo/net/grpc_call.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_connect.h"

namespace kavelo::net {
namespace {

struct UnaryState {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Starts the call and completes `token` with the final status once grpc++ reports it.
template <class Token>
auto async_unary(std::shared_ptr<grpc::GenericStub> stub, std::shared_ptr<UnaryState> state, const std::string& method,
                 Token&& token) {
  return asio::async_initiate<Token, void(grpc::Status)>(
      [stub, state, &method](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // The context outlives the call through `state`, so a late cancellation is harmless.
          slot.assign([state](asio::cancellation_type) { state->context.TryCancel(); });
        }
        auto executor = asio::get_associated_executor(handler, core::executor());
        auto work = asio::make_work_guard(executor);
        // std::function needs a copyable callable; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The callback runs on one of grpc++'s own threads. Everything it holds moves on to the executor:
        // the context keeps the channel alive, and a channel released on that thread would shut down and
        // join the very thread that releases it.
        stub->UnaryCall(&state->context, method, grpc::StubOptions(), &state->request, &state->response,
                        [shared, work = std::move(work), state](grpc::Status status) mutable {
                          auto executor = work.get_executor();
                          // The state is released on the runtime: its context may hold the last reference
                          // to the channel, whose destruction joins grpc++'s callback threads (this one).
                          asio::dispatch(executor, [shared = std::move(shared), state = std::move(state),
                                                    status = std::move(status)]() mutable {
                            auto slot = asio::get_associated_cancellation_slot(*shared);
                            if (slot.is_connected()) slot.clear();
                            state.reset();  // the awaiting coroutine holds its own reference
                            (*shared)(std::move(status));
                            shared.reset();
                          });
                          work.reset();
                        });
      },
      token);
}

}  // namespace

core::ApiError grpc_error(int code, std::string message) {
  return core::ApiError::grpc(core::GrpcStatus{code, std::move(message), {}, {}, std::nullopt});
}

core::Result<void> apply_call_options(grpc::ClientContext& context, const GrpcCallOptions& options) {
  for (const auto& [key, value] : options.metadata) {
    if (!valid_metadata_key(key))
      return std::unexpected(grpc_error(kGrpcInternal, fmt::format("invalid metadata key `{}`", key)));
    // The value may be a credential: name the key only.
    if (!valid_metadata_value(key, value))
      return std::unexpected(grpc_error(kGrpcInternal, fmt::format("invalid metadata value for key `{}`", key)));
    context.AddMetadata(key, value);
  }
  if (options.timeout) context.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  context.set_wait_for_ready(options.wait_for_ready);
  return {};
}

core::Task<std::string> grpc_unary(std::shared_ptr<grpc::Channel> channel, std::string method, std::string request,
                                   GrpcCallOptions options) {
  if (request.size() > options.max_send_bytes) {
    co_return std::unexpected(grpc_error(
        kGrpcOutOfRange, fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes",
                                     request.size(), options.max_send_bytes)));
  }
  auto state = std::make_shared<UnaryState>();
  // The deadline counts from here, the readiness wait included.
  auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
  bool ready = true;
  if (options.wait_until_ready) {
    auto waited = co_await grpc_wait_ready(channel, options.timeout);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    ready = *waited;
    if (deadline)
      options.timeout =
          std::max(std::chrono::steady_clock::duration::zero(), *deadline - std::chrono::steady_clock::now());
  }
  if (auto applied = apply_call_options(state->context, options); !applied)
    co_return std::unexpected(std::move(applied.error()));
  {
    grpc::Slice slice(request);
    state->request = grpc::ByteBuffer(&slice, 1);
  }
  auto stub = std::make_shared<grpc::GenericStub>(std::move(channel));
  grpc::Status status = co_await async_unary(stub, state, method, asio::use_awaitable);
  if (!status.ok()) {
    if (!ready && status.error_code() == grpc::StatusCode::UNAVAILABLE)
      co_return std::unexpected(grpc_not_ready(status.error_message()));
    co_return std::unexpected(core::ApiError::grpc(core::GrpcStatus{
        static_cast<int>(status.error_code()), status.error_message(), status.error_details(), {}, std::nullopt}));
  }
  if (!state->response.Valid()) co_return std::unexpected(grpc_error(kGrpcInternal, "Missing response message."));
  if (state->response.Length() > options.max_recv_bytes) {
    co_return std::unexpected(grpc_error(
        kGrpcOutOfRange, fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                     state->response.Length(), options.max_recv_bytes)));
  }
  co_return flatten(state->response);
}

}  // namespace kavelo::net
