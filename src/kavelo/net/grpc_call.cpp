#include "kavelo/net/grpc_call.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include "kavelo/core/runtime.h"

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
        stub->UnaryCall(&state->context, method, grpc::StubOptions(), &state->request, &state->response,
                        [shared, work = std::move(work), state](grpc::Status status) mutable {
                          auto executor = work.get_executor();
                          // The context holds a channel reference: if it were the last one and went on gRPC's
                          // callback thread, the channel would tear down that thread's completion queue under it.
                          // So this copy is dropped on the runtime, before the awaiting call (which keeps the
                          // context until it returns) resumes.
                          asio::dispatch(executor,
                                         [shared, state = std::move(state), status = std::move(status)]() mutable {
                                           state.reset();
                                           auto slot = asio::get_associated_cancellation_slot(*shared);
                                           if (slot.is_connected()) slot.clear();
                                           (*shared)(std::move(status));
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

core::Task<std::string> grpc_unary(std::shared_ptr<grpc::Channel> channel, std::string method, std::string request,
                                   GrpcCallOptions options) {
  if (request.size() > options.max_send_bytes) {
    co_return std::unexpected(grpc_error(
        kGrpcOutOfRange, fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes",
                                     request.size(), options.max_send_bytes)));
  }
  auto state = std::make_shared<UnaryState>();
  for (auto& [key, value] : options.metadata) {
    if (!valid_metadata_key(key))
      co_return std::unexpected(grpc_error(kGrpcInternal, fmt::format("invalid metadata key `{}`", key)));
    // The value may be a credential: name the key only.
    if (!valid_metadata_value(key, value))
      co_return std::unexpected(grpc_error(kGrpcInternal, fmt::format("invalid metadata value for key `{}`", key)));
    state->context.AddMetadata(key, value);
  }
  if (options.timeout) state->context.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  state->context.set_wait_for_ready(options.wait_for_ready);
  {
    grpc::Slice slice(request);
    state->request = grpc::ByteBuffer(&slice, 1);
  }
  auto stub = std::make_shared<grpc::GenericStub>(std::move(channel));
  grpc::Status status = co_await async_unary(stub, state, method, asio::use_awaitable);
  if (!status.ok()) {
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
