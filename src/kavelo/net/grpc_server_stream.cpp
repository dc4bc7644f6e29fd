#include "kavelo/net/grpc_server_stream.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <mutex>

#include "kavelo/core/async_wait.h"

namespace kavelo::net {

struct GrpcServerStream::Reactor : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  std::shared_ptr<Reactor> self;  // held until grpc++ is done with the reactor

  std::mutex mutex;
  std::optional<bool> headers;
  bool reading = false;
  std::optional<grpc::ByteBuffer> message;  // the message of the finished read
  bool ended = false;                       // a read found the end of the stream
  std::optional<grpc::Status> final_status;
  bool held = true;  // grpc++ keeps the call (and so OnDone) back while we may still start a read
  grpc::ByteBuffer incoming;
  // Set while messages go straight to it. Each reaction calls its own reference, so a stream that ends (or a sink
  // that stops) while another thread is still returning from the sink cannot destroy it under that thread.
  std::shared_ptr<std::function<Sink(grpc::ByteBuffer&)>> sink;

  // Starts a read unless one runs or the stream is over. Called without the lock: grpc++ may react inline.
  void start_read() {
    {
      std::lock_guard lock(mutex);
      if (!held || ended || reading || message) return;
      reading = true;
    }
    StartRead(&incoming);
  }

  // grpc++ frees the call when it finishes, so a cancel is only sent while our hold keeps it from finishing.
  void try_cancel() {
    std::lock_guard lock(mutex);
    if (held) context.TryCancel();
  }

  void release_hold() {
    {
      std::lock_guard lock(mutex);
      if (!held) return;
      held = false;
    }
    RemoveHold();
  }
  core::AsyncCondition changed;

  void wake(std::unique_lock<std::mutex>& lock) { changed.notify_all(lock); }

  void OnReadInitialMetadataDone(bool ok) override {
    std::unique_lock lock(mutex);
    headers = ok;
    wake(lock);
  }
  void OnReadDone(bool ok) override {
    std::unique_lock lock(mutex);
    reading = false;
    if (ok && sink) {
      auto deliver = sink;
      grpc::ByteBuffer delivered = std::move(incoming);
      lock.unlock();
      // A Wait may have its read started by another thread before this returns: nothing below touches the call.
      Sink next = (*deliver)(delivered);
      if (next == Sink::ReadNext) start_read();
      if (next != Sink::Stop) return;
      lock.lock();
      auto stopped = std::move(sink);
      wake(lock);
      return;
    }
    auto stopped = std::move(sink);
    if (ok)
      message = std::move(incoming);
    else
      ended = true;
    wake(lock);
    if (!ok) release_hold();
  }
  void OnDone(const grpc::Status& s) override {
    std::unique_lock lock(mutex);
    final_status = s;
    if (!headers) headers = false;
    ended = true;
    auto keep = std::move(self);
    auto stopped = std::move(sink);
    wake(lock);
  }

  // Waits for a state change; cancelling the waiting coroutine cancels the call, which then finishes and wakes it.
  template <class Pred>
  asio::awaitable<void> wait(Pred ready) {
    co_await changed.wait(mutex, ready, [this] {
      try_cancel();
      return false;
    });
  }
};

std::shared_ptr<GrpcServerStream> GrpcServerStream::start(const std::shared_ptr<grpc::Channel>& channel,
                                                          const std::string& method, const std::string& request,
                                                          const Metadata& metadata) {
  auto r = std::make_shared<Reactor>();
  for (const auto& [k, v] : metadata) r->context.AddMetadata(k, v);
  grpc::Slice slice(request);
  r->request = grpc::ByteBuffer(&slice, 1);
  r->self = r;
  grpc::GenericStub stub(channel);
  stub.PrepareBidiStreamingCall(&r->context, method, grpc::StubOptions(), r.get());
  r->AddHold();
  r->StartWriteLast(&r->request, grpc::WriteOptions());
  r->StartCall();
  return std::shared_ptr<GrpcServerStream>(new GrpcServerStream(std::move(r)));
}

GrpcServerStream::~GrpcServerStream() { cancel(); }

void GrpcServerStream::cancel() {
  reactor_->try_cancel();
  reactor_->release_hold();
}

asio::awaitable<bool> GrpcServerStream::headers() {
  co_await reactor_->wait([this] { return reactor_->headers.has_value(); });
  std::lock_guard lock(reactor_->mutex);
  co_return *reactor_->headers;
}

asio::awaitable<std::optional<grpc::ByteBuffer>> GrpcServerStream::read() {
  auto& r = *reactor_;
  bool start = false;
  {
    std::lock_guard lock(r.mutex);
    if (!r.held) r.ended = true;
    if (!r.ended && !r.reading && !r.message) start = r.reading = true;
  }
  if (start) r.StartRead(&r.incoming);
  co_await r.wait([&r] { return r.message.has_value() || r.ended; });
  std::lock_guard lock(r.mutex);
  if (r.message) co_return std::exchange(r.message, std::nullopt);
  co_return std::nullopt;
}

void GrpcServerStream::start_direct(std::function<Sink(grpc::ByteBuffer&)> sink) {
  {
    std::lock_guard lock(reactor_->mutex);
    if (!reactor_->held || reactor_->ended) return;
    reactor_->sink = std::make_shared<std::function<Sink(grpc::ByteBuffer&)>>(std::move(sink));
  }
  reactor_->start_read();
}

void GrpcServerStream::read_next() { reactor_->start_read(); }

asio::awaitable<bool> GrpcServerStream::direct_done() {
  // A sink that waits has no read running that a cancel would finish, so a cancelled wait ends at once. The hook
  // holds no reference of its own: it only runs while this coroutine (whose caller holds the stream) waits.
  co_return co_await reactor_->changed.wait(
      reactor_->mutex, [r = reactor_.get()] { return !r->sink; },
      [r = reactor_.get()] {
        r->try_cancel();
        return true;
      });
}

asio::awaitable<grpc::Status> GrpcServerStream::status() {
  // No read is started after this, so grpc++ may finish the call.
  reactor_->release_hold();
  co_await reactor_->wait([this] { return reactor_->final_status.has_value(); });
  std::lock_guard lock(reactor_->mutex);
  co_return *reactor_->final_status;
}

}  // namespace kavelo::net
